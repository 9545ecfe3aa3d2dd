// The relay's connection serving with real clients: HTTP/1.1 and HTTP/2 on one TLS port,
// the time limit of the handshake, flow control both ways, and the peer check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay_harness.hpp"
#include "support/h2_client.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;
using test::quoted;
using test::run_command;

namespace {

const std::string kDaily(kDailyCloudCodeHost);

Task<void> pause_briefly() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
}

// Answers with what it was asked: method, URI and the Host header.
RequestHandler echo_handler() {
  return [](RelayRequest r) -> Task<RelayResponse> {
    std::string host;
    for (const auto& h : r.headers) {
      if (h.name == "host" || h.name == "Host") host = h.value;
    }
    RelayResponse answer;
    answer.headers.push_back({"x-echo", "1"});
    if (r.uri.ends_with("/dated")) answer.headers.push_back({"date", "Mon, 01 Jan 2024 00:00:00 GMT"});
    answer.body = r.method + " " + r.uri + " host=" + host;
    co_return answer;
  };
}

// `size` bytes of a known pattern, in 64 KiB pieces, counting what was handed out.
class PatternSource : public BodySource {
 public:
  PatternSource(std::uint64_t size, std::shared_ptr<std::atomic<std::uint64_t>> produced)
      : left_(size), produced_(std::move(produced)) {}
  Task<BodyPiece> next() override {
    if (left_ == 0) co_return BodyPiece::end();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, 65536));
    std::string piece(n, '\0');
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (offset_ + i) % 26);
    offset_ += n;
    left_ -= n;
    *produced_ += n;
    co_return BodyPiece::data(std::move(piece));
  }

 private:
  std::uint64_t left_;
  std::uint64_t offset_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> produced_;
};

bool is_pattern(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<char>('a' + i % 26)) return false;
  }
  return true;
}

// "/big/{n}": n bytes of the pattern, streamed.
RequestHandler pattern_handler(std::shared_ptr<std::atomic<std::uint64_t>> produced) {
  return [produced](RelayRequest r) -> Task<RelayResponse> {
    RelayResponse answer;
    answer.stream = std::make_unique<PatternSource>(std::stoull(std::string(uri_path(r.uri)).substr(5)), produced);
    co_return answer;
  };
}

// One TLS connection: sends `request`, then reads until the server closes.
// A TCP connection to the port on 127.0.0.1 whose reads give up after 30 s; -1 when it
// cannot connect.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

std::string tls_exchange(std::uint16_t port, const std::string& alpn, const std::string& request) {
  int fd = connect_to(port);
  std::string out;
  if (fd >= 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, kDaily.c_str());
    if (SSL_connect(ssl) == 1) {
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buf[16384];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    ::close(fd);
  }
  return out;
}

// A plain TCP connection that sends `bytes` and waits for the server to close it; false
// when the guard time passes first.
bool closed_by_server(std::uint16_t port, const std::string& bytes) {
  int fd = connect_to(port);
  bool closed = false;
  if (fd >= 0) {
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) continue;  // a TLS alert, perhaps
      closed = n == 0 || errno == ECONNRESET;
      break;
    }
    ::close(fd);
  }
  return closed;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(Http1, RequestsOnOneConnectionAreAnsweredInOrderWithADate) {
  test::ServingHarness server(echo_handler());
  std::string out = tls_exchange(server.port(), "http/1.1",
                                 "GET /first HTTP/1.1\r\nHost: a.example\r\n\r\n"
                                 "POST /dated HTTP/1.1\r\nHost: b.example\r\nContent-Length: 5\r\n\r\nhello"
                                 "GET /third?q=1 HTTP/1.1\r\nHost: c.example\r\nConnection: close\r\n\r\n");
  std::size_t first = out.find("GET /first host=a.example");
  std::size_t second = out.find("POST /dated host=b.example");
  std::size_t third = out.find("GET /third?q=1 host=c.example");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(count_of(out, "HTTP/1.1 200 OK\r\n"), 3u);
  // Each answer has one Date; one the handler gave is kept.
  EXPECT_EQ(count_of(out, "\r\nDate: ") + count_of(out, "\r\ndate: "), 3u) << out;
  EXPECT_NE(out.find("date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"), std::string::npos) << out;
}

TEST(Http1, ClientThatAgreedOnH2ButSpeaksHttp11IsServed) {
  test::ServingHarness server(echo_handler());
  std::string out =
      tls_exchange(server.port(), "h2", "GET /x HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("GET /x host=a.example"), std::string::npos) << out;
}

TEST(Connections, PlainTextAndSilentClientsAreClosedWithoutALogLine) {
  test::StderrCapture capture;
  ServeOptions quick;
  quick.handshake_limit = std::chrono::milliseconds(300);
  test::ServingHarness server(echo_handler(), quick);
  EXPECT_TRUE(closed_by_server(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(closed_by_server(server.port(), ""));  // sends nothing: closed once the limit passes
  EXPECT_EQ(capture.text(), "");
}

TEST(Http2, SameHandlerWithTheAuthorityInTheUri) {
  test::ServingHarness server(echo_handler());
  struct Case {
    std::string protocol, version, body;
  } cases[] = {
      {"--http2", "2", "GET https://" + kDaily + ":" + std::to_string(server.port()) + "/p?q=1 host="},
      {"--http1.1", "1.1", "GET /p?q=1 host=" + kDaily + ":" + std::to_string(server.port())},
  };
  for (const auto& c : cases) {
    auto run =
        run_command(server.curl() + c.protocol + " -D - -w '\n%{http_version}' " + test::quoted(server.url("/p?q=1")));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.body + "\n" + c.version), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("x-echo: 1"), std::string::npos) << run.output;
    EXPECT_EQ(count_of(run.output, "ate: "), 1u) << run.output;
  }
}

TEST(Http2, TwoHundredStreamsOfOneConnectionAreHandledAtOnce) {
  // Every request waits until all 200 are in the handler together.
  auto inside = std::make_shared<std::atomic<int>>(0);
  RequestHandler barrier = [inside](RelayRequest) -> Task<RelayResponse> {
    ++*inside;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (*inside < 200 && std::chrono::steady_clock::now() < give_up) co_await pause_briefly();
    RelayResponse answer;
    answer.status = *inside >= 200 ? 200 : 503;
    co_return answer;
  };
  test::ServingHarness server(barrier);
  auto run =
      run_command("timeout 120 h2load -n 200 -c 1 -m 200 --connect-to=127.0.0.1:" + std::to_string(server.port()) +
                  " " + test::quoted(server.url("/together")));
  EXPECT_NE(run.output.find("200 succeeded"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("status codes: 200 2xx"), std::string::npos) << run.output;
}

TEST(Http2, SlowReaderHoldsTheAnswerSourceBack) {
  auto produced = std::make_shared<std::atomic<std::uint64_t>>(0);
  test::ServingHarness server(pattern_handler(produced));
  test::H2Client client({.port = server.port(), .host = kDaily, .ca_file = server.ca_pem(), .take_data = false});
  ASSERT_TRUE(client.connected());
  client.start("GET", "/big/1073741824");
  // The client's window shuts: after the answer's head and a window of data, nothing
  // more comes.
  for (int i = 0; i < 60 && client.status() == 0; ++i) EXPECT_FALSE(client.run(500));
  EXPECT_FALSE(client.run(500));
  EXPECT_EQ(client.status(), 200);
  EXPECT_LE(client.received(), 65'535u);
  // The window, the connection's send buffer and a piece in hand: far from 1 GiB.
  EXPECT_LE(produced->load(), 65'535u + 409'600u + 65'536u) << produced->load();
}

TEST(Http2, UploadMovesOnlyAsFastAsTheHandlerReads) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  RequestHandler gated = [open](RelayRequest r) -> Task<RelayResponse> {
    while (!*open) co_await pause_briefly();
    std::uint64_t total = 0;
    for (;;) {
      BodyPiece piece = co_await r.body->read();
      if (piece.kind != BodyPiece::Kind::data) break;
      total += piece.bytes.size();
    }
    RelayResponse answer;
    answer.body = std::to_string(total);
    co_return answer;
  };
  test::ServingHarness server(gated);
  test::H2Client client({.port = server.port(), .host = kDaily, .ca_file = server.ca_pem()});
  ASSERT_TRUE(client.connected());
  const std::uint64_t size = 64u << 20;
  client.start("POST", "/upload", size);
  EXPECT_FALSE(client.run(500));
  EXPECT_LE(client.uploaded(), 1'048'576u);  // the stream's window, never opened again

  *open = true;
  ASSERT_TRUE(client.run(30'000));
  EXPECT_EQ(client.uploaded(), size);
  EXPECT_EQ(client.status(), 200);
  EXPECT_EQ(client.body(), std::to_string(size));
}

TEST(Streaming, LargeAnswerArrivesWholeOverBothProtocols) {
  auto produced = std::make_shared<std::atomic<std::uint64_t>>(0);
  test::ServingHarness server(pattern_handler(produced));
  const std::uint64_t size = 8u << 20;
  for (std::string protocol : {"--http2", "--http1.1"}) {
    test::TempDir out;
    auto run = run_command(server.curl() + protocol + " -o " + quoted(out / "body") + " " +
                           test::quoted(server.url("/big/" + std::to_string(size))));
    ASSERT_EQ(run.status, 0) << protocol << run.output;
    std::string body = test::read_text(out / "body");
    EXPECT_EQ(body.size(), size) << protocol;
    EXPECT_TRUE(is_pattern(body)) << protocol;
  }
}

TEST(Http2, HeaderListOverItsLimitIsRefusedWith431AndNeverReachesTheHandler) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  RequestHandler counting = [handled](RelayRequest) -> Task<RelayResponse> {
    ++*handled;
    co_return RelayResponse{};
  };
  test::ServingHarness server(counting);
  auto big =
      run_command(server.curl() + "--http2 -o /dev/null -w '%{http_code}' -H 'x-big: " + std::string(17000, 'b') +
                  "' " + test::quoted(server.url("/big-headers")));
  EXPECT_EQ(big.status, 0) << big.output;
  EXPECT_EQ(big.output, "431");
  auto fine = run_command(server.curl() + "--http2 -H 'x-big: " + std::string(15000, 'b') + "' " +
                          test::quoted(server.url("/fine-headers")));
  EXPECT_EQ(fine.status, 0) << fine.output;
  EXPECT_EQ(handled->load(), 1);
}

TEST(Http2, SeparateCookieFieldsReachTheHandlerAsOne) {
  RequestHandler cookies = [](RelayRequest r) -> Task<RelayResponse> {
    RelayResponse answer;
    for (const auto& h : r.headers) answer.body += h.name + "=[" + h.value + "]\n";
    co_return answer;
  };
  test::ServingHarness server(cookies);
  // curl sends each Cookie header as a field of its own over HTTP/2.
  auto run = run_command(server.curl() + "--http2 -H 'Cookie: a=1' -H 'X-Between: 1' -H 'Cookie: b=2; c=3' " +
                         test::quoted(fs::path(server.url("/cookies"))));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("cookie=[a=1; b=2; c=3]\nx-between=[1]\n"), std::string::npos) << run.output;
  EXPECT_EQ(count_of(run.output, "cookie="), 1u) << run.output;
}

TEST(Http1, RequestBodiesAreReadInLargePieces) {
  auto largest = std::make_shared<std::atomic<std::size_t>>(0);
  RequestHandler reading = [largest](RelayRequest r) -> Task<RelayResponse> {
    std::size_t total = 0;
    for (;;) {
      BodyPiece piece = co_await r.body->read();
      if (piece.kind != BodyPiece::Kind::data) break;
      total += piece.bytes.size();
      if (piece.bytes.size() > *largest) *largest = piece.bytes.size();
    }
    RelayResponse answer;
    answer.body = std::to_string(total);
    co_return answer;
  };
  test::ServingHarness server(reading);
  test::TempDir dir;
  test::write_text(dir / "body", std::string(4u << 20, 'x'));
  auto run = run_command(server.curl() + "--http1.1 --data-binary @" + test::quoted(dir / "body") + " " +
                         test::quoted(fs::path(server.url("/upload"))));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, std::to_string(4u << 20));
  // A TLS record holds up to 16 KiB; the body comes in pieces of that order, not 512 bytes.
  EXPECT_GE(largest->load(), 8192u);
}

TEST(Peers, ProgramsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  test::StderrCapture capture;
  test::ServingHarness server(echo_handler());
  // -k: the other user cannot read our ca.pem; the refusal comes before any certificate.
  std::string curl = "curl -sS -k --max-time 30 --noproxy '*' --resolve " + kDaily + ":" +
                     std::to_string(server.port()) + ":127.0.0.1 " + test::quoted(server.url("/who"));
  auto other = run_command("setpriv --reuid=65534 --regid=65534 --clear-groups " + curl);
  EXPECT_NE(other.status, 0) << other.output;
  EXPECT_EQ(other.output.find("/who host="), std::string::npos) << other.output;
  auto own = run_command(curl);
  EXPECT_EQ(own.status, 0) << own.output;
  EXPECT_NE(own.output.find("/who host="), std::string::npos) << own.output;
  EXPECT_EQ(capture.text(), "");
}
