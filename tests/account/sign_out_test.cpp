#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "account/sign_out.hpp"
#include "sign_in_fixture.hpp"

namespace tolvara::test {
namespace {

constexpr const char* kSignOutPath = "/api/v1/connect-app/logout";
const std::string kSignedOutKeyId = "11111111-1111-1111-1111-111111111111";

// Stand-ins for the setup runner's and the supplier tunnel's steps that write down what
// happened, and what they found at the time.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
};

Task<void> record_cancel(Recorder* recorder) {
  recorder->add("cancel setup");
  co_return;
}

class SignOutTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    if (IsSkipped()) return;
    Recorder* r = &recorder;
    kernel::SignOutHooks& hooks = state->services.sign_out;
    hooks.cancel_setup = [r](kernel::AppState&) { return record_cancel(r); };
    hooks.stop_selling = [r](kernel::AppState&) { r->add("stop selling"); };
    hooks.forget_sell_secrets = [this] {
      // The session is still whole while the tunnel's secrets go.
      recorder.add(stored_token() ? "forget secrets, session kept" : "forget secrets, session gone");
    };
    service->on_request("POST", kSignOutPath, [this](const RecordedRequest&) {
      recorder.add(stored_token() ? "sign-out call, session kept" : "sign-out call, session gone");
      return Answer::data(nullptr);
    });
  }

  void sign_in_with(const std::string& refresh_token) {
    store_token(refresh_token);
    run(put_session(*state, refresh_token));
    run(put_cached_secret(*state));
    put_marker();
  }

  static Task<void> put_session(kernel::AppState& s, std::string refresh_token) {
    auto session = co_await s.session.lock();
    *session = refresh_only(std::move(refresh_token));
  }
  static Task<void> put_cached_secret(kernel::AppState& s) {
    auto cache = co_await s.key_secret_cache.lock();
    (*cache)[kSignedOutKeyId] = "key-secret";
  }
  static Task<bool> cache_empty(kernel::AppState& s) { co_return (co_await s.key_secret_cache.lock())->empty(); }

  kernel::ApiResult<json::Json> sign_out() { return run(account::auth_sign_out(app)); }

  Recorder recorder;
};

TEST_F(SignOutTest, StopsTheWorkThenEndsTheSessionHereAndAtTheService) {
  sign_in_with("rt-held");
  auto result = sign_out();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, json::Json(nullptr));

  EXPECT_EQ(recorder.steps, (std::vector<std::string>{"cancel setup", "stop selling", "forget secrets, session kept",
                                                      "sign-out call, session gone"}));
  auto sent = service->requests("POST", kSignOutPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"rt-held"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);

  EXPECT_FALSE(slot().has_value());
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(run(cache_empty(*state)));
  auto changed = events_named("auth://changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload.dump(), R"({"status":"signed_out","error":null})");
}

TEST_F(SignOutTest, WhatTheServiceAnswersChangesNothing) {
  const Answer answers[] = {Answer::error(500, std::nullopt, std::nullopt), Answer::dropped(),
                            Answer::text(200, "not json")};
  for (const auto& answer : answers) {
    service->on("POST", kSignOutPath, answer);
    shell->events.clear();
    sign_in_with("rt-held");
    EXPECT_EQ(sign_out().value(), json::Json(nullptr));
    EXPECT_FALSE(slot().has_value());
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_EQ(auth_statuses(), (std::vector<std::string>{"signed_out"}));
  }
  EXPECT_EQ(service->count("POST", kSignOutPath), std::size(answers));
}

TEST_F(SignOutTest, SignedOutAlreadySendsNothingAndStillSaysSo) {
  EXPECT_EQ(sign_out().value(), json::Json(nullptr));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(recorder.steps, (std::vector<std::string>{"cancel setup", "stop selling", "forget secrets, session gone"}));
  EXPECT_EQ(auth_statuses(), (std::vector<std::string>{"signed_out"}));
}

TEST_F(SignOutTest, AFailingSecretsJobDoesNotStopTheSignOut) {
  state->services.sign_out.forget_sell_secrets = [] { throw std::runtime_error("settings folder is gone"); };
  sign_in_with("rt-held");
  EXPECT_EQ(sign_out().value(), json::Json(nullptr));
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(service->count("POST", kSignOutPath), 1u);
  EXPECT_EQ(auth_statuses(), (std::vector<std::string>{"signed_out"}));
}

TEST_F(SignOutTest, AWaitingBrowserSignInOutlivesTheSignOut) {
  token_answers();
  sign_in_with("rt-held");
  kernel::PendingLogin waiting = start_sign_in();
  ASSERT_TRUE(sign_out().has_value());
  EXPECT_EQ(account::pending_login(app)->state, waiting.state);
  ASSERT_TRUE(run(account::auth_submit_code(app, "abcd-1234")).has_value());
  EXPECT_EQ(stored_token(), "rt-1");
  EXPECT_EQ(auth_statuses(), (std::vector<std::string>{"signed_out", "signed_in"}));
}

}  // namespace
}  // namespace tolvara::test
