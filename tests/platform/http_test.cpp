#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <future>
#include <numeric>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http.hpp"
#include "support/child.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

using namespace tolvara;
using namespace std::chrono_literals;
using test::Conn;
using test::http_answer;
using test::LoopbackServer;

namespace {

http::Client client(http::ClientOptions opt = {}) {
  opt.proxy = http::ProxySettings::none();
  return http::Client(std::move(opt));
}

// A server that reads one request, records it and answers with the given bytes.
LoopbackServer answering(std::string answer) {
  return LoopbackServer([answer](Conn& c) {
    if (auto req = c.read_request()) c.write(answer);
  });
}

void expect_no_address(const http::Error& e, int port) {
  EXPECT_EQ(e.message.find("127.0.0.1"), std::string::npos) << e.message;
  EXPECT_EQ(e.message.find(std::to_string(port)), std::string::npos) << e.message;
}

const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x23\x4e\x1e\x6b\x02\xff\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50\x28\xcf\x2f\xca\x49\x51\xc8"
    "\x18\x15\xa0\x54\x00\x00\x0a\x5c\xf0\xea\x54\x01\x00\x00",
    42);

}  // namespace

TEST(Http, SendsTheUserAgentAndDecodesGzip) {
  std::string seen;
  LoopbackServer server([&](Conn& c) {
    seen = c.read_request().value_or("");
    c.write(http_answer(200, kGzipBody, "Content-Encoding: gzip\r\n"));
  });
  auto r = client().send_blocking({.url = server.url("/api/v1/x")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  std::string want;
  for (int i = 0; i < 20; ++i) want += "hello gzip world ";
  EXPECT_EQ(r->body, want);
  EXPECT_NE(seen.find("User-Agent: TOLVARA Connect/1.3.9 (linux-x64)\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Accept-Encoding: gzip"), std::string::npos) << seen;
}

TEST(Http, RedirectIsReturnedNotFollowed) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](Conn& c) {
    if (c.read_request()) {
      ++requests;
      c.write(http_answer(302, "", "Location: /elsewhere\r\n"));
    }
  });
  auto r = client().send_blocking({.url = server.url("/start"), .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/elsewhere");
  EXPECT_EQ(requests.load(), 1);
}

TEST(Http, WholeRequestLimitHoldsWhileDataStillFlows) {
  LoopbackServer server([](Conn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 100 && c.write("x"); ++i) std::this_thread::sleep_for(20ms);
  });
  http::ClientOptions opt;
  opt.timeout = 300ms;
  auto r = client(opt).send_blocking({.url = server.url()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::timeout);
  expect_no_address(r.error(), server.port());
}

TEST(Http, ConnectLimit) {
  // A listener whose queue is full and never accepts: the handshake never completes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  http::ClientOptions opt;
  opt.connect_timeout = 300ms;
  opt.timeout = 5s;
  int port = ntohs(addr.sin_port);
  auto r = client(opt).send_blocking({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  for (int f : fillers) ::close(f);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::connect_timeout) << r.error().message;
  expect_no_address(r.error(), port);
}

TEST(Http, RefusedConnectionNamesNoAddress) {
  int port;
  {
    LoopbackServer gone([](Conn&) {});
    port = gone.port();
  }
  auto r = client().send_blocking({.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/keys?secret=1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::connect);
  EXPECT_EQ(r.error().message.rfind("error sending request", 0), 0u) << r.error().message;
  expect_no_address(r.error(), port);
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
}

TEST(Http, PlainHttpOnlyToALoopbackLiteral) {
  for (const char* url : {"http://example.com/", "http://localhost:1/", "ftp://127.0.0.1/", "not a url"}) {
    auto r = client().send_blocking({.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, http::ErrorKind::refused) << url;
  }
  EXPECT_TRUE(http::is_loopback_literal("127.0.0.1"));
  EXPECT_TRUE(http::is_loopback_literal("127.9.9.9"));
  EXPECT_TRUE(http::is_loopback_literal("[::1]"));
  EXPECT_FALSE(http::is_loopback_literal("128.0.0.1"));
  EXPECT_FALSE(http::is_loopback_literal("localhost"));
}

TEST(Http, AnswerSizeIsCapped) {
  auto server = answering(http_answer(200, std::string(5000, 'a')));
  auto r = client().send_blocking({.url = server.url(), .max_body = 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::too_large);
}

TEST(Http, ProxyVariablesIncludingUpperCase) {
  std::string seen;
  LoopbackServer proxy([&](Conn& c) {
    seen = c.read_request().value_or("");
    c.write(http_answer(200, "via proxy"));
  });
  test::ScopedEnv a("http_proxy", std::nullopt), b("all_proxy", std::nullopt), c("ALL_PROXY", std::nullopt);
  test::ScopedEnv d("no_proxy", std::nullopt), e("NO_PROXY", std::nullopt);
  test::ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  http::ClientOptions opt;
  opt.proxy = http::ProxySettings::from_environment();
  opt.plain_http_anywhere = true;  // as a client of a server on the local network would be
  auto r = http::Client(opt).send_blocking({.url = "http://models.lan.test:9/path?q=1"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(seen.rfind("GET http://models.lan.test:9/path?q=1 HTTP/1.1\r\n", 0), 0u) << seen;
}

TEST(Http, AServerOnThisComputerIsNeverReachedThroughAProxy) {
  std::atomic<int> proxied{0};
  LoopbackServer proxy([&](Conn& c) {
    if (c.read_request()) ++proxied;
    c.write(http_answer(200, "proxy"));
  });
  auto direct = answering(http_answer(200, "direct"));
  http::ClientOptions opt;
  opt.proxy.http = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto r = http::Client(opt).send_blocking({.url = direct.url(), .headers = {{"Authorization", "Bearer local"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(proxied.load(), 0);
}

TEST(Http, HttpsGoesThroughConnectAndAProxyRefusalIsAProxyError) {
  std::string seen;
  LoopbackServer proxy([&](Conn& c) {
    seen = c.read_request().value_or("");
    c.write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  test::ScopedEnv a("https_proxy", std::nullopt), b("all_proxy", std::nullopt), c2("ALL_PROXY", std::nullopt);
  test::ScopedEnv d("no_proxy", std::nullopt), e("NO_PROXY", std::nullopt);
  test::ScopedEnv upper("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto r = http::Client({}).send_blocking({.url = "https://service.test/api/v1/keys"});
  ASSERT_FALSE(r);
  EXPECT_EQ(seen.rfind("CONNECT service.test:443 HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_EQ(r.error().kind, http::ErrorKind::proxy) << r.error().message;
  EXPECT_EQ(r.error().message.find("service.test"), std::string::npos) << r.error().message;
}

TEST(Http, NoProxyListGoesDirect) {
  auto direct = answering(http_answer(200, "direct"));
  auto proxy = answering(http_answer(200, "proxy"));
  http::ClientOptions opt;
  opt.proxy.http = "http://127.0.0.1:" + std::to_string(proxy.port());
  opt.proxy.no_proxy = "127.0.0.1";
  auto r = http::Client(opt).send_blocking({.url = direct.url()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");
}

TEST(Http, AsyncSendAndBodyWithMethod) {
  std::string seen;
  LoopbackServer server([&](Conn& c) {
    seen = c.read_request().value_or("");
    c.write(http_answer(201, R"({"data":1})", "Content-Type: application/json\r\n"));
  });
  runtime::TaskRunner runner(2);
  auto c = client();
  auto f = asio::co_spawn(runner.executor(),
                          c.send({.method = "PATCH",
                                  .url = server.url("/a"),
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = R"({"x":1})"}),
                          asio::use_future);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(seen.rfind("PATCH /a HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(seen.find("\r\n\r\n{\"x\":1}"), std::string::npos);
}

TEST(Http, CancellingTheAwaitStopsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<void> arrived, closed;
  LoopbackServer server([&](Conn& c) {
    if (!c.read_request()) return;
    arrived.set_value();
    c.read_some();  // blocks until the client goes away
    closed.set_value();
  });
  runtime::TaskRunner runner(2);
  http::ClientOptions opt;
  opt.timeout = 600s;  // only the cancelling may end it
  auto c = client(opt);
  auto at_server = arrived.get_future();
  auto f = asio::co_spawn(
      runner.executor(),
      [&]() -> Task<bool> {
        // The other side of the race ends once the request is at the server.
        auto request_arrived = [&]() -> Task<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (at_server.wait_for(0s) != std::future_status::ready) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
          }
        };
        http::Request req{.url = server.url()};
        auto which = co_await (c.send(std::move(req)) || request_arrived());
        co_return which.index() == 1;
      },
      asio::use_future);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(closed.get_future().wait_for(60s), std::future_status::ready);
}

TEST(Http, StreamingHandsOverPieces) {
  LoopbackServer server([](Conn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.write("5\r\nhello\r\n");
    std::this_thread::sleep_for(20ms);
    c.write("6\r\n world\r\n0\r\n\r\n");
  });
  std::string got;
  auto r = client().send_blocking({.url = server.url(), .on_body = [&](std::string_view piece) {
                                     got += piece;
                                     return true;
                                   }});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(r->body.empty());
}

TEST(Http, ABodilessRequestOfAMethodThatCarriesOneSaysItsLengthIsZero) {
  // Servers and proxies may answer 411 to a POST without a length.
  struct Case {
    std::string method;
    std::optional<std::string> body;
    bool has_zero_length;
  } cases[] = {
      {"POST", std::nullopt, true}, {"PUT", std::nullopt, true},  {"PATCH", std::nullopt, true},
      {"POST", "", true},           {"GET", std::nullopt, false}, {"DELETE", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::string seen;
    LoopbackServer server([&](Conn& conn) {
      seen = conn.read_request().value_or("");
      conn.write(http_answer(204, ""));
    });
    auto r = client().send_blocking({.method = c.method, .url = server.url("/v1/keys/1/reveal"), .body = c.body});
    ASSERT_TRUE(r) << c.method << ": " << r.error().message;
    EXPECT_EQ(seen.rfind(c.method + " /v1/keys/1/reveal HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_EQ(seen.find("Content-Length: 0\r\n") != std::string::npos, c.has_zero_length) << seen;
    EXPECT_EQ(seen.find("Content-Type"), std::string::npos) << seen;  // none was given
    EXPECT_TRUE(seen.ends_with("\r\n\r\n")) << seen;
  }
}

TEST(Http, AChangingRequestIsNeverSentTwiceWhenAKeptConnectionDies) {
  // The server answers reads and keeps the connection; it takes every other request in
  // and closes the connection without an answer, as a server that crashed or timed the
  // connection out would. The client cannot tell whether the request was carried out, so
  // it may not send it again on its own: the caller hears of the failure.
  LoopbackServer server([&server](Conn& c) {
    while (auto req = c.read_request()) {
      server.record(*req);
      if (!req->starts_with("GET ")) return;
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  runtime::TaskRunner runner(2);
  auto c = client();
  auto call = [&](std::string method) {
    std::optional<std::string> body;
    if (method != "GET") body = "{}";
    return asio::co_spawn(runner.executor(), c.send({.method = method, .url = server.url("/v1/x"), .body = body}),
                          asio::use_future)
        .get();
  };
  for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    auto warm = call("GET");  // leaves a kept-alive connection behind
    ASSERT_TRUE(warm) << warm.error().message;
    auto r = call(method);
    EXPECT_FALSE(r) << method;
    auto seen = server.requests();
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [&](const std::string& s) { return s.starts_with(method + " "); }), 1)
        << method;
  }
}

// Once the program's end has begun no request goes out, by either way of sending; the
// server never hears of it.
TEST(Http, NoRequestGoesOutOnceTheEndHasBegun) {
  std::mutex mu;
  std::vector<std::string> heard;
  LoopbackServer server([&](Conn& c) {
    if (auto head = c.read_request()) {
      std::lock_guard lock(mu);
      heard.push_back(*head);
      c.write(http_answer(200, "{}"));
    }
  });
  ASSERT_TRUE(client().send_blocking({.url = server.url("/before")}));
  runtime::begin_end();
  auto blocking = client().send_blocking({.method = "POST", .url = server.url("/after"), .body = "{}"});
  runtime::TaskRunner runner(1);
  auto http_client = client();
  auto awaited = asio::co_spawn(runner.executor(), http_client.send({.url = server.url("/after")}), asio::use_future).get();
  for (const auto& r : {blocking, awaited}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
    EXPECT_EQ(r.error().message, "the program is ending");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].find("/before"), std::string::npos);
}

// An answer that arrived while the process was stopped (SIGSTOP, a debugger) for longer than
// the request's limit is taken when it goes on: the limit counts the time the process ran.
// The request is made by a process of its own, which the server stops as the request
// arrives and lets go on once three limits have passed.
TEST(Http, AnAnswerThatArrivedWhileTheProcessWasStoppedIsTaken) {
  // Long beside the server's steps on a loaded machine, and shorter than the most that the
  // request loop counts of one long wait, so that the answer must be read before the limit
  // is looked at.
  constexpr auto kLimit = 1500ms;
  std::atomic<pid_t> child{0};
  std::atomic<bool> was_stopped{false};
  LoopbackServer server([&](Conn& c) {
    if (!c.read_request()) return;
    while (child.load() == 0) std::this_thread::sleep_for(1ms);  // posix_spawn has not given it yet
    const pid_t pid = child.load();
    ::kill(pid, SIGSTOP);
    // Waits until it is stopped (WNOWAIT: the test's own wait still hears how it ended).
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT);
    if (waited != 0 && errno == ECHILD) return;  // it ended and was reaped: the pid is no longer its own
    was_stopped = waited == 0 && info.si_code == CLD_STOPPED;
    if (was_stopped) {
      c.write(http_answer(200, "ok"));
      std::this_thread::sleep_for(3 * kLimit);
    }
    ::kill(pid, SIGCONT);
  });
  std::vector<std::string> args{TVA_STOPPED_REQUEST, std::to_string(server.port()),
                                std::to_string(std::chrono::milliseconds(kLimit).count())};
  const auto argv = test::null_terminated(args);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), ::environ), 0);
  child = pid;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(was_stopped);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: another answer; 3: timed out; 4: another error";
}
