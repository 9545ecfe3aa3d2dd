// Opening the tunnel's stream directly and through in-test SOCKS5 and HTTP CONNECT proxies
// on 127.0.0.1, including every way the proxy can fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "connect_util.hpp"
#include "platform/encoding.hpp"
#include "support/eventually.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using namespace testing;
using test::Conn;
using test::LoopbackServer;

// --- An in-test SOCKS5 proxy ----------------------------------------------------------
// It plays the whole exchange by a script, records what the client sent, and after a
// successful CONNECT echoes the bytes back itself (it is its own target).

struct SocksScript {
  int method = -1;               // the method to choose; -1: the first one offered
  std::uint8_t auth_status = 0;  // answer to the user name and password
  std::uint8_t reply = 0;        // REP of the CONNECT answer
  std::uint8_t bound_type = 1;   // ATYP of the bound address in the answer
  bool close_after_greeting = false;
  bool silent = false;
};

struct SocksSeen {
  std::vector<std::uint8_t> methods;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::uint8_t address_type = 0;
  std::string address;
  std::uint16_t port = 0;
};

class FakeSocks5 {
 public:
  explicit FakeSocks5(SocksScript script) : script_(script), server_([this](Conn& c) { serve(c); }) {}

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
  SocksSeen seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  int connections() const { return connections_; }

 private:
  void serve(Conn& c) {
    ++connections_;
    int fd = c.fd();
    if (script_.silent) {
      while (!c.read_some().empty()) {
      }
      return;
    }
    std::string head = read_exact(fd, 2);
    if (head.size() < 2) return;
    std::string methods = read_exact(fd, static_cast<unsigned char>(head[1]));
    {
      std::lock_guard l(mu_);
      seen_.methods.assign(methods.begin(), methods.end());
    }
    if (script_.close_after_greeting) return;
    int method =
        script_.method >= 0 ? script_.method : (methods.empty() ? 0xFF : static_cast<unsigned char>(methods[0]));
    c.write(std::string{'\x05', static_cast<char>(method)});
    if (method == 0xFF) return;
    if (method == 0x02) {
      std::string v = read_exact(fd, 2);
      if (v.size() < 2) return;
      std::string user = read_exact(fd, static_cast<unsigned char>(v[1]));
      std::string plen = read_exact(fd, 1);
      if (plen.empty()) return;
      std::string password = read_exact(fd, static_cast<unsigned char>(plen[0]));
      {
        std::lock_guard l(mu_);
        seen_.user = user;
        seen_.password = password;
      }
      c.write(std::string{'\x01', static_cast<char>(script_.auth_status)});
      if (script_.auth_status != 0) return;
    }
    std::string request = read_exact(fd, 4);
    if (request.size() < 4) return;
    std::uint8_t type = static_cast<unsigned char>(request[3]);
    std::string address;
    if (type == 1 || type == 4) {
      std::string raw = read_exact(fd, type == 1 ? 4 : 16);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(type == 1 ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
      address = text;
    } else if (type == 3) {
      std::string length = read_exact(fd, 1);
      if (length.empty()) return;
      address = read_exact(fd, static_cast<unsigned char>(length[0]));
    }
    std::string port = read_exact(fd, 2);
    if (port.size() < 2) return;
    {
      std::lock_guard l(mu_);
      seen_.address_type = type;
      seen_.address = address;
      seen_.port =
          static_cast<std::uint16_t>((static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]));
    }
    std::string reply{'\x05', static_cast<char>(script_.reply), '\x00', static_cast<char>(script_.bound_type)};
    if (script_.bound_type == 1) reply += std::string(4, '\0');
    if (script_.bound_type == 4) reply += std::string(16, '\0');
    if (script_.bound_type == 3) reply += std::string("\x09localhost");
    reply += std::string("\x04\x38", 2);
    c.write(reply);
    if (script_.reply != 0) return;
    echo(c);
  }

  SocksScript script_;
  std::mutex mu_;
  SocksSeen seen_;
  std::atomic<int> connections_{0};
  LoopbackServer server_;  // last: its threads stop before the members above go
};

// --- An in-test HTTP CONNECT proxy ----------------------------------------------------

struct ConnectScript {
  std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool close_without_answer = false;
  bool close_after_answer = false;
  bool silent = false;
};

class FakeConnectProxy {
 public:
  explicit FakeConnectProxy(ConnectScript script)
      : script_(std::move(script)), server_([this](Conn& c) { serve(c); }) {}

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
  std::vector<std::string> heads() const { return server_.requests(); }
  bool saw_close() const { return saw_close_; }

 private:
  void serve(Conn& c) {
    auto head = c.read_request();
    if (!head) return;
    server_.record(*head);
    if (script_.close_without_answer) return;
    if (script_.silent) {
      while (!c.read_some().empty()) {
      }
      saw_close_ = true;
      return;
    }
    c.write(script_.answer);
    if (!script_.close_after_answer) echo(c);
  }

  ConnectScript script_;
  std::atomic<bool> saw_close_{false};
  LoopbackServer server_;
};

ProxyConfig proxy_at(ProxyKind kind, std::uint16_t port, std::optional<std::string> user = std::nullopt,
                     std::optional<std::string> password = std::nullopt) {
  return ProxyConfig{kind, "127.0.0.1", port, std::move(user), std::move(password)};
}

// A resolver that knows a fixed table of names (and nothing else).
Task<ResolveResult> lookup(std::map<std::string, std::vector<std::string>> table, std::string host,
                           std::uint16_t port) {
  auto it = table.find(host);
  if (it == table.end()) co_return std::unexpected("Host not found (authoritative)");
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : it->second) endpoints.emplace_back(asio::ip::make_address(a), port);
  co_return endpoints;
}

Resolver table_resolver(std::map<std::string, std::vector<std::string>> table) {
  return [table](std::string host, std::uint16_t port) { return lookup(table, std::move(host), port); };
}

// A resolver that never answers.
Task<ResolveResult> hang(std::string, std::uint16_t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::vector<tcp::endpoint>{};
}

// --- Direct ---------------------------------------------------------------------------

TEST(OpenStream, DirectConnects) {
  LoopbackServer target(echo);
  auto talk = run_task(open_and_talk("127.0.0.1", static_cast<std::uint16_t>(target.port()), std::nullopt));
  ASSERT_TRUE(talk.connected) << talk.error.text;
  EXPECT_EQ(talk.heard, "ping");
  EXPECT_TRUE(talk.no_delay);
}

TEST(OpenStream, DirectByNameTriesAddressesInTurn) {
  LoopbackServer target(echo);
  // The first address refuses (the server listens on 127.0.0.1 only); the second is it.
  ConnectOptions options;
  options.resolve = table_resolver({{"tunnel.test", {"127.0.0.3", "127.0.0.1"}}});
  auto talk = run_task(open_and_talk("tunnel.test", static_cast<std::uint16_t>(target.port()), std::nullopt, options));
  ASSERT_TRUE(talk.connected) << talk.error.text;
  EXPECT_EQ(talk.heard, "ping");
}

TEST(OpenStream, DirectFailures) {
  auto port = static_cast<std::uint16_t>(unused_port());
  auto refused = run_task(open_and_talk("127.0.0.1", port, std::nullopt));
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.error, (ConnectError{ConnectError::Kind::failed, "Connection refused"}));

  ConnectOptions options;
  options.resolve = table_resolver({{"empty.test", {}}});
  auto none = run_task(open_and_talk("empty.test", port, std::nullopt, options));
  EXPECT_EQ(none.error.text, "could not resolve to any address");
  auto unknown = run_task(open_and_talk("unknown.test", port, std::nullopt, options));
  EXPECT_EQ(unknown.error.text, "Host not found (authoritative)");
}

TEST(OpenStream, SystemResolverKnowsLiteralsAndLocalhost) {
  LoopbackServer target(echo);
  auto talk = run_task(open_and_talk("localhost", static_cast<std::uint16_t>(target.port()), std::nullopt));
  ASSERT_TRUE(talk.connected) << talk.error.text;
  EXPECT_EQ(talk.heard, "ping");
}

TEST(OpenStream, ResolverThatHangsHitsTheLimit) {
  ConnectOptions options;
  options.limit = 200ms;
  options.resolve = hang;
  auto start = std::chrono::steady_clock::now();
  auto talk = run_task(open_and_talk("tunnel.test", 443, std::nullopt, options));
  EXPECT_FALSE(talk.connected);
  EXPECT_EQ(talk.error, (ConnectError{ConnectError::Kind::timed_out, "connect timed out"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// --- SOCKS5 ---------------------------------------------------------------------------

TEST(OpenStream, Socks5hSendsTheNameWithoutAuthentication) {
  FakeSocks5 proxy({});
  auto talk = run_task(open_and_talk("tunnel.example.com", 443, proxy_at(ProxyKind::socks5h, proxy.port())));
  ASSERT_TRUE(talk.connected) << talk.error.text;
  EXPECT_EQ(talk.heard, "ping");
  auto seen = proxy.seen();
  EXPECT_EQ(seen.methods, std::vector<std::uint8_t>{0x00});
  EXPECT_FALSE(seen.user);
  EXPECT_EQ(seen.address_type, 3);
  EXPECT_EQ(seen.address, "tunnel.example.com");
  EXPECT_EQ(seen.port, 443);
}

TEST(OpenStream, Socks5hSendsIpLiteralsAsAddresses) {
  FakeSocks5 proxy({});
  auto v6 = run_task(open_and_talk("::1", 8443, proxy_at(ProxyKind::socks5h, proxy.port())));
  ASSERT_TRUE(v6.connected) << v6.error.text;
  EXPECT_EQ(proxy.seen().address_type, 4);
  EXPECT_EQ(proxy.seen().address, "::1");
  EXPECT_EQ(proxy.seen().port, 8443);
  auto v4 = run_task(open_and_talk("10.1.2.3", 80, proxy_at(ProxyKind::socks5h, proxy.port())));
  ASSERT_TRUE(v4.connected) << v4.error.text;
  EXPECT_EQ(proxy.seen().address_type, 1);
  EXPECT_EQ(proxy.seen().address, "10.1.2.3");
}

TEST(OpenStream, Socks5ResolvesHereAndSendsTheFirstAddress) {
  FakeSocks5 proxy({});
  ConnectOptions options;
  options.resolve = table_resolver({{"tunnel.test", {"192.0.2.7", "192.0.2.8"}}, {"127.0.0.1", {"127.0.0.1"}}});
  auto talk = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5, proxy.port()), options));
  ASSERT_TRUE(talk.connected) << talk.error.text;
  EXPECT_EQ(talk.heard, "ping");
  EXPECT_EQ(proxy.seen().address_type, 1);
  EXPECT_EQ(proxy.seen().address, "192.0.2.7");
  EXPECT_EQ(proxy.seen().port, 443);
}

TEST(OpenStream, Socks5hReachesNamesThisMachineCannotResolve) {
  FakeSocks5 proxy({});
  ConnectOptions options;
  options.resolve = table_resolver({{"127.0.0.1", {"127.0.0.1"}}});  // knows only the proxy
  auto by_proxy = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5h, proxy.port()), options));
  EXPECT_TRUE(by_proxy.connected) << by_proxy.error.text;
  auto here = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5, proxy.port()), options));
  EXPECT_FALSE(here.connected);
  EXPECT_EQ(here.error.text, "Host not found (authoritative)");

  options.resolve = table_resolver({{"127.0.0.1", {"127.0.0.1"}}, {"tunnel.test", {}}});
  auto empty = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5, proxy.port()), options));
  EXPECT_EQ(empty.error.text, "no address for the server");
  EXPECT_EQ(proxy.connections(), 1);  // neither failure reached the proxy
}

TEST(OpenStream, Socks5WithUserAndPassword) {
  FakeSocks5 proxy({});
  auto talk =
      run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5h, proxy.port(), "alice", "s3cret")));
  ASSERT_TRUE(talk.connected) << talk.error.text;
  auto seen = proxy.seen();
  EXPECT_EQ(seen.methods, std::vector<std::uint8_t>{0x02});
  EXPECT_EQ(seen.user, "alice");
  EXPECT_EQ(seen.password, "s3cret");
  std::string longest(255, 'u');
  auto edge = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5h, proxy.port(), longest, longest)));
  EXPECT_TRUE(edge.connected) << edge.error.text;
  EXPECT_EQ(proxy.seen().user, longest);
}

TEST(OpenStream, Socks5CredentialsMustFitTheMethod) {
  FakeSocks5 proxy({});
  auto port = proxy.port();
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    const char* text;
  } cases[] = {
      {"", "pw", "proxy: the user name must be 1 to 255 bytes"},
      {std::string(256, 'u'), "pw", "proxy: the user name must be 1 to 255 bytes"},
      {"alice", std::nullopt, "proxy: the password must be 1 to 255 bytes"},
      {"alice", "", "proxy: the password must be 1 to 255 bytes"},
      {"alice", std::string(256, 'p'), "proxy: the password must be 1 to 255 bytes"},
  };
  for (const auto& c : cases) {
    for (auto kind : {ProxyKind::socks5, ProxyKind::socks5h}) {
      auto talk = run_task(open_and_talk("127.0.0.1", 443, proxy_at(kind, port, c.user, c.password)));
      EXPECT_FALSE(talk.connected);
      EXPECT_EQ(talk.error.text, c.text);
    }
  }
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(OpenStream, Socks5Failures) {
  struct Case {
    SocksScript script;
    std::optional<std::string> user;
    const char* text;
  } cases[] = {
      {{.method = 0xFF}, std::nullopt, "proxy: no acceptable authentication method"},
      {{.method = 0x00}, "alice", "proxy: the proxy chose authentication method 0, which was not offered"},
      {{.auth_status = 1}, "alice", "proxy: user name and password refused"},
      {{.reply = 5}, std::nullopt, "proxy: connect failed: connection refused"},
      {{.reply = 2}, std::nullopt, "proxy: connect failed: connection not allowed by ruleset"},
      {{.reply = 4}, "alice", "proxy: connect failed: host unreachable"},
      {{.reply = 0x42}, std::nullopt, "proxy: connect failed: unknown failure"},
      {{.bound_type = 7}, std::nullopt, "proxy: unknown address type 7 in the answer"},
      {{.close_after_greeting = true}, std::nullopt, "proxy: the proxy closed the connection"},
  };
  for (auto& c : cases) {
    FakeSocks5 proxy(c.script);
    auto password = c.user ? std::optional<std::string>("pw") : std::nullopt;
    auto talk =
        run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5h, proxy.port(), c.user, password)));
    EXPECT_FALSE(talk.connected);
    EXPECT_EQ(talk.error, (ConnectError{ConnectError::Kind::failed, c.text}));
  }
}

TEST(OpenStream, Socks5BoundAddressIsReadWhole) {
  for (std::uint8_t type : {1, 3, 4}) {
    FakeSocks5 proxy({.bound_type = type});
    auto talk = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5h, proxy.port())));
    ASSERT_TRUE(talk.connected) << talk.error.text;
    EXPECT_EQ(talk.heard, "ping") << int{type};
  }
}

TEST(OpenStream, Socks5ProxyUnreachable) {
  auto talk = run_task(
      open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5h, static_cast<std::uint16_t>(unused_port()))));
  EXPECT_EQ(talk.error, (ConnectError{ConnectError::Kind::failed, "proxy: Connection refused"}));
  ConnectOptions options;
  options.resolve = table_resolver({});
  auto unknown =
      run_task(open_and_talk("127.0.0.2", 443, ProxyConfig{ProxyKind::socks5h, "proxy.test", 1080, {}, {}}, options));
  EXPECT_EQ(unknown.error.text, "proxy: Host not found (authoritative)");
}

TEST(OpenStream, SilentSocksProxyHitsTheLimit) {
  FakeSocks5 proxy({.silent = true});
  ConnectOptions options;
  options.limit = 300ms;
  auto talk = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::socks5h, proxy.port()), options));
  EXPECT_EQ(talk.error, (ConnectError{ConnectError::Kind::timed_out, "connect timed out"}));
}

// --- HTTP CONNECT ---------------------------------------------------------------------

TEST(OpenStream, HttpConnectRequest) {
  FakeConnectProxy proxy({});
  auto talk = run_task(open_and_talk("tunnel.example.com", 443, proxy_at(ProxyKind::http, proxy.port())));
  ASSERT_TRUE(talk.connected) << talk.error.text;
  EXPECT_EQ(talk.heard, "ping");
  EXPECT_TRUE(talk.no_delay);
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0], "CONNECT tunnel.example.com:443 HTTP/1.1\r\nHost: tunnel.example.com:443\r\n\r\n");
}

TEST(OpenStream, HttpConnectAuthorityAndCredentials) {
  FakeConnectProxy proxy({});
  struct Case {
    std::string host;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string head;
  } cases[] = {
      {"::1", std::nullopt, std::nullopt, "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n"},
      {"10.0.0.1", "alice", "s3cret",
       "CONNECT 10.0.0.1:8443 HTTP/1.1\r\nHost: 10.0.0.1:8443\r\nProxy-Authorization: Basic " +
           encoding::base64("alice:s3cret") + "\r\n\r\n"},
      {"h", "bob", std::nullopt,
       "CONNECT h:8443 HTTP/1.1\r\nHost: h:8443\r\nProxy-Authorization: Basic Ym9iOg==\r\n\r\n"},
      {"h", std::nullopt, "pw", "CONNECT h:8443 HTTP/1.1\r\nHost: h:8443\r\n\r\n"},
      {"h", "a b@c", "p:q",
       "CONNECT h:8443 HTTP/1.1\r\nHost: h:8443\r\nProxy-Authorization: Basic YSBiQGM6cDpx\r\n\r\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto talk = run_task(open_and_talk(c.host, 8443, proxy_at(ProxyKind::http, proxy.port(), c.user, c.password)));
    ASSERT_TRUE(talk.connected) << talk.error.text;
    ASSERT_EQ(proxy.heads().size(), i + 1);
    EXPECT_EQ(proxy.heads()[i], c.head);
  }
}

TEST(OpenStream, HttpConnectAnswers) {
  std::string long_ok = "HTTP/1.1 200 OK\r\nX-Pad: ";
  long_ok += std::string(16'385 - long_ok.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(long_ok.size(), 16'385u);
  std::string too_long = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(16'385 - 24, 'p');
  ASSERT_EQ(too_long.size(), 16'385u);

  struct Case {
    std::string answer;
    std::optional<std::string> error;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n", std::nullopt},
      {"HTTP/1.0 200\r\n\r\n", std::nullopt},
      {"HTTP/1.1 +200 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1  \t200   OK\r\n\r\n", std::nullopt},
      {long_ok, std::nullopt},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "proxy refused CONNECT (407)"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "proxy refused CONNECT (403)"},
      {"HELLO\r\n\r\n", "proxy refused CONNECT (0)"},
      {"HTTP/1.1 2OO OK\r\n\r\n", "proxy refused CONNECT (0)"},
      {"HTTP/1.1 70000 OK\r\n\r\n", "proxy refused CONNECT (0)"},
      {"\r\n\r\n", "proxy refused CONNECT (0)"},
      {too_long, "proxy answer too long"},
      {"HTTP/1.1 200 OK\r\n", "proxy closed the connection"},
  };
  for (const auto& c : cases) {
    ConnectScript script;
    script.answer = c.answer;
    // A proxy that answered only part of its head would keep waiting: this one closes.
    script.close_after_answer = c.error == "proxy closed the connection";
    FakeConnectProxy proxy(script);
    auto talk = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::http, proxy.port())));
    if (c.error) {
      EXPECT_FALSE(talk.connected) << c.answer.substr(0, 40);
      EXPECT_EQ(talk.error, (ConnectError{ConnectError::Kind::failed, *c.error})) << c.answer.substr(0, 40);
    } else {
      ASSERT_TRUE(talk.connected) << talk.error.text;
      EXPECT_EQ(talk.heard, "ping");
    }
  }
}

TEST(OpenStream, BytesAfterTheAnswerHeadStayInTheStream) {
  ConnectScript script;
  script.answer =
      "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01"
      "early";
  FakeConnectProxy proxy(script);
  auto talk = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::http, proxy.port()), {}, "", 8));
  ASSERT_TRUE(talk.connected) << talk.error.text;
  EXPECT_EQ(talk.heard,
            "\x16\x03\x01"
            "early");
}

TEST(OpenStream, ProxyClosesWithoutAnswer) {
  FakeConnectProxy proxy({.close_without_answer = true});
  auto talk = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::http, proxy.port())));
  EXPECT_EQ(talk.error, (ConnectError{ConnectError::Kind::failed, "proxy closed the connection"}));
}

TEST(OpenStream, HttpProxyUnreachable) {
  auto talk =
      run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::http, static_cast<std::uint16_t>(unused_port()))));
  EXPECT_EQ(talk.error, (ConnectError{ConnectError::Kind::failed, "Connection refused"}));
}

TEST(OpenStream, SilentHttpProxyHitsTheLimitAndIsClosed) {
  FakeConnectProxy proxy({.silent = true});
  ConnectOptions options;
  options.limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto talk = run_task(open_and_talk("tunnel.test", 443, proxy_at(ProxyKind::http, proxy.port()), options));
  EXPECT_EQ(talk.error, (ConnectError{ConnectError::Kind::timed_out, "connect timed out"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The abandoned connection was closed.
  EXPECT_TRUE(test::eventually([&] { return proxy.saw_close(); }));
}

// The caller gives up (its wait is cancelled) before the proxy answers.
Task<std::string> cancelled_connect(std::uint16_t proxy_port) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal signal;
  asio::steady_timer timer(ex, 100ms);
  timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  auto attempt = [](std::uint16_t port) -> Task<std::string> {
    ConnectOptions options;
    options.limit = 20s;
    auto stream = co_await open_stream("tunnel.test", 443, proxy_at(ProxyKind::http, port), options);
    co_return stream ? std::string("connected") : stream.error().text;
  };
  co_return co_await asio::co_spawn(ex, attempt(proxy_port),
                                    asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
}

TEST(OpenStream, CancelledWaitAbandonsTheWork) {
  FakeConnectProxy proxy({.silent = true});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_task(cancelled_connect(proxy.port())), "connect cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(test::eventually([&] { return proxy.saw_close(); }));
}

TEST(OpenStream, ConnectAnswerStatus) {
  std::pair<std::string, int> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.0 200\r\n\r\n", 200},
      {"HTTP/1.1 +407 X\r\n\r\n", 407},
      {"HTTP/1.1 0200 X\r\n\r\n", 200},
      {"HTTP/1.1\t201\r\n\r\n", 201},
      {"HTTP/1.1\xC2\xA0"
       "202 X\r\n\r\n",
       202},
      {"HELLO\r\n\r\n", 0},
      {"", 0},
      {"HTTP/1.1 + 200\r\n\r\n", 0},
      {"HTTP/1.1 -1\r\n\r\n", 0},
      {"HTTP/1.1 65535\r\n\r\n", 65535},
      {"HTTP/1.1 65536\r\n\r\n", 0},
      {"HTTP/1.1\n200 OK\r\n\r\n", 0},
      {"HTTP/1.1 2\xFF\r\n\r\n", 0},
  };
  for (const auto& [head, status] : cases) EXPECT_EQ(connect_answer_status(head), status) << head;
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
