// The relay's serving (TLS, HTTP/2, its handler) against a bare nghttp2 server that answers
// the same bytes, both measured with h2load in the same run: requests per second and the
// mean time of a request, with the relay's figures as ratios of the bare server's.
// Then the road to Google: requests the relay passes on to an HTTP/1.1 TLS upstream with
// keep-alive (Google's stand-in), against the same upstream reached directly: small
// requests with h2load, and bulk downloads and uploads with curl.
//
//   relay_serving [--scale K] [--only TEXT]   (default 1: a few seconds; K multiplies the request
//   counts; --only runs the cases whose name holds TEXT, for a profile of one)
//
// Cases: the status path (a small JSON answer), and 1 MiB answers streamed in 64 KiB pieces;
// pass-through small GETs (several connections, and one request at a time); bulk transfers.
// Build with -DTVA_BENCH=ON -DCMAKE_BUILD_TYPE=Release; needs h2load (nghttp2-client) and curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "antigravity/ca.hpp"
#include "antigravity/redirected_hosts.hpp"
#include "antigravity/relay/serve.hpp"
#include "antigravity/relay/shared.hpp"
#include "antigravity/relay/tls.hpp"
#include "antigravity/relay/upstream.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;

namespace {

constexpr std::size_t kPiece = 64u << 10;
const std::string kHost(kDailyCloudCodeHost);

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

std::uint64_t size_in(std::string_view path) {
  return path.starts_with("/stream/") ? std::strtoull(std::string(path.substr(8)).c_str(), nullptr, 10) : 0;
}

// The relay side: `size` bytes in pieces.
class Pieces : public BodySource {
 public:
  explicit Pieces(std::uint64_t size) : left_(size) {}
  Task<BodyPiece> next() override {
    if (left_ == 0) co_return BodyPiece::end();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPiece));
    left_ -= n;
    co_return BodyPiece::data(pattern(n));
  }

 private:
  std::uint64_t left_;
};

// A listening socket on a free port of 127.0.0.1.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// TLS with the folder's server certificate.
SSL_CTX* server_context(const fs::path& folder) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, (folder / "server.pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, (folder / "server.key").c_str(), SSL_FILETYPE_PEM);
  return ctx;
}

// The bare server: one thread per connection, blocking TLS, nghttp2 straight.
class BareServer {
 public:
  BareServer(const fs::path& folder, std::string status_body) : status_(std::move(status_body)) {
    ctx_ = server_context(folder);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
          static const unsigned char h2[] = "\x02h2";
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, outlen, h2, 3, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    fd_ = listen_on_loopback(port_);
    accepter_ = std::thread([this] { accept_all(); });
  }
  ~BareServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Stream {
    std::string path;
    std::string body;  // fixed answers
    std::uint64_t left = 0;
    bool streamed = false;
  };
  struct Conn {
    BareServer* server;
    SSL* ssl;
    nghttp2_session* session = nullptr;
    std::vector<std::unique_ptr<Stream>> streams;
  };

  void accept_all() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  static int header_cb(nghttp2_session* s, const nghttp2_frame* f, const std::uint8_t* name, std::size_t nlen,
                       const std::uint8_t* value, std::size_t vlen, std::uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (st && std::string_view(reinterpret_cast<const char*>(name), nlen) == ":path") {
      st->path.assign(reinterpret_cast<const char*>(value), vlen);
    }
    return 0;
  }
  static int begin_cb(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->streams.push_back(std::make_unique<Stream>());
      nghttp2_session_set_stream_user_data(s, f->hd.stream_id, c->streams.back().get());
    }
    return 0;
  }
  static ssize_t read_cb(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                         nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    std::size_t n;
    if (st->streamed) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>({length, st->left, kPiece}));
      std::string piece = pattern(n);
      std::memcpy(buf, piece.data(), n);
      st->left -= n;
      if (st->left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      n = std::min(length, st->body.size());
      std::memcpy(buf, st->body.data(), n);
      st->body.erase(0, n);
      if (st->body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  static int frame_cb(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Conn*>(user);
    if (f->hd.type != NGHTTP2_HEADERS || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (!st) return 0;
    if (std::uint64_t n = size_in(st->path)) {
      st->streamed = true;
      st->left = n;
    } else {
      st->body = c->server->status_;
    }
    static const std::string status = ":status", ok = "200", ct = "content-type", json = "application/json";
    nghttp2_nv nva[] = {
        {(std::uint8_t*)status.data(), (std::uint8_t*)ok.data(), status.size(), ok.size(), NGHTTP2_NV_FLAG_NONE},
        {(std::uint8_t*)ct.data(), (std::uint8_t*)json.data(), ct.size(), json.size(), NGHTTP2_NV_FLAG_NONE}};
    nghttp2_data_provider prd{};
    prd.source.ptr = st;
    prd.read_callback = read_cb;
    nghttp2_submit_response(s, f->hd.stream_id, nva, 2, &prd);
    return 0;
  }

  void serve(int fd) {
    Conn c{this, SSL_new(ctx_), nullptr, {}};
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) == 1) {
      nghttp2_session_callbacks* cbs;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_header_callback(cbs, header_cb);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, begin_cb);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, frame_cb);
      nghttp2_session_server_new(&c.session, cbs, &c);
      nghttp2_session_callbacks_del(cbs);
      nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 200},
                                           {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
      nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 2);
      nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, 1 << 20);
      char buf[16384];
      std::string out;
      while (!stop_ && (nghttp2_session_want_read(c.session) || nghttp2_session_want_write(c.session))) {
        // What the session has to say, written in batches as the relay writes it.
        bool failed = false;
        for (;;) {
          out.clear();
          const std::uint8_t* data = nullptr;
          ssize_t n;
          while (out.size() < (64u << 10) && (n = nghttp2_session_mem_send(c.session, &data)) > 0) {
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
          }
          if (out.empty()) break;
          if (SSL_write(c.ssl, out.data(), static_cast<int>(out.size())) <= 0) failed = true;
          if (failed) break;
        }
        if (failed) break;
        if (SSL_pending(c.ssl) == 0) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 200) == 0) continue;
        }
        int n = SSL_read(c.ssl, buf, sizeof buf);
        if (n <= 0) break;
        if (nghttp2_session_mem_recv(c.session, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)) <
            0) {
          break;
        }
      }
      nghttp2_session_del(c.session);
    }
    SSL_free(c.ssl);
    ERR_clear_error();
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string status_;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> connections_;
};

// Google's stand-in: HTTP/1.1 over TLS with keep-alive, one thread per connection, blocking.
// GET /small: a small JSON answer; GET /bulk/{n}: n bytes; POST /upload: the body read and
// dropped, its size answered.
class Http1Upstream {
 public:
  explicit Http1Upstream(const fs::path& folder) {
    ctx_ = server_context(folder);
    fd_ = listen_on_loopback(port_);
    accepter_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        connections_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~Http1Upstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Reads into `in` until it holds `n` bytes or more; false at the end of the connection.
  static bool fill(SSL* ssl, std::string& in, std::size_t n) {
    char buf[65536];
    while (in.size() < n) {
      int got = SSL_read(ssl, buf, sizeof buf);
      if (got <= 0) return false;
      in.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
  static bool write_all(SSL* ssl, const std::string& bytes) {
    return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string in;
    const std::string piece = pattern(kPiece);
    if (SSL_accept(ssl) == 1) {
      for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          if (!fill(ssl, in, in.size() + 1)) goto done;
        }
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::uint64_t got = 0;
        if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
          for (;;) {
            std::size_t line;
            while ((line = in.find("\r\n")) == std::string::npos) {
              if (!fill(ssl, in, in.size() + 1)) goto done;
            }
            std::size_t size = std::strtoul(in.c_str(), nullptr, 16);
            in.erase(0, line + 2);
            // The chunk's data and its line end, dropped as they come.
            std::size_t left = size + 2;
            while (left > 0) {
              if (in.empty() && !fill(ssl, in, 1)) goto done;
              std::size_t n = std::min(left, in.size());
              in.erase(0, n);
              left -= n;
            }
            got += size;
            if (size == 0) break;
          }
        } else if (auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
          std::uint64_t left = std::strtoull(lower.c_str() + at + 18, nullptr, 10);
          got = left;
          while (left > 0) {
            if (in.empty() && !fill(ssl, in, 1)) goto done;
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            in.erase(0, n);
            left -= n;
          }
        }
        std::string path = head.substr(head.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        if (path.starts_with("/bulk/")) {
          std::uint64_t left = std::strtoull(path.c_str() + 6, nullptr, 10);
          if (!write_all(ssl, "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                                  std::to_string(left) + "\r\n\r\n")) {
            break;
          }
          while (left > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            if (SSL_write(ssl, piece.data(), static_cast<int>(n)) <= 0) goto done;
            left -= n;
          }
        } else {
          std::string body = R"({"cloudaicompanionProject":"p-1","currentTier":{"id":"standard-tier"},"got":)" +
                             std::to_string(got) + "}";
          if (!write_all(ssl, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body)) {
            break;
          }
        }
      }
    }
  done:
    SSL_free(ssl);
    ERR_clear_error();
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
};

struct Figures {
  double requests_per_second = 0;
  double mean_ms = 0;
  bool ok = false;
  std::string output;
};

double to_ms(const std::string& number, const std::string& unit) {
  double v = std::atof(number.c_str());
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

Figures h2load(std::uint16_t port, const std::string& path, int requests, int clients, int streams, bool h1 = false) {
  std::string command = std::string("h2load ") + (h1 ? "--h1 " : "") + "-n " + std::to_string(requests) + " -c " +
                        std::to_string(clients) + " -m " + std::to_string(streams) +
                        " --connect-to=127.0.0.1:" + std::to_string(port) + " https://" + kHost + ":" +
                        std::to_string(port) + path + " 2>&1";
  Figures f;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) f.output.append(buf, n);
  ::pclose(pipe);
  std::smatch m;
  if (std::regex_search(f.output, m, std::regex(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)"))) {
    f.requests_per_second = std::atof(m[1].str().c_str());
  }
  if (std::regex_search(
          f.output, m,
          std::regex(R"(time for request:\s+[0-9.]+(?:us|ms|s)\s+[0-9.]+(?:us|ms|s)\s+([0-9.]+)(us|ms|s))"))) {
    f.mean_ms = to_ms(m[1].str(), m[2].str());
  }
  f.ok = f.output.find(std::to_string(requests) + " succeeded") != std::string::npos && f.requests_per_second > 0;
  return f;
}

// The seconds curl takes for one transfer, or a negative number when it fails.
double curl_seconds(std::uint16_t port, const std::string& ca, const std::string& options, const std::string& path) {
  std::string command = "curl -sS --fail --noproxy '*' --cacert " + ca + " --connect-to " + kHost +
                        ":443:127.0.0.1:" + std::to_string(port) + " -o /dev/null -w '%{time_total}' " + options +
                        " https://" + kHost + path + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = ::pclose(pipe);
  if (status != 0) {
    std::fprintf(stderr, "%s\n%s\n", command.c_str(), out.c_str());
    return -1;
  }
  return std::atof(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int scale = 1;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
      scale = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--scale K] [--only TEXT]\n", argv[0]);
      return 2;
    }
  }

  // A client that leaves in the middle of an answer must not end the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path folder = fs::path(tmpl) / "relay";
  int status = 0;
  {
    if (!ensure_ca(folder, std::chrono::system_clock::now(), false)) return 1;
    auto key = load_server_cert(folder);
    auto tls = relay_tls_config(std::make_shared<Leaf>(std::move(*key), redirected_hosts()));
    auto shared =
        std::make_shared<RelayShared>(folder, redirected_hosts(), nullptr, RenamedModels{}, RelayClocks::system());
    std::string status_body = json_answer(200, relay_status(*shared)).body;

    runtime::TaskRunner runner(2);
    RequestHandler handler = [shared](RelayRequest r) -> Task<RelayResponse> {
      if (std::uint64_t n = size_in(uri_path(r.uri))) {
        RelayResponse answer;
        answer.headers.push_back({"content-type", "application/json"});
        answer.stream = std::make_unique<Pieces>(n);
        co_return answer;
      }
      co_return co_await handle_request(shared, std::move(r));
    };
    asio::ip::tcp::acceptor listener(runner.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::uint16_t relay_port = listener.local_endpoint().port();
    runtime::spawn_detached(runner.executor(), accept_loop(std::move(listener), *tls, handler));
    BareServer bare(folder, status_body);

    struct Case {
      const char* name;
      std::string path;
      int requests, clients, streams;
    } cases[] = {
        {"status path, 4 connections x 10 streams", "/tolvara-connect/relay", 20000 * scale, 4, 10},
        {"status path, 1 connection x 100 streams", "/tolvara-connect/relay", 20000 * scale, 1, 100},
        {"1 MiB streamed, 2 connections x 4 streams", "/stream/1048576", 400 * scale, 2, 4},
    };

#ifdef NDEBUG
    const char* build = "optimised";
#else
    const char* build = "debug (figures of the debug code)";
#endif
    std::printf("relay serving vs a bare nghttp2 server, h2load over TLS on loopback, %s build\n\n", build);
    std::printf("%-44s %12s %12s %8s %11s %11s %8s\n", "case", "relay req/s", "bare req/s", "ratio", "relay mean",
                "bare mean", "ratio");
    // One line: the relay beside the other server, each warmed up with a short run first.
    auto compare = [&status, relay_port](const char* name, std::uint16_t other_port, const std::string& path,
                                         int requests, int clients, int streams, bool relay_h1, bool other_h1) {
      h2load(relay_port, path, requests / 10, clients, streams, relay_h1);
      h2load(other_port, path, requests / 10, clients, streams, other_h1);
      Figures relay = h2load(relay_port, path, requests, clients, streams, relay_h1);
      Figures other = h2load(other_port, path, requests, clients, streams, other_h1);
      if (!relay.ok || !other.ok) {
        std::fprintf(stderr, "%s: a run failed\n--- relay\n%s\n--- other\n%s\n", name, relay.output.c_str(),
                     other.output.c_str());
        status = 1;
        return;
      }
      std::printf("%-44s %12.0f %12.0f %8.2f %9.3fms %9.3fms %8.2f\n", name, relay.requests_per_second,
                  other.requests_per_second, relay.requests_per_second / other.requests_per_second, relay.mean_ms,
                  other.mean_ms, relay.mean_ms / other.mean_ms);
    };
    for (const auto& c : cases) {
      if (std::string(c.name).find(only) == std::string::npos) continue;
      compare(c.name, bare.port(), c.path, c.requests, c.clients, c.streams, false, false);
    }
    std::printf("\nratio: relay / bare (req/s: higher is better; mean time of a request: lower is better)\n");

    // The road to Google, against the same upstream reached directly.
    Http1Upstream upstream(folder);
    UpstreamOptions google;
    google.lookup = [](const std::string&) -> Task<std::expected<Addresses, std::string>> {
      co_return Addresses{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    };
    google.port = upstream.port();
    google.ca_file = folder / "ca.pem";
    shared->google_client = std::make_shared<UpstreamClient>(std::move(google));

    struct PassCase {
      const char* name;
      std::string path;
      int requests, clients;
      bool relay_h1;
    } pass_cases[] = {
        {"small GET, 4 connections (h1 both)", "/small", 8000 * scale, 4, true},
        {"small GET, 1 request at a time (h1 both)", "/small", 2000 * scale, 1, true},
        {"small GET, 4 connections (h2 to relay)", "/small", 8000 * scale, 4, false},
    };
    std::printf("\npass-through to an HTTP/1.1 keep-alive upstream vs that upstream directly (HTTP/1.1)\n\n");
    std::printf("%-44s %12s %12s %8s %11s %11s %8s\n", "case", "relay req/s", "direct req/s", "ratio", "relay mean",
                "direct mean", "ratio");
    for (const auto& c : pass_cases) {
      if (std::string(c.name).find(only) == std::string::npos) continue;
      compare(c.name, upstream.port(), c.path, c.requests, c.clients, 1, c.relay_h1, true);
    }
    std::printf("\nratio: relay / direct\n");

    const std::uint64_t bulk = static_cast<std::uint64_t>(256) * scale << 20;
    fs::path upload = fs::path(tmpl) / "upload";
    {
      std::FILE* f = std::fopen(upload.c_str(), "wb");
      std::string piece = pattern(kPiece);
      for (std::uint64_t left = bulk; left > 0; left -= std::min<std::uint64_t>(left, kPiece)) {
        std::fwrite(piece.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)), f);
      }
      std::fclose(f);
    }
    std::string ca = (folder / "ca.pem").string();
    std::string download = "/bulk/" + std::to_string(bulk);
    std::string upload_options = "-X POST -T " + upload.string();
    struct BulkCase {
      const char* name;
      std::string relay_options, direct_options, path;
    } bulk_cases[] = {
        {"download, h2 to relay", "--http2", "--http1.1", download},
        {"download, h1 to relay", "--http1.1", "--http1.1", download},
        {"upload, h2 to relay", "--http2 " + upload_options, "--http1.1 " + upload_options, "/upload"},
        {"upload, h1 to relay", "--http1.1 " + upload_options, "--http1.1 " + upload_options, "/upload"},
    };
    std::printf("\nbulk transfers of %llu MiB with curl, through the relay vs directly (best of 3)\n\n",
                static_cast<unsigned long long>(bulk >> 20));
    std::printf("%-44s %12s %12s %8s\n", "case", "relay MiB/s", "direct MiB/s", "ratio");
    for (const auto& c : bulk_cases) {
      if (std::string(c.name).find(only) == std::string::npos) continue;
      double relay = 1e9, direct = 1e9;
      bool ok = true;
      for (int i = 0; i < 3 && ok; ++i) {
        double r = curl_seconds(relay_port, ca, c.relay_options, c.path);
        double d = curl_seconds(upstream.port(), ca, c.direct_options, c.path);
        ok = r > 0 && d > 0;
        relay = std::min(relay, r);
        direct = std::min(direct, d);
      }
      if (!ok) {
        std::fprintf(stderr, "%s: a transfer failed\n", c.name);
        status = 1;
        continue;
      }
      double mib = static_cast<double>(bulk >> 20);
      std::printf("%-44s %12.0f %12.0f %8.2f\n", c.name, mib / relay, mib / direct, direct / relay);
    }
    std::printf("\nratio: relay / direct (higher is better)\n");
    // Its pooled connections belong to the runner: they go before it does.
    shared->google_client.reset();
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return status;
}
