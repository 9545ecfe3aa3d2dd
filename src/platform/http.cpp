#include "platform/http.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/this_coro.hpp>

namespace tolvara::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> env_either(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> split_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = UrlParts{scheme, host};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
  ProxySettings p;
  auto all = env_either("all_proxy", "ALL_PROXY");
  p.http = env_either("http_proxy", "HTTP_PROXY");
  if (!p.http) p.http = all;
  p.https = env_either("https_proxy", "HTTPS_PROXY");
  if (!p.https) p.https = all;
  p.no_proxy = env_either("no_proxy", "NO_PROXY");
  return p;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string user_agent() { return "TOLVARA Connect/" + std::string(kVersion) + " (" + std::string(kPlatform) + ")"; }

bool is_loopback_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace detail {

struct Transfer {
  ClientOptions opt;
  Request req;
  std::function<void(Result)> done;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Response resp;
  std::size_t received = 0;
  bool too_large = false;
  bool stopped_by_reader = false;
  bool head_given = false;
  std::atomic<bool> cancelled{false};
  std::optional<Error> refused;
  // The whole request's limit (zero: none). The loop counts it in the time it runs (see
  // Loop::run); a blocking send gives it to curl.
  std::chrono::milliseconds limit{};
  std::chrono::steady_clock::duration ran{};
  std::chrono::steady_clock::time_point counted_to{};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve_list);
  }
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (a proxy's CONNECT answer or an interim 1xx came first).
    t->resp.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->cancelled.load()) return 0;
  t->received += len;
  std::size_t cap = t->req.max_body.value_or(t->opt.max_body);
  if (t->req.on_body) {
    if (t->req.on_head && !t->head_given) {
      t->head_given = true;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->req.on_head(static_cast<int>(status), t->resp.headers);
    }
    if (!t->req.on_body(std::string_view(data, len))) {
      t->stopped_by_reader = true;
      return 0;
    }
    return len;
  }
  if (t->received > cap) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled.load() ? 1 : 0;
}

// Checks the address and sets the handle up; an error means nothing is sent.
std::optional<Error> prepare(Transfer& t) {
  global_init();
  auto parts = split_url(t.req.url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    return Error{ErrorKind::refused, "builder error: the address is not a valid http(s) address"};
  }
  if (parts->scheme == "http" && !t.opt.plain_http_anywhere && !is_loopback_literal(parts->host)) {
    return Error{ErrorKind::refused, "builder error: plain http is only allowed to this computer"};
  }
  t.easy = curl_easy_init();
  if (!t.easy) return Error{ErrorKind::other, "builder error: could not make a request"};
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, t.opt.user_agent.c_str());
  auto connect = t.req.connect_timeout.value_or(t.opt.connect_timeout);
  auto total = t.req.timeout.value_or(t.opt.timeout);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  t.limit = total;
  if (t.req.stall_timeout) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long>(1, t.req.stall_timeout->count() / 1000)));
  }
  if (t.opt.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  // A server on this computer is reached directly: a proxy would carry its credentials,
  // in the clear for plain http, to another host.
  const bool local = is_loopback_literal(parts->host);
  const auto& proxy = parts->scheme == "https" ? t.opt.proxy.https : t.opt.proxy.http;
  curl_easy_setopt(e, CURLOPT_PROXY, proxy && !local ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, t.opt.proxy.no_proxy ? t.opt.proxy.no_proxy->c_str() : "");

  if (t.req.ca_file) {
    // Only this file as it is now: the system's folder of authorities is not consulted
    // either, and neither a copy of its earlier content nor a connection or TLS session
    // checked against that content is used again (the file may have been replaced).
    curl_easy_setopt(e, CURLOPT_CAINFO, t.req.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  for (const auto& r : t.req.resolve) t.resolve_list = curl_slist_append(t.resolve_list, r.c_str());
  if (t.resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);

  bool has_type = false;
  for (const auto& h : t.req.headers) {
    t.header_list = curl_slist_append(t.header_list, (h.name + ": " + h.value).c_str());
    has_type = has_type || iequals(h.name, "Content-Type");
  }
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  // A method that carries content says "Content-Length: 0" when it has none (servers and
  // proxies may refuse it otherwise with 411); empty content gets no made-up type.
  const bool carries_content = t.req.method == "POST" || t.req.method == "PUT" || t.req.method == "PATCH";
  const std::string_view content = t.req.body ? std::string_view(*t.req.body) : std::string_view("");
  const bool send_content = t.req.body || carries_content;
  if (send_content && content.empty() && !has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  if (t.req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t.req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.req.method.c_str());
  }
  // A kept-alive connection that the server closes without an answer makes curl send the
  // request again on a new one. For a request that changes something the server may have
  // carried it out already, so such a request always gets a connection of its own: when
  // that one dies, the caller hears of it instead of the request being repeated.
  const bool safe = t.req.method == "GET" || t.req.method == "HEAD" || t.req.method == "OPTIONS";
  if (!safe) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (send_content) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, content.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  return std::nullopt;
}

// The outcome of a finished transfer, with texts that never name the address.
Result finish(Transfer& t, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (t.cancelled.load()) return std::unexpected(Error{ErrorKind::cancelled, "request cancelled"});
  if (code == CURLE_OK || (t.stopped_by_reader && code == CURLE_WRITE_ERROR)) {
    t.resp.status = static_cast<int>(status);
    return std::move(t.resp);
  }
  const bool answered = status > 0;
  auto sending = [](std::string cause) { return "error sending request: " + cause; };
  auto reading = [](std::string cause) { return "error reading response body: " + cause; };
  switch (code) {
    case CURLE_WRITE_ERROR:
      if (t.too_large) return std::unexpected(Error{ErrorKind::too_large, "the answer is too large"});
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0 && !answered) {
        return std::unexpected(Error{ErrorKind::connect_timeout, sending("connection timed out")});
      }
      return std::unexpected(
          Error{ErrorKind::timeout, answered ? reading("operation timed out") : sending("operation timed out")});
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return std::unexpected(Error{ErrorKind::connect, sending("could not resolve the host")});
    case CURLE_COULDNT_CONNECT: return std::unexpected(Error{ErrorKind::connect, sending("could not connect")});
    case CURLE_COULDNT_RESOLVE_PROXY:
      return std::unexpected(Error{ErrorKind::proxy, sending("could not resolve the proxy")});
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY: return std::unexpected(Error{ErrorKind::proxy, sending("proxy handshake failed")});
#endif
    case CURLE_PEER_FAILED_VERIFICATION:
      return std::unexpected(Error{ErrorKind::tls, sending("the server's certificate is not trusted")});
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return std::unexpected(Error{ErrorKind::tls, sending("TLS handshake failed")});
    case CURLE_BAD_CONTENT_ENCODING: return std::unexpected(Error{ErrorKind::body, "error decoding response body"});
    default: break;
  }
  long connect_code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code == 407) return std::unexpected(Error{ErrorKind::proxy, sending("proxy authentication required")});
  if (connect_code >= 300) return std::unexpected(Error{ErrorKind::proxy, sending("the proxy refused the connection")});
  std::string cause = curl_easy_strerror(code);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return std::unexpected(
      Error{answered ? ErrorKind::body : ErrorKind::other, answered ? reading(cause) : sending(cause)});
}

// One thread drives every asynchronous transfer of the process through curl's multi
// interface; completions are handed back to the callers' executors.
class Loop {
 public:
  Loop() : multi_(curl_multi_init()), thread_([this] { run(); }) {}
  ~Loop() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      t->done(std::unexpected(Error{ErrorKind::cancelled, "request cancelled"}));
    }
    curl_multi_cleanup(multi_);
  }

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard l(mu_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }
  void wake() { curl_multi_wakeup(multi_); }

 private:
  // The longest wait of one round (curl_multi_poll), and the most that one round counts
  // against a request's limit.
  static constexpr std::chrono::milliseconds kRound{1000};
  static constexpr std::chrono::milliseconds kMostCounted{2000};

  // A request's limit counts the time this loop runs, not the time the process was stopped
  // (SIGSTOP, a debugger, a frozen desktop): curl's own limit is measured on the monotonic
  // clock, which counts it, and ends the request on its first look after the process goes
  // on, before it reads the answer that arrived meanwhile. Here every round first reads
  // what arrived, and a round counts at most kMostCounted (a round lasts kRound at most
  // while the process runs, a little more on a busy machine).
  void end_requests_past_their_limit() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = active_.begin(); it != active_.end();) {
      auto t = it->second;
      t->ran += std::min<std::chrono::steady_clock::duration>(now - t->counted_to, kMostCounted);
      t->counted_to = now;
      if (t->limit <= std::chrono::milliseconds(0) || t->ran < t->limit) {  // zero: no limit
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi_, it->first);
      it = active_.erase(it);
      t->done(finish(*t, CURLE_OPERATION_TIMEDOUT));
    }
  }

  // How long the next round may wait: until the nearest limit, kRound at most.
  int round_wait_ms() const {
    auto wait = std::chrono::steady_clock::duration(kRound);
    for (const auto& [easy, t] : active_) {
      if (t->limit > std::chrono::milliseconds(0)) wait = std::min(wait, t->limit - t->ran);
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, kRound.count()));
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> fresh;
      {
        std::lock_guard l(mu_);
        if (stopping_) return;
        fresh.swap(incoming_);
      }
      for (auto& t : fresh) {
        t->counted_to = std::chrono::steady_clock::now();
        curl_multi_add_handle(multi_, t->easy);
        active_.emplace(t->easy, std::move(t));
      }
      for (auto it = active_.begin(); it != active_.end();) {
        if (it->second->cancelled.load()) {
          auto t = it->second;
          curl_multi_remove_handle(multi_, it->first);
          it = active_.erase(it);
          t->done(std::unexpected(Error{ErrorKind::cancelled, "request cancelled"}));
        } else {
          ++it;
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, msg->easy_handle);
        active_.erase(it);
        t->done(finish(*t, code));
      }
      end_requests_past_their_limit();
      curl_multi_poll(multi_, nullptr, 0, round_wait_ms(), nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::thread thread_;
};

Loop& loop() {
  global_init();
  static Loop instance;
  return instance;
}

}  // namespace

std::shared_ptr<Transfer> make_transfer(const ClientOptions& opt, Request req, std::function<void(Result)> done) {
  auto t = std::make_shared<Transfer>();
  t->opt = opt;
  t->req = std::move(req);
  t->done = std::move(done);
  t->refused = prepare(*t);
  // Once the program's end has begun no request goes out: what it started is kept, within
  // its limits, and nothing new holds the end or goes unanswered by it.
  if (!t->refused && runtime::end_begun()) t->refused = Error{ErrorKind::cancelled, "the program is ending"};
  return t;
}

void start(std::shared_ptr<Transfer> t) {
  if (t->refused) {
    t->done(std::unexpected(*t->refused));
    return;
  }
  loop().add(std::move(t));
}

void cancel(const std::shared_ptr<Transfer>& t) {
  t->cancelled = true;
  loop().wake();
}

}  // namespace detail

Client::Client(ClientOptions options) : opt_(std::move(options)) {
  if (opt_.user_agent.empty()) opt_.user_agent = user_agent();
}

// The request travels inside the hand-over's start (see runtime::await_handover).
Task<Result> Client::send(Request request) const {
  return runtime::await_handover<Result>([this, request = std::move(request)](runtime::Handover<Result> done) mutable {
    auto t = detail::make_transfer(opt_, std::move(request), [done](Result r) { done.deliver(std::move(r)); });
    std::weak_ptr<detail::Transfer> weak = t;
    done.on_cancel([weak] {
      if (auto t = weak.lock()) detail::cancel(t);
    });
    detail::start(std::move(t));
  });
}

Result Client::send_blocking(Request request) const {
  Result out;
  auto t = detail::make_transfer(opt_, std::move(request), nullptr);
  if (t->refused) return std::unexpected(*t->refused);
  curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(t->limit.count()));
  CURLcode code = curl_easy_perform(t->easy);
  return detail::finish(*t, code);
}

}  // namespace tolvara::http
