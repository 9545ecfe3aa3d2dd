#include "agent_links.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "account/agent_request.hpp"
#include "account/deep_links.hpp"
#include "platform/url.hpp"
#include "sign_in_fixture.hpp"

namespace tolvara::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNotCallback =
    "[tolvara_connect_lib::auth][INFO] ignored a deep link that is not the sign-in callback";
constexpr const char* kNoSignInWaiting =
    "[tolvara_connect_lib::auth][INFO] ignored a sign-in callback with no sign-in waiting";
constexpr const char* kWrongState =
    "[tolvara_connect_lib::auth][WARN] ignored a sign-in callback whose state does not match";
constexpr const char* kNotForSite =
    "[tolvara_connect_lib::agent_sign_in][WARN] ignored an agent sign-in link that is not for this site";

class DeepLinkTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    account::take_agent_request(now());  // the slot is the process's: start each test empty
  }
  void TearDown() override {
    account::take_agent_request(now());
    SignInTest::TearDown();
  }

  // Handles the link and returns the log lines it wrote.
  std::string handle(const std::string& link) {
    restart_log();
    account::handle_deep_link(app, link);
    return log_text();
  }

  static std::string callback(std::string_view query) { return "tolvara://auth/callback?" + std::string(query); }
};

// ---- Sign-in callback ------------------------------------------------------------------

TEST_F(DeepLinkTest, CallbackStateMustMatchTheWaitingSignIn) {
  token_answers();
  kernel::PendingLogin waiting = start_sign_in();
  std::string last_byte_changed = waiting.state;
  last_byte_changed.back() = last_byte_changed.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string link;
    const char* log;
  };
  const Case refused[] = {
      {callback("code=c1&state=" + last_byte_changed), kWrongState},
      {callback("code=c1&state=" + waiting.state.substr(0, 42)), kWrongState},
      {callback("code=c1&state="), kWrongState},
      {callback("code=c1&state=" + waiting.state + "&state=other"), kWrongState},  // the last one counts
      {callback("code=c1"), kNotCallback},
      {callback("state=" + waiting.state), kNotCallback},
      {"tolvara://AUTH/callback?code=c1&state=" + waiting.state, kNotCallback},
      {"tolvara://auth/callback/?code=c1&state=" + waiting.state, kNotCallback},
      {"tolvara://auth/Callback?code=c1&state=" + waiting.state, kNotCallback},
      {"https://auth/callback?code=c1&state=" + waiting.state, kNotCallback},
      {"not a link", kNotCallback},
  };
  int shown = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.link);
    std::string log = handle(c.link);
    EXPECT_THAT(log, HasSubstr(c.log));
    EXPECT_THAT(log, Not(HasSubstr(waiting.state)));  // no link text in the log
    EXPECT_EQ(shell->shown, ++shown);                 // refused links too bring the window forward
  }
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(shell->events.empty());
  EXPECT_TRUE(account::pending_login(app).has_value());

  // The correct link afterwards goes through; with two "state", the second one counts.
  handle(callback("state=other&code=c0&code=c1&state=" + waiting.state));
  wait_for_auth_events(2);
  EXPECT_EQ(auth_statuses(), (std::vector<std::string>{"working", "signed_in"}));
  auto sent = service->requests("POST", kTokenPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body(), (json::Json{{"code", "c1"}, {"code_verifier", waiting.verifier}}));
  EXPECT_EQ(stored_token(), "rt-1");
  EXPECT_FALSE(account::pending_login(app).has_value());
}

TEST_F(DeepLinkTest, CallbackWithoutAWaitingSignIn) {
  token_answers();
  EXPECT_THAT(handle(callback("code=c1&state=s")), HasSubstr(kNoSignInWaiting));

  kernel::PendingLogin waiting = start_sign_in();
  advance(900s);
  EXPECT_THAT(handle(callback("code=c1&state=" + waiting.state)), HasSubstr(kNoSignInWaiting));

  waiting = start_sign_in();
  account::auth_cancel(app);
  EXPECT_THAT(handle(callback("code=c1&state=" + waiting.state)), HasSubstr(kNoSignInWaiting));
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(DeepLinkTest, AFailedLinkExchangeIsReportedAndKeepsTheSignIn) {
  service->on("POST", kTokenPath, Answer::error(400, "INVALID_GRANT", "the code was used"));
  kernel::PendingLogin waiting = start_sign_in();
  handle(callback("code=c1&state=" + waiting.state));
  wait_for_auth_events(2);
  auto changed = events_named("auth://changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].payload.dump(), R"({"status":"working","error":null})");
  EXPECT_EQ(
      changed[1].payload.dump(),
      R"({"status":"failed","error":{"kind":"http","status":400,"code":"INVALID_GRANT","message":"the code was used"}})");
  EXPECT_TRUE(account::pending_login(app).has_value());
  EXPECT_FALSE(slot().has_value());
}

TEST_F(DeepLinkTest, LinkAndTypedCodeRace) {
  // The first exchange is answered late, so that the second one runs meanwhile.
  auto n = std::make_shared<std::atomic<int>>(0);
  service->on_request("POST", kTokenPath, [n](const RecordedRequest&) {
    int i = ++*n;
    Answer a =
        Answer::data({{"access_token", "at-" + std::to_string(i)}, {"refresh_token", "rt-" + std::to_string(i)}});
    return i == 1 ? a.after(200ms) : a;
  });
  kernel::PendingLogin waiting = start_sign_in();

  handle(callback("code=LINKCODE&state=" + waiting.state));
  auto typed = run(account::auth_submit_code(app, "type-1234"));
  ASSERT_TRUE(typed.has_value());
  wait_for_auth_events(3);

  auto statuses = auth_statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "signed_in"), 2);
  EXPECT_EQ(statuses.front(), "working");
  auto sent = service->requests("POST", kTokenPath);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_EQ(r.json_body()["code_verifier"], waiting.verifier);
  EXPECT_FALSE(account::pending_login(app).has_value());
  // The second success replaced the first one's session, in memory and in the keyring alike.
  auto session = slot();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(stored_token(), session->refresh_token);
  EXPECT_EQ(session->access_token, "at-" + session->refresh_token.substr(3));
}

// ---- Sell links and the pending action -----------------------------------------------------

TEST_F(DeepLinkTest, SellLinksQueueTheSourceAsAnAction) {
  const std::string upper = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  const std::string lower = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  const std::string other = "11111111-2222-3333-4444-555555555555";
  const std::string ignored[] = {
      "tolvara://sell/x?source=" + lower,     "tolvara://sell?source=not-a-uuid&source=" + lower,
      "tolvara://sell?source=" + lower + "0", "tolvara://sell?src=" + lower,
      "tolvara://Sell?source=" + lower,
  };
  for (const auto& link : ignored) {
    SCOPED_TRACE(link);
    EXPECT_THAT(handle(link), HasSubstr(kNotCallback));
  }
  EXPECT_TRUE(shell->events.empty());
  EXPECT_FALSE(state->pending_action.lock()->has_value());

  EXPECT_EQ(handle("tolvara://sell?source=" + upper), "");
  EXPECT_EQ(handle("tolvara://sell/?source=" + other + "&source=" + lower), "");
  auto actions = events_named("app://action");
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].payload, "sell:" + lower);
  EXPECT_EQ(actions[1].payload, "sell:" + other);
  EXPECT_EQ(*state->pending_action.lock(), "sell:" + other);  // only the second one waits
  EXPECT_EQ(shell->shown, 7);
}

TEST_F(DeepLinkTest, AnEventPayloadIsHandledWholeOrNotAtAll) {
  const std::string sell = "tolvara://sell?source=0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  const std::string dropped[] = {
      "",
      "not json",
      R"({"url":")" + sell + R"("})",
      "\"" + sell + "\"",
      R"([")" + sell + R"(", 1])",
      R"([")" + sell + R"(", "no scheme"])",
      R"([")" + sell + R"(", null])",
  };
  for (const auto& payload : dropped) {
    SCOPED_TRACE(payload);
    account::on_deep_link(app, payload);
  }
  EXPECT_EQ(shell->shown, 0);
  EXPECT_TRUE(shell->events.empty());

  account::on_deep_link(app, R"([")" + sell + R"(", "https://example.com/", "tolvara://sell?source=)" +
                                 "11111111-2222-3333-4444-555555555555\"]");
  EXPECT_EQ(shell->shown, 3);
  EXPECT_EQ(*state->pending_action.lock(), "sell:11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(events_named("app://action").size(), 2u);
}

// ---- Agent sign-in links -----------------------------------------------------------------

TEST_F(DeepLinkTest, AnAcceptableAgentLinkIsKeptAsTheWaitingRequest) {
  std::string address = authorize_address({{"device_name", " my  laptop "}});
  EXPECT_EQ(handle(agent_link(address) + "&url=ignored"), "");
  auto request = account::pending_agent_request(now());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->address, address);
  EXPECT_EQ(request->response_type, "code");
  EXPECT_EQ(request->client_id, "agent-cli");
  EXPECT_EQ(request->redirect_uri, "http://127.0.0.1:8080/callback");
  EXPECT_EQ(request->code_challenge, kChallenge);
  EXPECT_EQ(request->code_challenge_method, "S256");
  EXPECT_EQ(request->state, "agent-state");
  EXPECT_EQ(request->device_name, " my  laptop ");
  EXPECT_EQ(request->received, now());
  auto requested = events_named("agent-sign-in://request");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].payload, json::Json(nullptr));
  EXPECT_EQ(shell->shown, 1);

  // Variants that are accepted too; each replaces the request before it.
  auto site = url::parse(account::site_base_url()).value();
  std::string with_default_port =
      site.scheme + "://" + site.host->serialize() + ":" + std::to_string(*url::default_port(site.scheme));
  struct Accepted {
    std::string address;
    std::optional<std::string> state, device_name;
  };
  const Accepted accepted[] = {
      {authorize_address({}, with_default_port), "agent-state", std::nullopt},
      {authorize_address({{"state", std::nullopt}, {"device_name", "   "}}), std::nullopt, std::nullopt},
      {authorize_address({{"state", ""}, {"device_name", "\t"}}), "", std::nullopt},
      {authorize_address({{"client_id", std::string(64, 'c')}, {"redirect_uri", "http://[::1]:9000/callback"}}),
       "agent-state", std::nullopt},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(handle(agent_link(c.address)), "");
    auto kept = account::pending_agent_request(now());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->address, c.address);
    EXPECT_EQ(kept->state, c.state);
    EXPECT_EQ(kept->device_name, c.device_name);
  }
  EXPECT_EQ(events_named("agent-sign-in://request").size(), 5u);
}

TEST_F(DeepLinkTest, TheCarriedAddressMayHaveUpTo4096Bytes) {
  std::string base = authorize_address({{"pad", ""}});
  std::string exact = base + std::string(4096 - base.size(), 'p');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(handle(agent_link(exact)), "");
  EXPECT_EQ(account::pending_agent_request(now())->address, exact);
  EXPECT_THAT(handle(agent_link(exact + "p")), HasSubstr(kNotForSite));
  EXPECT_EQ(account::pending_agent_request(now())->address, exact);
}

TEST_F(DeepLinkTest, EveryRefusedAgentLinkKeepsTheWaitingRequest) {
  std::string good = authorize_address();
  ASSERT_EQ(handle(agent_link(good)), "");
  auto site = url::parse(account::site_base_url()).value();
  std::string host = site.host->serialize();
  std::string other_scheme = site.scheme == "https" ? "http" : "https";

  const std::string refused[] = {
      "tolvara://agent-sign-in",
      "tolvara://agent-sign-in?address=" + form(good),
      "tolvara://agent-sign-in?url=",
      "tolvara://agent-sign-in?url=not%20an%20address",
      agent_link(authorize_address({}, site.scheme + "://" + host + ":8443")),
      agent_link(authorize_address({}, site.scheme + "://evil.example")),
      agent_link(authorize_address({}, site.scheme + "://" + host + ".evil.example")),
      agent_link(authorize_address({}, other_scheme + "://" + host)),
      agent_link(authorize_address({}, site.scheme + "://user@" + host)),
      agent_link(authorize_address({}, site.scheme + "://:secret@" + host)),
      agent_link(authorize_address() + "#"),
      agent_link(authorize_address() + "#frag"),
      agent_link(authorize_address({}, account::site_base_url(), "/oauth/authorize/")),
      agent_link(authorize_address({}, account::site_base_url(), "/oauth/Authorize")),
      agent_link(authorize_address({{"response_type", "token"}})),
      agent_link(authorize_address({{"response_type", std::nullopt}})),
      agent_link(authorize_address({{"code_challenge_method", "plain"}})),
      agent_link(authorize_address({{"code_challenge_method", "s256"}})),
      agent_link(authorize_address({{"code_challenge", std::string(kChallenge).substr(1)}})),
      agent_link(authorize_address({{"code_challenge", std::string(kChallenge) + "x"}})),
      agent_link(authorize_address({{"code_challenge", std::nullopt}})),
      agent_link(authorize_address({{"client_id", ""}})),
      agent_link(authorize_address({{"client_id", std::string(65, 'c')}})),
      agent_link(authorize_address({{"client_id", std::nullopt}})),
      agent_link(authorize_address({{"redirect_uri", "https://127.0.0.1:8080/callback"}})),
      agent_link(authorize_address({{"redirect_uri", "http://127.0.0.1/callback"}})),
      agent_link(authorize_address({{"redirect_uri", "http://evil.example:8080/callback"}})),
      agent_link(authorize_address({{"redirect_uri", std::nullopt}})),
  };
  for (const auto& link : refused) {
    SCOPED_TRACE(link);
    EXPECT_THAT(handle(link), HasSubstr(kNotForSite));
    EXPECT_EQ(account::pending_agent_request(now())->address, good);
  }
  EXPECT_EQ(events_named("agent-sign-in://request").size(), 1u);
  EXPECT_EQ(shell->shown, 1 + static_cast<int>(std::size(refused)));
}

TEST(LoopbackCallback, OnlyAnAgentOnThisComputer) {
  const char* accepted[] = {
      "http://127.0.0.1:8080/callback", "http://LOCALHOST:8080/callback", "http://127.9.9.9:1/callback",
      "http://[::1]:9000/callback",     "http://[0:0::1]:9000/callback",  "http://127.0.0.1:65535/callback",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(account::loopback_callback_url(text).has_value());
  }
  const std::string refused[] = {
      "https://127.0.0.1:8080/callback",
      "http://127.0.0.1/callback",
      "http://127.0.0.1:80/callback",
      "http://127.0.0.1:8080/callback/",
      "http://127.0.0.1:8080/",
      "http://127.0.0.1:8080/callback?x=1",
      "http://127.0.0.1:8080/callback?",
      "http://127.0.0.1:8080/callback#",
      "http://user@127.0.0.1:8080/callback",
      "http://:pw@127.0.0.1:8080/callback",
      "http://10.0.0.1:8080/callback",
      "http://[::2]:8080/callback",
      "http://localhost.:8080/callback",
      "http://128.0.0.1:8080/callback",
      "tolvara://127.0.0.1:8080/callback",
      "not an address",
      "http://127.0.0.1:8080/callback" + std::string(171, ' '),  // 201 bytes
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(account::loopback_callback_url(text).has_value());
  }
  auto parsed = account::loopback_callback_url("http://LOCALHOST:8080/callback");
  EXPECT_EQ(parsed->serialize(), "http://localhost:8080/callback");
}

TEST_F(DeepLinkTest, AnAgentRequestWaitsFor600Seconds) {
  ASSERT_EQ(handle(agent_link(authorize_address())), "");
  advance(599s);
  EXPECT_TRUE(account::pending_agent_request(now()).has_value());
  advance(1s);
  EXPECT_TRUE(account::pending_agent_request(now()).has_value());
  advance(1s);
  EXPECT_FALSE(account::pending_agent_request(now()).has_value());
  advance(-601s);  // even with the clock back, the dropped request is gone
  EXPECT_FALSE(account::pending_agent_request(now()).has_value());

  ASSERT_EQ(handle(agent_link(authorize_address())), "");
  auto first = account::pending_agent_request(now());
  ASSERT_EQ(handle(agent_link(authorize_address({{"client_id", "second"}}))), "");
  auto taken = account::take_agent_request(now());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->client_id, "second");
  EXPECT_GT(taken->number, first->number);
  EXPECT_FALSE(account::pending_agent_request(now()).has_value());
  EXPECT_FALSE(account::take_agent_request(now()).has_value());
}

}  // namespace
}  // namespace tolvara::test
