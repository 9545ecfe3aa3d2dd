// What the account tests share: the fake service the API origin points at, a fake
// keyring, a clock the test moves, a private home folder, the log in a file, and an
// application state whose tasks run on a small runner.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/use_future.hpp>

#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "kernel/app_state.hpp"
#include "kernel/services.hpp"
#include "kernel/session.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "support/fake_keyring.hpp"
#include "support/fake_service.hpp"
#include "support/temp_home.hpp"

namespace tolvara::test {

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program's start does, before any of its threads: the TLS library's clean-up at
    // exit then comes after the blocking pool's threads have ended.
    OPENSSL_init_ssl(0, nullptr);
    service = &shared_fake_service();  // before anything reads the API origin
    ASSERT_EQ(account::api_base_url(), service->origin()) << "the API origin was read before the fake service set it";
    service->reset();
    keyring = std::make_shared<FakeKeyring>();
    services.keyring = keyring;
    services.monotonic_clock = [this] { return now(); };
    log::init(log::Console::none, log::FileOptions{.folder = logs.path()});
  }

  void TearDown() override { log::init(log::Console::none, std::nullopt); }

  // The application state with the given session in its slot, and the services as they
  // are at this point.
  kernel::AppState& make_state(std::optional<kernel::Session> session) {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.timeout = std::chrono::seconds(20);
    options.proxy = http::ProxySettings::none();
    state = std::make_unique<kernel::AppState>(std::make_shared<const http::Client>(std::move(options)),
                                               std::move(session), services);
    return *state;
  }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(runner.executor(), std::move(task), asio::use_future).get();
  }

  // The session slot's content, read under its lock.
  std::optional<kernel::Session> slot() {
    return run([](kernel::AppState& s) -> Task<std::optional<kernel::Session>> {
      auto guard = co_await s.session.lock();
      co_return *guard;
    }(*state));
  }

  kernel::MonotonicTime now() const { return kernel::MonotonicTime(std::chrono::nanoseconds(clock_ns.load())); }
  void advance(std::chrono::seconds by) { clock_ns += std::chrono::nanoseconds(by).count(); }

  std::string entry_user() const { return "session@" + account::service_host(); }
  std::string entry_service() const { return std::string(paths::kIdentifier); }
  std::optional<std::string> stored_token() const { return keyring->peek(entry_service(), entry_user()); }
  void store_token(const std::string& token) { keyring->put(entry_service(), entry_user(), token); }
  // A session as start-up loads it from the keyring: the keyring holds its refresh token.
  kernel::Session stored_session(const std::string& token) {
    store_token(token);
    return kernel::Session{.refresh_token = token, .access_token = std::nullopt, .expires_at = {}};
  }

  std::filesystem::path marker() const { return home.path() / ".tolvara" / "connect.json"; }
  void put_marker() { write_text(marker(), "old marker"); }

  // An empty log file from here on.
  void restart_log() {
    log::init(log::Console::none, std::nullopt);
    std::filesystem::remove(logs.path() / "tolvara-connect.log");
    log::init(log::Console::none, log::FileOptions{.folder = logs.path()});
  }

  std::string log_text() {
    log::flush();
    return read_text(logs.path() / "tolvara-connect.log");
  }

  FakeService* service = nullptr;
  std::shared_ptr<FakeKeyring> keyring;
  // The fake keyring and the test's clock.
  kernel::Services services;
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  // The data folder (with the stored session's lock file) is the test's own too.
  ScopedEnv data_env{"XDG_DATA_HOME", (home.path() / ".local" / "share").string()};
  TempDir logs;
  std::atomic<std::int64_t> clock_ns{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
  runtime::TaskRunner runner{2};
  std::unique_ptr<kernel::AppState> state;
};

// A session with a refresh token and, when given, an access token valid for an hour.
inline kernel::Session session_with(std::string refresh_token, std::optional<std::string> access_token,
                                    kernel::MonotonicTime now) {
  return kernel::Session{.refresh_token = std::move(refresh_token),
                         .access_token = std::move(access_token),
                         .expires_at = now + std::chrono::hours(1)};
}

// A session as start-up finds it: a refresh token and no access token.
inline kernel::Session refresh_only(std::string refresh_token) {
  return kernel::Session{.refresh_token = std::move(refresh_token), .access_token = std::nullopt, .expires_at = {}};
}

}  // namespace tolvara::test
