#include "sign_in_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "account/auth.hpp"
#include "core/app_info.hpp"
#include "core/dispatcher.hpp"
#include "kernel/command.hpp"
#include "platform/machine.hpp"
#include "platform/url.hpp"

namespace tolvara::test {
namespace {

using kernel::ApiError;
using namespace std::chrono_literals;

json::Json page_error(const kernel::ApiResult<json::Json>& result) {
  return result ? json::Json("(no error)") : kernel::serialize_api_error(result.error());
}

const json::Json kSignedOut = {
    {"kind", "signed_out"}, {"status", nullptr}, {"code", nullptr}, {"message", "signed out"}};
const json::Json kInvalidCode = {
    {"kind", "http"}, {"status", 400}, {"code", "INVALID_CODE"}, {"message", "The code has 8 characters"}};

TEST(Pkce, ChallengeIsTheS256TransformOfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(account::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignInAddress, ByteForByte) {
  struct Case {
    const char* locale;
    const char* lang;
  };
  const Case cases[] = {{"en", "en"}, {"EN", "vi"}, {"en-GB", "vi"}, {"", "vi"}, {"fr", "vi"}, {"vi", "vi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    auto address = account::sign_in_address(c.locale, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "st_ate-43",
                                            "Bob's PC \xC3\xBC&x=1");
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(*address, account::site_base_url() + "/" + c.lang +
                            "/dashboard/connect/app?challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                            "&state=st_ate-43&device=Bob%27s+PC+%C3%BC%26x%3D1&platform=linux-x64&v=1.3.9");
  }
}

class AuthTest : public SignInTest {};

TEST_F(AuthTest, StartKeepsOneSignInAndOpensItsAddress) {
  auto first = account::auth_start(app, "en");
  auto first_waiting = account::pending_login(app);
  auto second = account::auth_start(app, "en");
  auto waiting = account::pending_login(app);
  ASSERT_TRUE(first && second && first_waiting && waiting);

  EXPECT_EQ(shell->opened, (std::vector<std::string>{first->get<std::string>(), second->get<std::string>()}));
  EXPECT_EQ(waiting->address, second->get<std::string>());
  EXPECT_EQ(waiting->state.size(), 43u);
  EXPECT_EQ(waiting->verifier.size(), 43u);
  EXPECT_NE(waiting->state, waiting->verifier);
  EXPECT_NE(waiting->state, first_waiting->state);
  EXPECT_NE(waiting->verifier, first_waiting->verifier);
  auto expected = account::sign_in_address("en", account::pkce_challenge(waiting->verifier), waiting->state,
                                           machine::machine_name());
  EXPECT_EQ(waiting->address, expected.value());
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(shell->events.empty());
}

TEST_F(AuthTest, TypedCodesAreNormalisedBeforeTheExchange) {
  token_answers();
  struct Case {
    const char* typed;
    const char* sent;  // nullptr: refused without a request
  };
  const Case cases[] = {
      {"abcd-1234", "ABCD1234"},
      {"abcd1234", "ABCD1234"},
      {"  ABCD 1234  ", "ABCD1234"},
      {"a.b_c/d\t1+2=3:4", "ABCD1234"},
      {"abc123", nullptr},
      {"abcde1234", nullptr},
      {"\xC3\x84"
       "bcd1234",
       nullptr},  // the A with a diaeresis is dropped: seven remain
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    service->reset();
    token_answers();
    kernel::PendingLogin waiting = start_sign_in();
    auto result = run(account::auth_submit_code(app, c.typed));
    if (!c.sent) {
      EXPECT_EQ(page_error(result), kInvalidCode);
      EXPECT_TRUE(service->requests().empty());
      EXPECT_TRUE(account::pending_login(app).has_value());
      continue;
    }
    ASSERT_TRUE(result.has_value());
    auto sent = service->requests("POST", kTokenPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"code":")" + std::string(c.sent) + R"(","code_verifier":")" + waiting.verifier + "\"}");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    EXPECT_FALSE(account::pending_login(app).has_value());
  }
}

TEST_F(AuthTest, ExchangeStartsTheSession) {
  token_answers(0);  // 0 counts as 300 s
  run([](kernel::AppState& s) -> Task<void> {
    auto cache = co_await s.key_secret_cache.lock();
    (*cache)["11111111-1111-1111-1111-111111111111"] = "secret";
  }(*state));
  start_sign_in();

  auto result = run(account::auth_submit_code(app, "abcd-1234"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, json::Json(nullptr));
  EXPECT_EQ(stored_token(), "rt-1");
  auto session = slot();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->access_token, "at-1");
  EXPECT_EQ(session->expires_at, now() + 300s);
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_TRUE(
      run([](kernel::AppState& s) -> Task<bool> { co_return (co_await s.key_secret_cache.lock())->empty(); }(*state)));
  auto changed = events_named("auth://changed");
  ASSERT_EQ(changed.size(), 1u);  // a typed code sends neither "working" nor "failed"
  EXPECT_EQ(changed[0].payload.dump(), R"({"status":"signed_in","error":null})");
}

TEST_F(AuthTest, AFailedExchangeKeepsTheSignInWaiting) {
  service->on_sequence("POST", kTokenPath,
                       {Answer::error(400, "INVALID_GRANT", "the code was used"),
                        Answer::data({{"access_token", "at-ok"}, {"refresh_token", "rt-ok"}})});
  start_sign_in();

  auto failed = run(account::auth_submit_code(app, "abcd-1234"));
  EXPECT_EQ(
      page_error(failed),
      (json::Json{{"kind", "http"}, {"status", 400}, {"code", "INVALID_GRANT"}, {"message", "the code was used"}}));
  EXPECT_TRUE(shell->events.empty());
  EXPECT_FALSE(slot().has_value());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(account::pending_login(app).has_value());

  auto second = run(account::auth_submit_code(app, "efgh-5678"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(stored_token(), "rt-ok");
  EXPECT_EQ(auth_statuses(), (std::vector<std::string>{"signed_in"}));
}

TEST_F(AuthTest, TheSignInExpiresAfter900Seconds) {
  token_answers();
  start_sign_in();
  advance(899s);
  EXPECT_TRUE(run(account::auth_submit_code(app, "abcd1234")).has_value());

  start_sign_in();
  advance(500s);
  EXPECT_TRUE(account::auth_reopen(app).has_value());  // reopening does not restart the time
  advance(400s);
  EXPECT_EQ(page_error(run(account::auth_submit_code(app, "abcd1234"))), kSignedOut);
  EXPECT_FALSE(slot_content().has_value());  // dropped when it was read
  EXPECT_EQ(page_error(account::auth_reopen(app)), kSignedOut);
  EXPECT_EQ(service->count("POST", kTokenPath), 1u);
}

TEST_F(AuthTest, ReopenAndCancel) {
  EXPECT_EQ(page_error(account::auth_reopen(app)), kSignedOut);
  auto waiting = start_sign_in();
  ASSERT_TRUE(account::auth_reopen(app).has_value());
  EXPECT_EQ(shell->opened, (std::vector<std::string>{waiting.address, waiting.address}));
  EXPECT_EQ(account::pending_login(app)->state, waiting.state);

  EXPECT_EQ(account::auth_cancel(app).value(), json::Json(nullptr));
  EXPECT_EQ(page_error(account::auth_reopen(app)), kSignedOut);
  EXPECT_EQ(page_error(run(account::auth_submit_code(app, "abcd1234"))), kSignedOut);
  EXPECT_TRUE(shell->events.empty());
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(AuthTest, ABrowserThatDoesNotOpenLeavesTheSignInWaiting) {
  token_answers();
  shell->open_fails = true;
  auto started = account::auth_start(app, "vi");
  EXPECT_EQ(page_error(started),
            (json::Json{{"kind", "other"}, {"status", nullptr}, {"code", nullptr}, {"message", "no browser"}}));
  EXPECT_EQ(page_error(account::auth_reopen(app)).at("message"), "no browser");
  ASSERT_TRUE(run(account::auth_submit_code(app, "abcd1234")).has_value());
  EXPECT_EQ(auth_statuses(), (std::vector<std::string>{"signed_in"}));
}

// The page reaches the sign-in through the command table.
TEST_F(AuthTest, TheCommandsAnswerThePage) {
  token_answers();
  auto call = [&](std::string name, json::Json args) {
    std::promise<kernel::Reply> replied;
    auto reply = replied.get_future();
    kernel::Call c{std::move(name), kernel::InvokeArgs{std::move(args), false},
                   [&replied](kernel::Reply r) { replied.set_value(std::move(r)); }};
    EXPECT_TRUE(core::invoke_handler(app, std::move(c)));
    return reply.get();
  };
  auto started = call("auth_start", {{"locale", "en"}});
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.value, account::pending_login(app)->address);
  EXPECT_TRUE(call("auth_reopen", json::Json::object()).ok);
  auto refused = call("auth_submit_code", {{"code", "abc"}});
  EXPECT_EQ(refused.value, kInvalidCode);
  EXPECT_TRUE(call("auth_submit_code", {{"code", "abcd-1234"}}).ok);
  EXPECT_EQ(call("auth_cancel", json::Json::object()).value, json::Json(nullptr));
  EXPECT_EQ(call("auth_sign_out", json::Json::object()).value, json::Json(nullptr));
  EXPECT_EQ(auth_statuses(), (std::vector<std::string>{"signed_in", "signed_out"}));
}

}  // namespace
}  // namespace tolvara::test
