// The tunnel connection against the fake tunnel server (ws, and wss with a test authority)
// and the fake local model server: the upgrade, hello and welcome, requests end to end,
// admission, commands, heartbeats and every way a connection ends.
#include "tunnel_run.hpp"

#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/encoding.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using test::FakeLocalServer;
using test::FakeTunnelServer;
using test::PeerMessage;
using test::TunnelServerOptions;

TEST(TunnelAddress, RefusedBeforeConnecting) {
  const std::pair<std::string, TunnelEnd> cases[] = {
      {"not a url", TunnelEnd::retry("network", "the server address is not a URL")},
      {"mailto:x", TunnelEnd::retry("network", "the server address has no host")},
      {"http://example.test", TunnelEnd::retry("network", "the server address must use https")},
      {"http://10.0.0.1:8080", TunnelEnd::retry("network", "the server address must use https")},
      {"ws://127.0.0.1:1", TunnelEnd::retry("network", "the server address must use https")},
      {"wss://example.test", TunnelEnd::retry("network", "the server address must use https")},
  };
  for (const auto& [server, expected] : cases) {
    EXPECT_EQ(attempt(config_for(server, "http://127.0.0.1:1")), expected) << server;
  }
  auto refused = attempt(config_for("http://127.0.0.1:" + std::to_string(unused_port()), "http://127.0.0.1:1"));
  auto* retry = std::get_if<TunnelEnd::Retry>(&refused.value);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->code, "network");
  EXPECT_FALSE(retry->delay);
}

TEST(TunnelRefusal, Table) {
  const std::tuple<unsigned, std::string, TunnelEnd> cases[] = {
      {401, R"({"error":{"code":"","message":"token revoked"}})",
       TunnelEnd::stop("tunnel_token_invalid", "token revoked")},
      {401, "", TunnelEnd::stop("tunnel_token_invalid", "the server refused the tunnel (401)")},
      {401, "<html>", TunnelEnd::stop("tunnel_token_invalid", "the server refused the tunnel (401)")},
      {403, R"({"error":{"code":"source_closed","message":"closed"}})", TunnelEnd::stop("source_closed", "closed")},
      {403, R"({"error":{"code":"source_not_tunnel"}})",
       TunnelEnd::stop("source_not_tunnel", "the server refused the tunnel (403)")},
      {403, R"({"error":{"code":"tunnel_disabled"}})",
       TunnelEnd::retry("tunnel_disabled", "the server refused the tunnel (403)", std::chrono::seconds(300))},
      {403, R"({"error":{"code":"other","message":5}})",
       TunnelEnd::retry("other", "the server refused the tunnel (403)", std::chrono::seconds(60))},
      {426, "", TunnelEnd::stop("", "the server refused the tunnel (426)")},
      {503, R"({"error":{"code":"busy"}})", TunnelEnd::retry("busy", "the server refused the tunnel (503)")},
      {404, "", TunnelEnd::retry("", "the server refused the tunnel (404)", std::chrono::seconds(60))},
  };
  for (const auto& [status, body, expected] : cases)
    EXPECT_EQ(end_for_refusal(status, body), expected) << status << body;
}

TEST(TunnelConnection, UpgradeRequestHelloAndRefusal) {
  FakeTunnelServer server;
  FakeLocalServer local;
  auto config = config_for(server.origin(), local.url(), 200);
  // White space around the token, line breaks included, is not part of it.
  config.token = "  tvst_secret \t\r\n";
  server.set_welcome(std::nullopt);
  ConnectionTimings timings = quick_timings();
  timings.welcome = 300ms;
  EXPECT_EQ(attempt(config, timings), TunnelEnd::retry("timeout", "no welcome from the server"));

  auto peer = server.next_peer();
  ASSERT_TRUE(peer);
  std::string head = peer->request_head();
  EXPECT_TRUE(head.starts_with("GET /api/v1/supplier/tunnel/connect HTTP/1.1\r\n")) << head;
  EXPECT_EQ(peer->header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(peer->header("authorization"), "Bearer tvst_secret");
  EXPECT_EQ(peer->header("x-tunnel-protocol"), "1");
  EXPECT_EQ(peer->header("user-agent"), "TOLVARA Connect/1.3.9 (linux-x64)");
  auto at = [&](const char* name) { return head.find(std::string("\r\n") + name); };
  EXPECT_LT(at("Sec-WebSocket-Version"), at("Authorization"));
  EXPECT_LT(at("Authorization"), at("x-tunnel-protocol"));
  EXPECT_LT(at("x-tunnel-protocol"), at("User-Agent"));
  EXPECT_EQ(peer->next_text(),
            R"({"type":"hello","protocol":1,"app_version":"1.3.9","platform":"linux-x64","local_kind":"ollama",)"
            R"("max_concurrency":64,"paused":false})");

  server.refuse(401, R"({"error":{"code":"","message":"token revoked"}})");
  EXPECT_EQ(attempt(config), TunnelEnd::stop("tunnel_token_invalid", "token revoked"));
  server.refuse(503);
  EXPECT_EQ(attempt(config), TunnelEnd::retry("", "the server refused the tunnel (503)"));
}

TEST(TunnelConnection, TokenAHeaderCannotCarryStopsBeforeTheUpgrade) {
  FakeTunnelServer server;
  auto config = config_for(server.origin(), "http://127.0.0.1:1");
  for (std::string token : {std::string("tvst_a\nb"), std::string("tvst_\x7f"), std::string("tvst_a\rb")}) {
    config.token = token;
    EXPECT_EQ(attempt(config),
              TunnelEnd::stop("tunnel_token_invalid", "the tunnel token has characters a header cannot carry"));
  }
  // The stream was open (the server may see it a moment later), the upgrade never came.
  test::eventually([&] { return server.connections() >= 3; });
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.upgrades(), 0);
}

TEST(TunnelConnection, EndsWhileWaitingForTheWelcome) {
  FakeTunnelServer server;
  server.set_welcome(std::nullopt);
  auto config = config_for(server.origin(), "http://127.0.0.1:1");
  struct Case {
    const char* name;
    std::function<void(test::Peer&)> script;
    TunnelEnd expected;
  };
  const Case cases[] = {
      {"close 4001", [](test::Peer& p) { p.close(4001, "rotated"); }, TunnelEnd::stop("token_rotated", "rotated")},
      {"close 4009", [](test::Peer& p) { p.close(4009, "x"); }, TunnelEnd::stop("replaced", "x")},
      {"close 4003", [](test::Peer& p) { p.close(4003, "r"); },
       TunnelEnd::retry("source_inactive", "r", std::chrono::seconds(60))},
      {"close 4002", [](test::Peer& p) { p.close(4002, ""); },
       TunnelEnd::retry("closed", "the server closed the tunnel (4002)")},
      {"close without code", [](test::Peer& p) { p.close(0); },
       TunnelEnd::retry("closed", "the server closed the tunnel (1005)")},
      {"error", [](test::Peer& p) { p.send_text(R"({"type":"error","code":"suspended","message":"m"})"); },
       TunnelEnd::stop("suspended", "m")},
      {"dropped", [](test::Peer& p) { p.drop(); }, TunnelEnd::retry("closed", "the connection closed")},
  };
  for (const auto& c : cases) {
    std::thread script([&] {
      auto peer = server.next_peer();
      if (!peer) return;
      peer->next_text();  // the hello
      peer->send_ping();
      peer->send_text(R"({"type":"later"})");
      peer->send_bytes("\x01");
      c.script(*peer);
    });
    EXPECT_EQ(attempt(config), c.expected) << c.name;
    script.join();
  }
}

TEST(TunnelConnection, ServesRequestsEndToEndOverTls) {
  FakeTunnelServer server(TunnelServerOptions{.tls = true});
  FakeLocalServer local;
  auto config = config_for(server.origin(), local.url());
  config.local_key = "local-secret";
  TunnelOptions options;
  options.connection = quick_timings();
  options.connection.ca_file = server.ca_file().string();
  TestRun run(config, options);
  auto peer = server.next_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.state == TunnelState::online; }));
  EXPECT_EQ(run.status().source_id, "src-1");
  EXPECT_EQ(run.status().protocol, "openai_chat");

  peer->send_frame({5, OpenHead{"POST", "/v1/chat/completions", {{"x-events", "4"}, {"Authorization", "x"}}, 5000}});
  peer->send_frame({5, RequestChunk{R"({"stream":)"}});
  peer->send_frame({5, RequestChunk{"true}"}});
  peer->send_frame({5, RequestEnd{}});
  auto head = peer->next_frame();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->stream, 5u);
  ASSERT_TRUE(std::holds_alternative<ResponseHead>(head->payload));
  EXPECT_EQ(std::get<ResponseHead>(head->payload).status, 200);
  std::string body;
  for (;;) {
    auto f = peer->next_frame();
    ASSERT_TRUE(f);
    if (auto* c = std::get_if<ResponseChunk>(&f->payload))
      body += c->bytes;
    else {
      EXPECT_TRUE(std::holds_alternative<ResponseEnd>(f->payload));
      break;
    }
  }
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 8);
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.served == 1 && s.in_flight == 0; }));
  auto seen = local.requests().at(0);
  EXPECT_EQ(seen.body, R"({"stream":true})");
  EXPECT_EQ(seen.header("authorization"), "Bearer local-secret");

  // Pause and limit changes reach the service, even unchanged.
  run.send({TunnelCommand::Pause{true}});
  EXPECT_EQ(peer->next_text(), R"({"type":"status","paused":true,"max_concurrency":8})");
  run.send({TunnelCommand::Pause{true}});
  EXPECT_EQ(peer->next_text(), R"({"type":"status","paused":true,"max_concurrency":8})");
  run.send({TunnelCommand::MaxConcurrency{0}});
  EXPECT_EQ(peer->next_text(), R"({"type":"status","paused":true,"max_concurrency":1})");
  run.send({TunnelCommand::Stop{}});
  auto closing = peer->next();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, PeerMessage::Kind::closed);
  EXPECT_EQ(closing->code, 1000);
  EXPECT_EQ(closing->data, "stopped");
  auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(run.status().state, TunnelState::stopped);
}

TEST(TunnelConnection, UntrustedCertificateFails) {
  FakeTunnelServer server(TunnelServerOptions{.tls = true});
  auto end = attempt(config_for(server.origin(), "http://127.0.0.1:1"));
  auto* retry = std::get_if<TunnelEnd::Retry>(&end.value);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->code, "network");
  EXPECT_TRUE(retry->message.starts_with("TLS: ")) << retry->message;
  EXPECT_EQ(server.upgrades(), 0);
}

// What the program answers to each open, with the limit at 2 and a request limit of 10 bytes.
TEST(TunnelConnection, Admission) {
  FakeTunnelServer server;
  server.set_welcome(R"({"type":"welcome","source_id":"s","max_concurrency":2,"max_request_bytes":10})");
  FakeLocalServer local;
  TunnelOptions options;
  options.connection = quick_timings();
  TestRun run(config_for(server.origin(), local.url()), options);
  auto peer = server.next_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.state == TunnelState::online; }));
  EXPECT_EQ(run.status().max_concurrency, 2u);

  auto expect_fail = [&](std::uint32_t stream, const char* code, const char* message) {
    auto f = peer->next_frame();
    ASSERT_TRUE(f) << code;
    EXPECT_EQ(*f, fail_frame(stream, code, message));
  };
  peer->send_frame({1, OpenHead{"GET", "/v2/x", {}, std::nullopt}});
  expect_fail(1, "path_refused", "this path is not served through the tunnel");
  // A body of exactly the limit is taken; one byte more is refused and the stream forgotten.
  peer->send_frame({2, OpenHead{"POST", "/v1/echo", {}, std::nullopt}});
  peer->send_frame({2, RequestChunk{"0123456789"}});
  peer->send_frame({3, OpenHead{"POST", "/v1/echo", {}, std::nullopt}});
  peer->send_frame({3, RequestChunk{"01234"}});
  peer->send_frame({3, RequestChunk{"567890"}});
  expect_fail(3, "local_error", "the request is too large");
  peer->send_frame({3, RequestEnd{}});
  // A duplicate open changes nothing; a third request is one too many.
  peer->send_frame({2, OpenHead{"GET", "/v1/models", {}, std::nullopt}});
  peer->send_frame({4, OpenHead{"GET", "/v1/stall-head", {}, std::nullopt}});
  peer->send_frame({5, OpenHead{"GET", "/v1/models", {}, std::nullopt}});
  expect_fail(5, "busy", "2 requests already running");
  peer->send_frame({2, RequestEnd{}});
  auto head = peer->next_frame();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->stream, 2u);
  EXPECT_EQ(head->kind(), FrameKind::response_head);
  auto chunk = peer->next_frame();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (TunnelFrame{2, ResponseChunk{"0123456789"}}));
  EXPECT_EQ(peer->next_frame()->kind(), FrameKind::response_end);

  // A cancel of the stalled request frees its place; nothing is answered for it.
  peer->send_frame({4, RequestEnd{}});
  ASSERT_TRUE(run.wait_for([&](const TunnelStatus&) {
    for (const auto& r : local.requests()) {
      if (r.target == "/v1/stall-head") return true;
    }
    return false;
  }));
  peer->send_frame({4, Cancel{"gone"}});
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.in_flight == 0; }));
  ASSERT_TRUE(run.wait_for([&](const TunnelStatus&) { return local.stalls_ended() == 1; }));

  run.send({TunnelCommand::Pause{true}});
  peer->next_text();
  peer->send_frame({6, OpenHead{"GET", "/v1/models", {}, std::nullopt}});
  expect_fail(6, "paused", "selling is paused");
  // A bad frame is dropped and the connection goes on.
  peer->send_bytes(std::string("\x09\0\0\0\x01", 5));
  run.send({TunnelCommand::Pause{false}});
  peer->next_text();
  peer->send_frame({7, OpenHead{"GET", "/v1/models", {}, std::nullopt}});
  peer->send_frame({7, RequestEnd{}});
  auto last = peer->next_frame();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->stream, 7u);
  EXPECT_EQ(last->kind(), FrameKind::response_head);
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.served == 2 && s.failed == 4; }));
}

TEST(TunnelConnection, HeartbeatsAndSilence) {
  FakeTunnelServer server;
  TunnelStatus status;
  ConnectionTimings timings = quick_timings();
  timings.heartbeat = 50ms;
  timings.silence = 1500ms;
  timings.long_lived = 1h;
  std::thread script([&] {
    auto peer = server.next_peer();
    if (!peer) return;
    // The server answers pings until it has had three, then drops the connection.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (peer->pings() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_GE(peer->pings(), 3);
    peer->drop();
  });
  EXPECT_EQ(attempt(config_for(server.origin(), "http://127.0.0.1:1"), timings, &status),
            TunnelEnd::retry("closed", "the connection closed", std::nullopt, false));
  script.join();

  // A server that stops reading after the welcome answers no ping: it goes silent.
  FakeTunnelServer deaf(TunnelServerOptions{.read_delay = 10s});
  timings.long_lived = 0ms;
  EXPECT_EQ(attempt(config_for(deaf.origin(), "http://127.0.0.1:1"), timings),
            TunnelEnd::retry("timeout", "the server went silent", std::nullopt, true));
}

TEST(TunnelConnection, ServiceMessagesOnline) {
  FakeTunnelServer server;
  server.set_welcome(std::nullopt);
  auto config = config_for(server.origin(), "http://127.0.0.1:1");
  const std::pair<std::string, TunnelEnd> cases[] = {
      {R"({"type":"notice","code":"shutdown"})", TunnelEnd::retry("shutdown", "", std::nullopt)},
      {R"({"type":"error","code":"replaced","message":"another"})", TunnelEnd::stop("replaced", "another")},
      {R"({"type":"notice","code":"tunnel_disabled","message":"m"})",
       TunnelEnd::retry("tunnel_disabled", "m", std::chrono::seconds(300))},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<PeerMessage> closing;
    std::thread script([&] {
      auto peer = server.next_peer();
      if (!peer) return;
      peer->next_text();
      peer->send_text(R"({"type":"welcome","source_id":"s"})");
      peer->send_text(text);
      closing = peer->next(2000ms);
    });
    auto end = attempt(config);
    script.join();
    if (auto* retry = std::get_if<TunnelEnd::Retry>(&end.value); retry && retry->code == "shutdown") {
      ASSERT_TRUE(retry->delay);
      EXPECT_GE(*retry->delay, std::chrono::seconds(2));
      EXPECT_LT(*retry->delay, std::chrono::seconds(5));
      retry->delay.reset();
    }
    EXPECT_EQ(end, expected) << text;
    ASSERT_TRUE(closing) << text;
    EXPECT_EQ(closing->kind, PeerMessage::Kind::closed);
    EXPECT_EQ(closing->code, 0);
  }
}

// A refusal that can no longer be written because the service has just closed the tunnel:
// the close code decides the outcome, not the failed write.
TEST(TunnelConnection, CloseCodeWinsOverAFailedRefusal) {
  FakeTunnelServer server;
  server.set_welcome(std::nullopt);
  auto config = config_for(server.origin(), "http://127.0.0.1:1");
  const std::pair<std::uint16_t, TunnelEnd> cases[] = {
      {4001, TunnelEnd::stop("token_rotated", "rotated")},
      {4009, TunnelEnd::stop("replaced", "rotated")},
  };
  for (const auto& [code, expected] : cases) {
    std::thread script([&, code = code] {
      auto peer = server.next_peer();
      if (!peer) return;
      peer->next_text();
      peer->send_text(R"({"type":"welcome","source_id":"s"})");
      // The close follows the open at once, so that the refusal meets the closed tunnel.
      peer->send_frame({1, OpenHead{"GET", "/v2/refused", {}, std::nullopt}});
      peer->close(code, "rotated");
    });
    EXPECT_EQ(attempt(config), expected) << code;
    script.join();
  }
}

// A raw WebSocket server's side of a connection, for a service that misbehaves on purpose.
// One unmasked message of its own.
std::string ws_frame(unsigned char opcode, const std::string& payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  return out + payload;
}

std::string ws_close(std::uint16_t code, const std::string& reason) {
  return ws_frame(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason);
}

// Accepts the upgrade, reads the hello and sends a welcome; false when the program did not
// ask for an upgrade.
bool raw_welcome(test::Conn& c) {
  auto head = c.read_request();
  if (!head) return false;
  const std::string marker = "Sec-WebSocket-Key: ";
  auto at = head->find(marker);
  if (at == std::string::npos) return false;
  at += marker.size();
  const std::string key = head->substr(at, head->find("\r\n", at) - at);
  c.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          encoding::base64(encoding::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")) + "\r\n\r\n");
  c.read_some();  // the hello
  return c.write(ws_frame(0x1, R"({"type":"welcome","source_id":"s"})"));
}

std::string refused_open(std::uint32_t stream) {
  return ws_frame(0x2, encode_frame({stream, OpenHead{"GET", "/v2/refused", {}, std::nullopt}}));
}

// A service that sends a close with a code right behind an open and then shuts the TCP
// connection: answering the open or the close fails, and the close code still decides.
TEST(TunnelConnection, CloseCodeWinsOverAFailedWrite) {
  const std::pair<std::uint16_t, TunnelEnd> cases[] = {
      {4001, TunnelEnd::stop("token_rotated", "rotated")},
      {4009, TunnelEnd::stop("replaced", "rotated")},
  };
  for (const auto& [code, expected] : cases) {
    test::LoopbackServer server([&, code = code](test::Conn& c) {
      if (!raw_welcome(c)) return;
      c.write(refused_open(1) + ws_close(code, "rotated"));
      c.close();
    });
    EXPECT_EQ(attempt(config_for("http://127.0.0.1:" + std::to_string(server.port()), "http://127.0.0.1:1")),
              expected)
        << code;
  }
}

// This process's socket bound to `port` and connected to `peer_port` (the program's end of a
// connection that the raw server accepted); -1 when there is none.
int own_socket(int port, int peer_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) == 0 && own.sin_family == AF_INET &&
        ntohs(own.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
        ntohs(peer.sin_port) == peer_port) {
      return fd;
    }
  }
  return -1;
}

// The socket's send buffer is full and none of it can leave (the peer's window is shut): a
// write to it has to wait.
bool send_buffer_full(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  int unsent = 0;
  return ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
         info[SK_MEMINFO_WMEM_QUEUED] >= info[SK_MEMINFO_SNDBUF] && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 &&
         unsent > 0;
}

// The socket has taken the peer's reset.
bool hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// Stops the connection's thread until released, so that what the service sends meanwhile
// reaches the program's socket before the program reads any of it.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool released = false;

  void block() {
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [this] { return released; });
  }
  bool wait_holding() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [this] { return holding; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// The service stops reading while the program writes a large answer, so that the program's
// writes are held back; then it sends a refused open and a close (or an error) and resets
// the connection. The program's waiting write fails first, yet what the service sent
// before the reset decides the end, as if it had come first.
TEST(TunnelConnection, WhatTheServiceSentBeforeAResetWinsOverTheWriteItFails) {
  FakeLocalServer local;
  const struct Case {
    std::string name;
    std::string tail;  // sent after the refused open, right before the reset
    TunnelEnd expected;
  } cases[] = {
      {"close 4001", ws_close(4001, "rotated"), TunnelEnd::stop("token_rotated", "rotated")},
      {"close 4009", ws_close(4009, "taken over"), TunnelEnd::stop("replaced", "taken over")},
      {"error", ws_frame(0x1, R"({"type":"error","code":"replaced","message":"taken over"})"),
       TunnelEnd::stop("replaced", "taken over")},
  };
  for (const auto& c : cases) {
    Hold hold;
    AttemptThread thread;
    test::LoopbackServer server([&](test::Conn& conn) {
      struct Release {
        Hold& hold;
        ~Release() { hold.release(); }
      } release{hold};
      if (!raw_welcome(conn)) return;
      // An answer far larger than every buffer on the way; from here on nothing is read.
      conn.write(ws_frame(0x2, encode_frame({1, OpenHead{"GET", "/v1/bytes?n=67108864", {}, std::nullopt}})) +
                 ws_frame(0x2, encode_frame({1, RequestEnd{}})));
      sockaddr_in own{}, peer{};
      socklen_t own_len = sizeof own, peer_len = sizeof peer;
      ::getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&own), &own_len);
      ::getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len);
      const int program = own_socket(ntohs(peer.sin_port), ntohs(own.sin_port));
      ASSERT_GE(program, 0);
      // A small send buffer on the program's side (the system's own would grow to megabytes
      // and can stop taking data before it is full when memory is short), so that it is
      // plainly full once the service takes no more: the program's write then waits.
      const int small = 16384;
      ASSERT_EQ(::setsockopt(program, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
      ASSERT_TRUE(test::eventually([&] { return send_buffer_full(program); }));
      ASSERT_TRUE(thread.post([&hold] { hold.block(); }));
      ASSERT_TRUE(hold.wait_holding());
      ASSERT_TRUE(conn.write(refused_open(3) + c.tail));
      int unacked = 0;
      ASSERT_TRUE(test::eventually([&] { return ::ioctl(conn.fd(), SIOCOUTQ, &unacked) == 0 && unacked == 0; }));
      // Reset: the connection is dropped with what this side has not read.
      sockaddr none{};
      none.sa_family = AF_UNSPEC;
      ASSERT_EQ(::connect(conn.fd(), &none, sizeof none), 0);
      ASSERT_TRUE(test::eventually([&] { return hung_up(program); }));
    });
    auto timings = quick_timings();
    timings.close_wait = 10s;  // only a bound: the reader reports at once
    EXPECT_EQ(attempt(config_for("http://127.0.0.1:" + std::to_string(server.port()), local.url()), timings,
                      nullptr, &thread),
              c.expected)
        << c.name;
  }
}

// The welcome's limit stays for the rest of the run: the next hello announces it.
TEST(TunnelRun, WelcomeLimitCarriesToTheNextAttempt) {
  FakeTunnelServer server;
  server.set_welcome(R"({"type":"welcome","source_id":"s","max_concurrency":100})");
  TunnelOptions options;
  options.connection = quick_timings();
  options.backoff = {1ms, 1ms, 1ms, 1ms, 1ms};
  TestRun run(config_for(server.origin(), "http://127.0.0.1:1", 3), options);
  auto first = server.next_peer();
  ASSERT_TRUE(first);
  EXPECT_NE(first->next_text()->find(R"("max_concurrency":3)"), std::string::npos);
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.state == TunnelState::online; }));
  EXPECT_EQ(run.status().max_concurrency, 64u);
  first->drop();
  auto second = server.next_peer();
  ASSERT_TRUE(second);
  EXPECT_NE(second->next_text()->find(R"("max_concurrency":64)"), std::string::npos);
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
