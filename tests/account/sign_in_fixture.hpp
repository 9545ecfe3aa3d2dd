// What the sign-in, link and sign-out tests share: an application handle on a recording
// shell, and the service's token endpoint.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/auth.hpp"
#include "account_fixture.hpp"
#include "kernel/app.hpp"
#include "support/fake_shell.hpp"

namespace tolvara::test {

inline constexpr const char* kTokenPath = "/api/v1/connect-app/token";

class SignInTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    if (IsSkipped()) return;
    make_state(std::nullopt);
    // The fixture owns the state; the handle only borrows it.
    app.manage(std::shared_ptr<kernel::AppState>(state.get(), [](kernel::AppState*) {}));
  }

  // Each exchange answers a new pair: at-1/rt-1, at-2/rt-2, ...
  void token_answers(std::optional<std::uint64_t> expires_in = 3600) {
    auto n = std::make_shared<std::atomic<int>>(0);
    service->on_request("POST", kTokenPath, [n, expires_in](const RecordedRequest&) {
      int i = ++*n;
      json::Json pair = {{"access_token", "at-" + std::to_string(i)}, {"refresh_token", "rt-" + std::to_string(i)}};
      if (expires_in) pair["expires_in"] = *expires_in;
      return Answer::data(pair);
    });
  }

  // Starts a browser sign-in and returns what waits.
  kernel::PendingLogin start_sign_in(std::string_view locale = "en") {
    auto started = account::auth_start(app, locale);
    EXPECT_TRUE(started.has_value());
    auto waiting = account::pending_login(app);
    EXPECT_TRUE(waiting.has_value());
    return waiting.value_or(kernel::PendingLogin{});
  }

  // The "auth://changed" statuses sent so far, in order.
  std::vector<std::string> auth_statuses() {
    std::lock_guard lock(shell->mu);
    std::vector<std::string> out;
    for (const auto& e : shell->events) {
      if (e.name == "auth://changed") out.push_back(e.payload["status"].get<std::string>());
    }
    return out;
  }

  std::vector<FakeShell::Event> events_named(std::string_view name) {
    std::lock_guard lock(shell->mu);
    std::vector<FakeShell::Event> out;
    for (const auto& e : shell->events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // Waits (for a link's task) until that many "auth://changed" events have been sent.
  void wait_for_auth_events(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (auth_statuses().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(auth_statuses().size(), count);
  }

  std::optional<kernel::PendingLogin> slot_content() { return *state->waiting_login.lock(); }

  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  kernel::App app{shell, runner};
};

}  // namespace tolvara::test
