// What the tool tests share: a private home folder, a login-shell environment and a
// command search that the test fills in, and the service's host the fixtures point at.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/use_future.hpp>
#include <openssl/ssl.h>

#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "platform/runtime.hpp"
#include "platform/shell_env.hpp"
#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "tools/environment.hpp"

namespace tolvara::test {

// One task runner for the whole test program, never destroyed: a blocking-pool worker may
// still be letting go of a runner's executor just after the awaiting task got its result.
inline runtime::TaskRunner& shared_runner() {
  static auto* runner = new runtime::TaskRunner(2);
  return *runner;
}

template <class T>
T run_task(Task<T> task) {
  return asio::co_spawn(shared_runner().executor(), std::move(task), asio::use_future).get();
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before anything reads the API origin, so that the catalog tests find the fake service.
    service = &shared_fake_service();
    host = account::service_host();
  }

  // An application state whose services hand the tools this test's environment.
  std::shared_ptr<kernel::AppState> shared_state() {
    if (!state_) {
      kernel::Services services;
      services.tool_environment = environment;
      state_ = std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt, std::move(services));
    }
    return state_;
  }
  kernel::AppState& state() { return *shared_state(); }

  std::filesystem::path bin() const { return home.path() / "bin"; }

  // Writes a file under the home folder; "{host}" in the text becomes the service's host.
  std::filesystem::path put(const std::string& relative, std::string text) const {
    for (auto at = text.find("{host}"); at != std::string::npos; at = text.find("{host}", at)) {
      text.replace(at, 6, host);
    }
    auto path = home.path() / relative;
    write_text(path, text);
    return path;
  }

  FakeService* service = nullptr;
  std::string host;
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  // The login shell's variables as the readers see them.
  std::map<std::string, std::string> shell_vars;
  // The readers' view: shell_vars, executable files in bin(), and bin() first on the
  // search path the tools' commands get.
  tools::Environment environment{
      .env_var = [this](std::string_view name) -> std::optional<std::string> {
        auto it = shell_vars.find(std::string(name));
        if (it == shell_vars.end() || it->second.empty()) return std::nullopt;
        return it->second;
      },
      .find_tool = [this](std::string_view name) -> std::optional<std::filesystem::path> {
        auto candidate = bin() / name;
        if (!shell_env::is_executable_file(candidate)) return std::nullopt;
        return candidate;
      },
      .search_path = [this] { return bin().string() + ":/usr/bin:/bin"; },
  };

 private:
  std::shared_ptr<kernel::AppState> state_;
};

// Tool tests against the fake service: the TLS library set up first (as at the desktop
// start, before any worker thread exists), the service's answers reset and bin() made.
// Skipped in a build whose API origin cannot point at the fake service: a derived SetUp
// returns when IsSkipped().
class ServiceToolsTest : public ToolsTest {
 protected:
  void SetUp() override {
    OPENSSL_init_ssl(0, nullptr);
    ToolsTest::SetUp();
    if (account::api_base_url() != service->origin()) GTEST_SKIP() << "needs a build with TVA_DEV_OVERRIDES=ON";
    service->reset();
    std::filesystem::create_directories(bin());
  }
};

}  // namespace tolvara::test
