// The relay's serving (TLS, HTTP/2, its handler) against a bare nghttp2 server that answers
// the same bytes, both measured with h2load in the same run: requests per second and the
// mean time of a request, with the relay's figures as ratios of the bare server's.
//
//   relay_serving [--scale K]   (default 1: a few seconds; K multiplies the request counts)
//
// Cases: the status path (a small JSON answer), and 1 MiB answers streamed in 64 KiB pieces.
// Build with -DTVA_BENCH=ON -DCMAKE_BUILD_TYPE=Release; needs h2load (nghttp2-client).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "antigravity/ca.hpp"
#include "antigravity/redirected_hosts.hpp"
#include "antigravity/relay/serve.hpp"
#include "antigravity/relay/shared.hpp"
#include "antigravity/relay/tls.hpp"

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

// The bare server: one thread per connection, blocking TLS, nghttp2 straight.
class BareServer {
 public:
  BareServer(const fs::path& folder, std::string status_body) : status_(std::move(status_body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (folder / "server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (folder / "server.key").c_str(), SSL_FILETYPE_PEM);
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
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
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

Figures h2load(std::uint16_t port, const std::string& path, int requests, int clients, int streams) {
  std::string command = "h2load -n " + std::to_string(requests) + " -c " + std::to_string(clients) + " -m " +
                        std::to_string(streams) + " --connect-to=127.0.0.1:" + std::to_string(port) + " https://" +
                        kHost + ":" + std::to_string(port) + path + " 2>&1";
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

}  // namespace

int main(int argc, char** argv) {
  int scale = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
      scale = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--scale K]\n", argv[0]);
      return 2;
    }
  }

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
    for (const auto& c : cases) {
      // Each side warms up with a short run of its own first.
      h2load(relay_port, c.path, c.requests / 10, c.clients, c.streams);
      h2load(bare.port(), c.path, c.requests / 10, c.clients, c.streams);
      Figures relay = h2load(relay_port, c.path, c.requests, c.clients, c.streams);
      Figures direct = h2load(bare.port(), c.path, c.requests, c.clients, c.streams);
      if (!relay.ok || !direct.ok) {
        std::fprintf(stderr, "%s: a run failed\n--- relay\n%s\n--- bare\n%s\n", c.name, relay.output.c_str(),
                     direct.output.c_str());
        status = 1;
        continue;
      }
      std::printf("%-44s %12.0f %12.0f %8.2f %9.3fms %9.3fms %8.2f\n", c.name, relay.requests_per_second,
                  direct.requests_per_second, relay.requests_per_second / direct.requests_per_second, relay.mean_ms,
                  direct.mean_ms, relay.mean_ms / direct.mean_ms);
    }
    std::printf("\nratio: relay / bare (req/s: higher is better; mean time of a request: lower is better)\n");
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return status;
}
