// Account commands called the way the page calls them: through the dispatcher, with the
// application state signed in (an access token valid for an hour) and a private
// configuration folder.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "account_fixture.hpp"
#include "core/dispatcher.hpp"
#include "kernel/app.hpp"
#include "support/fake_shell.hpp"

namespace tolvara::test {

class CommandTest : public AccountTest {
 protected:
  void SetUp() override {
    // As at the desktop start: the TLS library is set up before any worker thread exists,
    // so its clean-up at exit comes after the blocking pool's threads have ended.
    OPENSSL_init_ssl(0, nullptr);
    AccountTest::SetUp();
    if (IsSkipped()) return;
    make_state(session_with("rt-0", "at-0", now()));
    // The fixture owns the state; the handle only borrows it.
    app.manage(std::shared_ptr<kernel::AppState>(state.get(), [](kernel::AppState*) {}));
  }

  // Calls a command; the future holds its one answer.
  std::future<kernel::Reply> start(const std::string& name, const json::Json& args = json::Json::object()) {
    auto answered = std::make_shared<std::promise<kernel::Reply>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto reply = answered->get_future();
    kernel::Call call{name, kernel::InvokeArgs{args, false}, [answered, answers](kernel::Reply r) {
                        if (++*answers == 1) {
                          answered->set_value(std::move(r));
                        } else {
                          ADD_FAILURE() << "answered twice";
                        }
                      }};
    EXPECT_TRUE(core::invoke_handler(app, std::move(call))) << name;
    return reply;
  }

  kernel::Reply call(const std::string& name, const json::Json& args = json::Json::object()) {
    return start(name, args).get();
  }

  // What the page receives, compact: the result, or the failure (error object or text).
  std::string outcome(const std::string& name, const json::Json& args = json::Json::object()) {
    kernel::Reply r = call(name, args);
    return (r.ok ? "ok " : "error ") + json::compact(r.value);
  }

  std::filesystem::path device_keys_path() const { return config.path() / paths::kIdentifier / "device-keys.json"; }

  TempDir config;
  ScopedEnv config_env{"XDG_CONFIG_HOME", config.path().string()};
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  kernel::App app{shell, runner};
};

// A UUID text made from a number, for tests that need many ids.
inline std::string uuid_of(int n, char fill = 'a') {
  std::string hex = std::to_string(n);
  std::string tail = std::string(12 - hex.size(), fill) + hex;
  return std::string(8, fill) + "-" + std::string(4, fill) + "-" + std::string(4, fill) + "-" + std::string(4, fill) +
         "-" + tail;
}

}  // namespace tolvara::test
