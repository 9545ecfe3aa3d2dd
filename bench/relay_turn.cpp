// A streamed model turn through the relay (TLS from the client, the turn rewritten and sent
// to the service) against the same fake service reached directly, in one run: time to the
// first byte of the answer, and the delay of each event from the moment the service wrote
// it to the moment the client read it. The relay's figures are given as ratios of the
// direct ones.
//
//   relay_turn [--turns N] [--events E] [--http1] [--shapes streamed,small-parts,bulk,chosen-names]
//     (defaults: 40 turns of 20 events, HTTP/2, every shape)
//
// Then the larger shapes, total time of each turn:
// - small-parts: turns of 64 MiB made of parts of about 100 bytes each, with the relay's
//   memory: its resident size before the first of them, its peak during each (over that
//   size, as a multiple of the turn's size), and its resident size once the answers are in;
// - bulk: turns whose request carries 32 MiB of text (read whole, rewritten and sent on);
// - chosen-names: a turn of 60 tool declarations of 10,000 parameters each whose names share
//   their hash under the C++ library's unkeyed string hash (chosen_names.hpp), against the
//   same turn with ordinary names of the same length.
//
// The relay runs in a process of its own (started as the program's relay mode starts it,
// on a runner of two workers), so that its memory is its own.
//
// Build with -DTVA_BENCH=ON -DCMAKE_BUILD_TYPE=Release.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

#include "antigravity/redirected_hosts.hpp"
#include "antigravity/relay/relay_main.hpp"
#include "antigravity/relay_files.hpp"
#include "chosen_names.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The fake service: each request gets `events` server-sent events, 2 ms apart, each
// carrying the time it was written; then the connection closes. It listens from the
// start and serves once started.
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
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int fd() const { return fd_; }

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

// A figure of the relay's process from /proc, in bytes: "VmRSS" (resident now) or "VmHWM"
// (the most resident since the last reset_peak).
double process_bytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
  }
  return 0;
}

void reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  std::string shapes = "streamed,small-parts,bulk,chosen-names";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--http1") == 0) http1 = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--turns") == 0) turns = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--shapes") == 0) shapes = argv[i + 1];
  }
  auto wanted = [&shapes](std::string_view shape) {
    return ("," + shapes + ",").find("," + std::string(shape) + ",") != std::string::npos;
  };
  FakeService service(events);
  std::string origin = "http://127.0.0.1:" + std::to_string(service.port());

  char folder_template[] = "/tmp/relay-turn-bench-XXXXXX";
  fs::path folder = ::mkdtemp(folder_template);
  int port_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0) return 1;
  // The relay's process, made before this one starts any thread.
  pid_t relay = ::fork();
  if (relay < 0) return 1;
  if (relay == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(port_pipe[0]);
    ::close(service.fd());
    RelayOptions options;
    options.folder = folder / "relay";
    options.listen = {boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    options.service_origin = origin;
    int to_parent = port_pipe[1];
    options.on_listening = [to_parent](const std::vector<boost::asio::ip::tcp::endpoint>& at) {
      std::uint16_t port = at.front().port();
      (void)!::write(to_parent, &port, sizeof port);
    };
    ::_exit(run_relay(std::move(options)));
  }
  ::close(port_pipe[1]);
  std::uint16_t port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  ::close(port_pipe[0]);
  service.start();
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
  // The relay's turn and the service's request around the same request body.
  auto to_relay = [](const std::string& request) {
    return R"({"model":"gemini-3-pro-high","request":)" + request + "}";
  };
  auto to_service = [](const std::string& request) { return R"({"model":"acme/m1","request":)" + request + "}"; };

  if (wanted("streamed")) compare("streamed turn", turn, service_request, turns);

  if (wanted("small-parts")) {
    // Parts of about 100 bytes each, 64 MiB in all.
    const std::string part = R"({"text":")" + std::string(88, 'x') + R"("})";
    std::string parts = R"({"contents":[{"role":"user","parts":[)";
    while (parts.size() < (64u << 20) - part.size() - 8) {
      parts += part;
      parts += ',';
    }
    parts.back() = ']';
    parts += "}]}";
    const std::string relay_body = to_relay(parts);
    const std::string direct_body = to_service(parts);
    parts.clear();
    parts.shrink_to_fit();
    const double turn_bytes = static_cast<double>(relay_body.size());
    const int count = std::max(3, turns / 8);
    one_turn(direct, direct_url, direct_body);
    const double first_before = process_bytes(relay, "VmRSS");
    std::vector<double> relay_total, direct_total, peaks, afters;
    for (int i = 0; i < count; ++i) {
      reset_peak(relay);
      relay_total.push_back(one_turn(via_relay, relay_url, relay_body).total_us);
      peaks.push_back((process_bytes(relay, "VmHWM") - first_before) / turn_bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      afters.push_back(process_bytes(relay, "VmRSS"));
      direct_total.push_back(one_turn(direct, direct_url, direct_body).total_us);
    }
    std::printf("small-parts turn of %.1f MiB (%zu-byte parts), %d turns, HTTP/%s to the relay\n",
                turn_bytes / (1 << 20), part.size() + 1, count, http1 ? "1.1" : "2");
    std::printf("%-44s %12.1f %12.1f %8.2f\n", "total time (ms, median): direct, relay", median(direct_total) / 1e3,
                median(relay_total) / 1e3, median(relay_total) / median(direct_total));
    std::printf("%-44s %12.1f\n", "relay resident before the first (MB)", first_before / 1e6);
    std::printf("%-44s %12.1f %12.2f x turn\n", "relay peak over its size before (MB, median)",
                median(peaks) * turn_bytes / 1e6, median(peaks));
    std::printf("%-44s %12.1f %12.2f x before\n\n", "relay resident after the last answer (MB)", afters.back() / 1e6,
                afters.back() / first_before);
  }

  if (wanted("bulk")) {
    const std::string text((32u << 20), 'x');
    const std::string request = R"({"contents":[{"role":"user","parts":[{"text":")" + text + R"("}]}]})";
    compare("bulk turn of 32 MiB", to_relay(request), to_service(request), std::max(1, turns / 8));
  }

  if (wanted("chosen-names")) {
    // 60 tool declarations, each with 10,000 parameters.
    auto declarations = [](const std::vector<std::string>& names) {
      std::string tools = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"tools":[{"functionDeclarations":[)";
      for (int i = 0; i < 60; ++i) {
        if (i > 0) tools += ',';
        tools += R"({"name":"tool)" + std::to_string(i) + R"(","parameters":{"type":"object","properties":)" +
                 bench::object_of(names) + "}}";
      }
      return tools + "]}]}";
    };
    const std::string chosen = declarations(bench::colliding_names(10'000));
    const std::string ordinary = declarations(bench::ordinary_names(10'000));
    const int count = std::max(3, turns / 8);
    std::vector<double> chosen_total, ordinary_total, direct_total;
    one_turn(via_relay, relay_url, to_relay(ordinary));
    for (int i = 0; i < count; ++i) {
      chosen_total.push_back(one_turn(via_relay, relay_url, to_relay(chosen)).total_us);
      ordinary_total.push_back(one_turn(via_relay, relay_url, to_relay(ordinary)).total_us);
      direct_total.push_back(one_turn(direct, direct_url, to_service(chosen)).total_us);
    }
    std::printf("turn of 60 tool declarations of 10,000 parameters (%.1f MB), %d turns of each\n",
                static_cast<double>(chosen.size()) / 1e6, count);
    std::printf("%-44s %12.1f\n", "direct, chosen names (ms, median)", median(direct_total) / 1e3);
    std::printf("%-44s %12.1f\n", "relay, ordinary names (ms, median)", median(ordinary_total) / 1e3);
    std::printf("%-44s %12.1f %12.2f x ordinary\n\n", "relay, chosen names (ms, median)", median(chosen_total) / 1e3,
                median(chosen_total) / median(ordinary_total));
  }

  curl_easy_cleanup(via_relay);
  curl_easy_cleanup(direct);
  curl_slist_free_all(resolve);
  curl_slist_free_all(no_expect);
  std::fflush(stdout);
  ::kill(relay, SIGKILL);  // the relay serves until its process ends
  ::waitpid(relay, nullptr, 0);
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::_Exit(0);
}
