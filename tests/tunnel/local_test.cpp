// The local model server client: address checks, model lists, detection and the check
// command, and what the HTTP client itself refuses to do (redirects, unsafe headers).
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "connect_util.hpp"
#include "supplier_tunnel/local.hpp"
#include "support/fake_local_server.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using namespace testing;
using test::FakeLocalServer;

TEST(CheckLocalUrl, Table) {
  struct Case {
    std::string in;
    std::string out;  // normalised address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"HTTP://LocalHost:11434/v1/chat?x=1", "http://localhost:11434/", true},
      {"http://127.0.0.1:80/", "http://127.0.0.1/", true},
      {"https://[::1]:8443", "https://[::1]:8443/", true},
      {"  http://127.0.0.1:1234  ", "http://127.0.0.1:1234/", true},
      {"https://example.test:443/x", "https://example.test/", true},
      {"ftp://127.0.0.1/", "the local address must start with http:// or https://", false},
      {"localhost:8080", "the local address must start with http:// or https://", false},
      {"http://user:pw@127.0.0.1/", "the local address must not carry a user name or password", false},
      {"http://user@127.0.0.1/", "the local address must not carry a user name or password", false},
      {"not a url", "not a URL", false},
      {"", "not a URL", false},
      {"127.0.0.1:8080", "not a URL", false},
      {"http://", "not a URL", false},
  };
  for (const auto& c : cases) {
    auto r = check_local_url(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? r->serialize() : r.error(), c.out) << c.in;
  }
}

TEST(LocalTarget, KeyOnlyWhenNotBlank) {
  EXPECT_EQ(local_target("http://127.0.0.1:1", "  ")->key, std::nullopt);
  EXPECT_EQ(local_target("http://127.0.0.1:1", " k ")->key, " k ");
  EXPECT_EQ(local_target("ftp://x", "k").error(), "the local address must start with http:// or https://");
}

TEST(ParseModelList, Table) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"id":"a"},{"name":"x"},"s",{"id":5}]})", {"a", "b"}},
      {R"({"data":[],"models":[{"name":"n2"},{"name":"n1"},{"model":"x"}]})", {"n1", "n2"}},
      {R"({"data":[{"id":"d"}],"models":[{"name":"n"}]})", {"d"}},
      {R"({"data":{"id":"x"}})", {}},
      {R"([{"id":"a"}])", {}},
      {"null", {}},
      {"5", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_model_list(*json::parse(text)), expected) << text;
}

TEST(LocalCheckJson, Shape) {
  EXPECT_EQ(json::compact(local_check_json(LocalCheck{false, 401, {"a"}, std::nullopt})),
            R"({"ok":false,"status":401,"models":["a"],"error":null})");
  EXPECT_EQ(json::compact(detected_tool_json(DetectedTool{"ollama", "http://127.0.0.1:11434", 404, 0})),
            R"({"kind":"ollama","url":"http://127.0.0.1:11434","status":404,"models":0})");
}

TEST(SellCheck, AnswersAndErrors) {
  FakeLocalServer server;
  auto check = [&](std::string url, std::optional<std::string> key = std::nullopt, StoredLocal stored = {},
                   CheckLimits limits = {}) {
    return run_task(check_local_server(std::move(url), std::move(key), std::move(stored), limits));
  };

  // A trailing slash is dropped before "/v1/models".
  auto ok = check(server.url() + "/", "secret");
  EXPECT_EQ(ok, (LocalCheck{true, 200, {"m-a", "m-b"}, std::nullopt}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(requests[0].header("accept-encoding"), "identity");

  server.set_models(401, R"({"data":[{"id":"still-read"}]})");
  EXPECT_EQ(check(server.url()), (LocalCheck{false, 401, {"still-read"}, std::nullopt}));
  server.set_models(200, "not json");
  EXPECT_EQ(check(server.url()), (LocalCheck{true, 200, {}, std::nullopt}));

  EXPECT_EQ(check("ftp://127.0.0.1/"),
            (LocalCheck{false, 0, {}, "the local address must start with http:// or https://"}));
  EXPECT_EQ(check("http://127.0.0.1:" + std::to_string(unused_port())), (LocalCheck{false, 0, {}, "connect"}));

  test::LoopbackServer silent([](test::Conn& c) {
    c.read_request();
    c.read_some();
  });
  EXPECT_EQ(check(silent.url(), std::nullopt, {}, CheckLimits{std::chrono::milliseconds(200), 1 << 20}),
            (LocalCheck{false, 0, {}, "timeout"}));
}

// The command as the page calls it: the stored settings read on the blocking pool, then the
// check awaited within the same coroutine.
TEST(SellCheck, TheCommandAnswersAsAWhole) {
  test::TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  FakeLocalServer server;
  const SecretsPlace place = tunnel_keyring_entry(nullptr, "api.tolvara.test");
  EXPECT_EQ(json::compact(run_task(sell_check(place, server.url(), std::nullopt))),
            R"({"ok":true,"status":200,"models":["m-a","m-b"],"error":null})");
  EXPECT_EQ(json::compact(run_task(
                sell_check(place, "http://127.0.0.1:" + std::to_string(unused_port()), std::string("key")))),
            R"({"ok":false,"status":0,"models":[],"error":"connect"})");
}

// A blank key uses the stored one, but only for the stored address.
TEST(SellCheck, StoredKeyOnlyForTheStoredAddress) {
  FakeLocalServer server;
  struct Case {
    std::string stored_url;
    std::optional<std::string> key;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {server.url(), "   ", "Bearer stored"},
      {server.url() + "/", std::nullopt, "Bearer stored"},
      {"http://127.0.0.1:1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"http://127.0.0.1:1", "given", "Bearer given"},
  };
  for (const auto& c : cases) {
    auto before = server.requests().size();
    run_task(check_local_server(server.url(), c.key, StoredLocal{c.stored_url, "stored"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("authorization"), c.sent) << c.stored_url;
  }
}

TEST(SellDetect, FindsWhatAnswersInTableOrder) {
  FakeLocalServer models;
  test::LoopbackServer not_json([](test::Conn& c) {
    if (c.read_request()) c.write(test::http_answer(404, "<html>no</html>"));
  });
  test::LoopbackServer silent([](test::Conn& c) {
    c.read_request();
    c.read_some();
  });
  auto port = [](int p) { return static_cast<std::uint16_t>(p); };
  const DetectTarget targets[] = {{"9router", port(unused_port())},
                                  {"litellm", port(silent.port())},
                                  {"ollama", port(not_json.port())},
                                  {"lmstudio", port(models.port())}};
  ProbeLimits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300), 1 << 20};
  auto found = run_task(detect_local_tools(targets, limits));
  EXPECT_EQ(found, (std::vector<DetectedTool>{
                       {"ollama", "http://127.0.0.1:" + std::to_string(not_json.port()), 404, 0},
                       {"lmstudio", models.url(), 200, 2},
                   }));
  EXPECT_EQ(run_task(detect_local_tools(std::span<const DetectTarget>{}, limits)), std::vector<DetectedTool>{});
}

Task<std::expected<std::uint16_t, LocalHttpError>> status_of(std::shared_ptr<LocalHttpClient> client,
                                                             LocalHttpRequest request) {
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  while (true) {
    auto piece = co_await (*answer)->read();
    if (!piece || !*piece) break;
  }
  co_return (*answer)->status;
}

LocalHttpRequest get(const std::string& address, std::vector<Header> headers = {}) {
  return LocalHttpRequest{"GET", *url::parse(address), std::move(headers), std::nullopt};
}

TEST(LocalHttpClient, NoRedirectFollowedAndConnectionsReused) {
  FakeLocalServer server, elsewhere;
  server.set_redirect(elsewhere.url() + "/v1/models");
  // The client and its kept connections live on the task's own io_context.
  std::size_t idle = 0;
  auto statuses = run_task([&]() -> Task<std::vector<int>> {
    auto client = LocalHttpClient::make();
    std::vector<int> out;
    for (const char* path : {"/v1/redirect", "/v1/models", "/v1/status/503"}) {
      auto status = co_await status_of(client, get(server.url() + path));
      out.push_back(status ? *status : -1);
    }
    idle = client->idle_connections();
    co_return out;
  }());
  EXPECT_EQ(statuses, (std::vector<int>{302, 200, 503}));
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(idle, 1u);
}

// Repeated answer headers keep the places the local server gave them.
TEST(LocalHttpClient, AnswerHeadersInTheServersOrder) {
  FakeLocalServer server;
  auto headers = run_task([&]() -> Task<std::vector<Header>> {
    auto client = LocalHttpClient::make();
    auto request = get(server.url() + "/v1/repeated-headers");
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::vector<Header>{};
    std::vector<Header> out;
    for (const auto& h : (*answer)->headers) {
      if (h.first.starts_with("X-") || h.first.starts_with("x-")) out.push_back(h);
    }
    co_return out;
  }());
  EXPECT_EQ(headers, (std::vector<Header>{{"X-Tag", "a"}, {"X-Other", "1"}, {"x-tag", "b"}, {"X-Tag", "c"}}));
}

// A kept connection is closed when its idle time is up, without waiting for the next use.
TEST(LocalHttpClient, IdleConnectionsCloseWhenTheirTimeIsUp) {
  FakeLocalServer server;
  std::size_t kept = 0, left = 0;
  (void)run_task([&]() -> Task<int> {
    LocalHttpOptions options;
    options.idle_keep = std::chrono::milliseconds(50);
    auto client = LocalHttpClient::make(options);
    (void)co_await status_of(client, get(server.url() + "/v1/models"));
    kept = client->idle_connections();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && server.open_connections() > 0; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    left = client->idle_connections();
    co_return 0;
  }());
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(server.open_connections(), 0);
}

TEST(LocalHttpClient, RefusesHeadersItCannotCarry) {
  FakeLocalServer server;
  auto client = LocalHttpClient::make();
  const std::vector<Header> bad[] = {
      {{"x-a", "v\r\nx-injected: 1"}},
      {{"x-a", std::string("v\0w", 3)}},
      {{"bad name", "v"}},
      {{"", "v"}},
      {{"x:y", "v"}},
      {{"x-a", "v\x7f"}},
  };
  for (const auto& headers : bad) {
    auto r = run_task(status_of(client, get(server.url() + "/v1/models", headers)));
    ASSERT_FALSE(r.has_value()) << headers[0].first;
    EXPECT_EQ(r.error().kind, LocalHttpError::Kind::other);
    EXPECT_TRUE(r.error().text.starts_with("builder error: ")) << r.error().text;
    EXPECT_EQ(r.error().text.find("injected"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(run_task(status_of(LocalHttpClient::make(), get(server.url() + "/v1/models", {{"x-a", "tab\tok é"}})))
                  .has_value());
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
