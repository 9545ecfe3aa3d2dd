#include "support/fake_service.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "account/origins.hpp"

namespace tolvara::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<RecordedRequest> parse_request(const std::string& raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::string_view head(raw.data(), head_end);
  RecordedRequest r;
  r.body = raw.substr(head_end + 4);

  auto line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  r.method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = target.substr(q + 1);

  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

std::string head_of(const Answer& a, const std::string& framing) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n" +
                     (a.keep_alive ? std::string() : std::string("Connection: close\r\n")) + framing;
  for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

json::Json RecordedRequest::json_body() const {
  auto parsed = json::parse(body);
  return parsed ? *parsed : json::Json();
}

Answer Answer::json(int status, const json::Json& body) {
  return text(status, json::compact(body), "application/json");
}

Answer Answer::data(const json::Json& data, int status) {
  json::Json envelope = json::Json::object();
  envelope["data"] = data;
  return json(status, envelope);
}

Answer Answer::error(int status, std::optional<std::string> code, std::optional<std::string> message) {
  json::Json body = json::Json::object();
  if (code) body["code"] = *code;
  if (message) body["message"] = *message;
  json::Json envelope = json::Json::object();
  envelope["error"] = body;
  return json(status, envelope);
}

Answer Answer::text(int status, std::string body, std::string content_type) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", std::move(content_type));
  a.body = std::move(body);
  return a;
}

Answer Answer::chunked(int status, std::vector<std::string> chunks, std::string content_type) {
  Answer a = text(status, "", std::move(content_type));
  a.chunks = std::move(chunks);
  return a;
}

Answer Answer::event_stream(std::vector<std::string> events) {
  Answer a = chunked(200, std::move(events), "text/event-stream");
  a.headers.emplace_back("Cache-Control", "no-cache");
  return a;
}

Answer Answer::dropped() {
  Answer a;
  a.drop = true;
  return a;
}

std::string sse_event(std::string_view data, std::string_view event) {
  std::string out;
  if (!event.empty()) out += "event: " + std::string(event) + "\n";
  for (;;) {
    auto nl = data.find('\n');
    out += "data: " + std::string(data.substr(0, nl)) + "\n";
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return out + "\n";
}

FakeService::FakeService() : server_([this](Conn& conn) { serve(conn); }) {}

FakeService::~FakeService() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  stopping_cv_.notify_all();
}

std::string FakeService::origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void FakeService::on(std::string method, std::string path, Answer answer) {
  on_request(std::move(method), std::move(path),
             [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakeService::on_sequence(std::string method, std::string path, std::vector<Answer> answers) {
  if (answers.empty()) throw std::invalid_argument("fake service: a sequence needs at least one answer");
  auto next = std::make_shared<std::size_t>(0);
  on_request(std::move(method), std::move(path), [answers = std::move(answers), next](const RecordedRequest&) {
    // Called under the service's lock, so the counter needs none of its own.
    std::size_t i = std::min(*next, answers.size() - 1);
    ++*next;
    return answers[i];
  });
}

void FakeService::on_request(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeService::reset() {
  std::lock_guard lock(mu_);
  routes_.clear();
  requests_.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

Answer FakeService::answer_for(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  auto it = routes_.find({request.method, request.path});
  if (it == routes_.end()) it = routes_.find({request.method, "*"});
  if (it == routes_.end()) return Answer::error(404, "NOT_FOUND", "no such route");
  return it->second(request);
}

bool FakeService::wait(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mu_);
  return !stopping_cv_.wait_for(lock, how_long, [this] { return stopping_; });
}

void FakeService::serve(Conn& conn) {
  for (;;) {
    auto raw = conn.read_request();
    if (!raw) return;
    auto request = parse_request(*raw);
    if (!request) return;
    Answer a = answer_for(*request);
    if (a.delay.count() > 0 && !wait(a.delay)) return;
    if (a.drop) return;
    if (a.chunks.empty()) {
      if (!conn.write(head_of(a, "Content-Length: " + std::to_string(a.body.size()) + "\r\n") + a.body)) return;
    } else {
      if (!conn.write(head_of(a, "Transfer-Encoding: chunked\r\n"))) return;
      for (std::size_t i = 0; i < a.chunks.size(); ++i) {
        if (i > 0 && a.chunk_gap.count() > 0 && !wait(a.chunk_gap)) return;
        if (i > 0 && a.before_chunk) a.before_chunk(i);
        if (!conn.write(chunk(a.chunks[i]))) return;
      }
      if (a.break_off) return;
      if (!conn.write("0\r\n\r\n")) return;
    }
    if (!a.keep_alive) return;
  }
}

FakeService& shared_fake_service() {
  static FakeService service;
  static const bool pointed = account::set_api_origin_for_tests(service.origin());
  (void)pointed;  // the fixtures check the origin themselves
  return service;
}

}  // namespace tolvara::test
