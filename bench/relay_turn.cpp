// A streamed model turn through the relay (TLS from the client, the turn rewritten and sent
// to the service) against the same fake service reached directly, in one run: time to the
// first byte of the answer, and the delay of each event from the moment the service wrote
// it to the moment the client read it. The relay's figures are given as ratios of the
// direct ones.
//
//   relay_turn [--turns N] [--events E] [--http1]   (defaults: 40 turns of 20 events, HTTP/2)
//
// Then the bulk case: turns whose request carries 32 MiB of text (read whole, rewritten and
// sent on by the relay), total time of each.
//
// Build with -DTVA_BENCH=ON -DCMAKE_BUILD_TYPE=Release.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "antigravity/redirected_hosts.hpp"
#include "antigravity/relay/relay_main.hpp"
#include "antigravity/relay_files.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The fake service: each request gets `events` server-sent events, 2 ms apart, each
// carrying the time it was written; then the connection closes.
class FakeService {
 public:
  explicit FakeService(int events) : events_(events) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[65536];
    std::size_t end = std::string::npos;
    std::size_t length = 0;
    while (true) {  // the head, then the body its length announces
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
      if (end == std::string::npos) {
        end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        for (const char* key : {"Content-Length:", "content-length:"}) {
          if (auto at = request.find(key); at != std::string::npos && at < end)
            length = std::strtoul(request.c_str() + at + std::strlen(key), nullptr, 10);
        }
      }
      if (request.size() >= end + 4 + length) break;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < events_; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::string event = "data: {\"t\":" + std::to_string(now_ns()) + "}\n\n";
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      std::string chunk = size + event + "\r\n";
      ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
    ::send(c, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  }

  int events_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct TurnFigures {
  double first_byte_us = 0;
  double total_us = 0;
  std::vector<double> event_delays_us;
};

struct Reading {
  std::int64_t sent = 0;
  std::int64_t first = 0;
  std::string pending;
  std::vector<double> delays;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  std::int64_t at = now_ns();
  if (r->first == 0) r->first = at;
  r->pending.append(data, size * n);
  std::size_t end;
  while ((end = r->pending.find("\n\n")) != std::string::npos) {
    std::string event = r->pending.substr(0, end);
    r->pending.erase(0, end + 2);
    auto t = event.find("\"t\":");
    if (t != std::string::npos) r->delays.push_back((at - std::strtoll(event.c_str() + t + 4, nullptr, 10)) / 1000.0);
  }
  return size * n;
}

TurnFigures one_turn(CURL* curl, const std::string& url, const std::string& body) {
  Reading r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
  r.sent = now_ns();
  CURLcode rc = curl_easy_perform(curl);
  std::int64_t done = now_ns();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    std::fprintf(stderr, "turn failed: %s, status %ld\n", curl_easy_strerror(rc), status);
    std::exit(1);
  }
  return {(r.first - r.sent) / 1000.0, (done - r.sent) / 1000.0, std::move(r.delays)};
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  int turns = 40;
  int events = 20;
  bool http1 = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--http1") == 0) http1 = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--turns") == 0) turns = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
  }
  FakeService service(events);
  std::string origin = "http://127.0.0.1:" + std::to_string(service.port());

  char folder_template[] = "/tmp/relay-turn-bench-XXXXXX";
  fs::path folder = ::mkdtemp(folder_template);
  RelayOptions options;
  options.folder = folder / "relay";
  options.listen = {boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  options.service_origin = origin;
  std::promise<std::uint16_t> listening;
  options.on_listening = [&listening](const std::vector<boost::asio::ip::tcp::endpoint>& at) {
    listening.set_value(at.front().port());
  };
  runtime::TaskRunner runner(2);
  boost::asio::co_spawn(runner.executor(), relay_main(std::move(options)), boost::asio::detached);
  std::uint16_t port = listening.get_future().get();
  RelayConfig config;
  config.api_url = origin;
  config.key_secret = "sk-bench";
  config.models = {{"gemini-3-pro-high", "acme/m1"}};
  if (!save_relay_config(config, folder / "relay")) return 1;

  std::string host(kDailyCloudCodeHost);
  std::string relay_url = "https://" + host + ":" + std::to_string(port) + "/v1internal:streamGenerateContent?alt=sse";
  std::string direct_url = origin + "/v1/code-assist/streamGenerateContent";
  std::string turn =
      R"({"model":"gemini-3-pro-high","request":{"contents":[{"role":"user","parts":[{"text":"hi"}]}]}})";
  std::string service_request =
      R"({"model":"acme/m1","request":{"contents":[{"role":"user","parts":[{"text":"hi"}]}]}})";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string resolve_entry = host + ":" + std::to_string(port) + ":127.0.0.1";
  curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
  std::string ca = (folder / "relay" / "ca.pem").string();
  CURL* via_relay = curl_easy_init();
  curl_easy_setopt(via_relay, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(via_relay, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(via_relay, CURLOPT_HTTP_VERSION, http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(via_relay, CURLOPT_NOPROXY, "*");
  CURL* direct = curl_easy_init();
  curl_easy_setopt(direct, CURLOPT_NOPROXY, "*");
  // A large body goes at once, without waiting for a "100 Continue" the service never sends.
  curl_slist* no_expect = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(via_relay, CURLOPT_HTTPHEADER, no_expect);
  curl_easy_setopt(direct, CURLOPT_HTTPHEADER, no_expect);

  // One of each to warm up, then alternate so both see the same machine.
  auto compare = [&](const char* title, const std::string& relay_body, const std::string& direct_body, int count) {
    one_turn(via_relay, relay_url, relay_body);
    one_turn(direct, direct_url, direct_body);
    std::vector<double> relay_first, direct_first, relay_total, direct_total, relay_delays, direct_delays;
    for (int i = 0; i < count; ++i) {
      auto r = one_turn(via_relay, relay_url, relay_body);
      auto d = one_turn(direct, direct_url, direct_body);
      relay_first.push_back(r.first_byte_us);
      direct_first.push_back(d.first_byte_us);
      relay_total.push_back(r.total_us);
      direct_total.push_back(d.total_us);
      relay_delays.insert(relay_delays.end(), r.event_delays_us.begin(), r.event_delays_us.end());
      direct_delays.insert(direct_delays.end(), d.event_delays_us.begin(), d.event_delays_us.end());
    }
    std::printf("%s, %d turns of %d events, HTTP/%s to the relay (microseconds, mean)\n", title, count, events,
                http1 ? "1.1" : "2");
    std::printf("%-28s %12s %12s %8s\n", "", "direct", "via relay", "ratio");
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "time to first byte", mean(direct_first), mean(relay_first),
                mean(relay_first) / mean(direct_first));
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "total time", mean(direct_total), mean(relay_total),
                mean(relay_total) / mean(direct_total));
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "delay of each event", mean(direct_delays), mean(relay_delays),
                mean(relay_delays) / mean(direct_delays));
    std::printf("%-28s %12s %12.1f\n\n", "added per event", "", mean(relay_delays) - mean(direct_delays));
  };
  compare("streamed turn", turn, service_request, turns);

  const std::string text((32u << 20), 'x');
  compare(
      "bulk turn of 32 MiB",
      R"({"model":"gemini-3-pro-high","request":{"contents":[{"role":"user","parts":[{"text":")" + text + R"("}]}]}})",
      R"({"model":"acme/m1","request":{"contents":[{"role":"user","parts":[{"text":")" + text + R"("}]}]}})",
      std::max(1, turns / 8));

  curl_easy_cleanup(via_relay);
  curl_easy_cleanup(direct);
  curl_slist_free_all(resolve);
  curl_slist_free_all(no_expect);
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::_Exit(0);  // the relay serves until the process ends
}
