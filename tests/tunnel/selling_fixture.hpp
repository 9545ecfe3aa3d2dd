// Selling from the desktop program at the level of the application state: the fake service
// (tunnel tokens, the supplier API), the test tunnel server, a fake keyring, a private home folder, a clock and a time zone the test sets, and a shell
// that records the page's events and the tray's refreshes.
#pragma once

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include "account/origins.hpp"
#include "core/dispatcher.hpp"
#include "core/seller_service.hpp"
#include "kernel/app.hpp"
#include "kernel/app_state.hpp"
#include "platform/log.hpp"
#include "supplier_tunnel/selling.hpp"
#include "support/eventually.hpp"
#include "support/fake_keyring.hpp"
#include "support/fake_service.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_tunnel_server.hpp"
#include "support/temp_home.hpp"

namespace tolvara::test {

using namespace std::chrono_literals;

inline const std::string kSource = "3f2b8c1e-0a4d-4e5f-9b6a-7c8d9e0f1a2b";
inline std::string token_path(const std::string& source = kSource) {
  return "/api/v1/supplier/sources/" + source + "/tunnel-token";
}

// The next status message the program sent on the connection (the hello and other text
// messages on the way are skipped); nothing when none came within the time.
inline std::optional<json::Json> next_status_message(Peer& peer, std::chrono::milliseconds wait = kWaitLimit) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = peer.next_text(left);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (parsed && parsed->is_object() && parsed->value("type", "") == "status") return *parsed;
  }
}

class SellingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The TLS library is set up before any worker thread exists, as at the desktop start.
    OPENSSL_init_ssl(0, nullptr);
    service = &shared_fake_service();  // before anything reads the API origin
    ASSERT_EQ(account::api_base_url(), service->origin());
    service->reset();
    log::init(log::Console::none, log::FileOptions{.folder = logs.path()});
    keyring = std::make_shared<FakeKeyring>();
    kernel::Services services;
    services.keyring = keyring;
    http::ClientOptions options;
    options.connect_timeout = 5s;
    options.timeout = 20s;
    options.proxy = http::ProxySettings::none();
    kernel::Session session{.refresh_token = "rt-0",
                            .access_token = std::string("at-0"),
                            .expires_at = std::chrono::steady_clock::now() + std::chrono::hours(1)};
    state = std::make_shared<kernel::AppState>(std::make_shared<const http::Client>(std::move(options)),
                                               std::move(session), std::move(services));
    *state->updater.ui_language.lock() = "en";
    app.manage(state);

    seller.server = tunnel.origin();
    seller.place = supplier_tunnel::tunnel_keyring_entry(keyring, account::service_host());
    seller.request = core::service_request(app);
    seller.clock.now = [this] { return clock_now.load(); };
    seller.clock.utc_offset = [this](std::uint64_t) -> std::optional<std::int64_t> {
      if (!zone_known.load()) return std::nullopt;
      return zone_offset.load();
    };
    seller.tunnel.backoff = {50ms, 50ms, 50ms, 50ms, 50ms};
  }

  void TearDown() override {
    // Watch tasks end first: work of theirs on the blocking pool must not outlive the runner.
    for (auto& w : watches) {
      asio::post(runner->executor(), [signal = &w->cancel] { signal->emit(asio::cancellation_type::all); });
      EXPECT_EQ(w->ended.wait_for(kWaitLimit), std::future_status::ready) << "a watch task did not end";
    }
    if (state) supplier_tunnel::stop_selling(*state);
    runner.reset();  // tasks end before the servers and folders go
    log::init(log::Console::none, std::nullopt);
  }

  // Starts the seller watch task with this test's service; it ends with the test.
  void watch(std::chrono::milliseconds period) {
    auto w = std::make_unique<Watch>();
    auto ended = std::make_shared<std::promise<void>>();
    w->ended = ended->get_future();
    asio::co_spawn(runner->executor(), supplier_tunnel::seller_watch_task(app, seller, period),
                   asio::bind_cancellation_slot(w->cancel.slot(), [ended](std::exception_ptr) { ended->set_value(); }));
    watches.push_back(std::move(w));
  }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(runner->executor(), std::move(task), asio::use_future).get();
  }

  // A page command through the command table; the result or the failure, compact.
  kernel::Reply call(const std::string& name, const json::Json& args = json::Json::object()) {
    auto answered = std::make_shared<std::promise<kernel::Reply>>();
    auto reply = answered->get_future();
    kernel::Call c{name, kernel::InvokeArgs{args, false}, [answered](kernel::Reply r) { answered->set_value(r); }};
    EXPECT_TRUE(core::invoke_handler(app, std::move(c))) << name;
    return reply.get();
  }
  std::string outcome(const std::string& name, const json::Json& args = json::Json::object()) {
    kernel::Reply r = call(name, args);
    return (r.ok ? "ok " : "error ") + json::compact(r.value);
  }

  // The bodies with this test's service (its tunnel server, clock and time zone).
  json::Json must(kernel::Answer answer) {
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : kernel::api_error_text(answer.error()));
    return answer ? *answer : json::Json(nullptr);
  }
  kernel::Answer save(const json::Json& input, std::optional<std::string> key = std::nullopt,
                      std::optional<std::string> proxy = std::nullopt) {
    auto read = supplier_tunnel::read_sell_input(input);
    EXPECT_TRUE(read.has_value());
    return run(supplier_tunnel::sell_save(app, seller, *read, std::move(key), std::move(proxy)));
  }
  kernel::Answer start(std::optional<std::string> name = std::nullopt) {
    return run(supplier_tunnel::sell_start(app, seller, kSource, std::move(name)));
  }
  kernel::Answer pause(bool paused) { return run(supplier_tunnel::sell_pause(app, seller, paused)); }
  kernel::Answer stop() { return run(supplier_tunnel::sell_stop(app, seller)); }

  // The local setup of a seller whose tool is the fake local server.
  json::Json local_input(std::uint32_t concurrency = 4) const {
    return json::Json{{"local_url", local_url}, {"local_kind", "ollama"}, {"max_concurrency", concurrency}};
  }
  void give_token(const std::string& token = "tvst_token-1") {
    service->on("POST", token_path(), Answer::data(json::Json{{"token", token}}));
  }

  std::optional<kernel::TunnelStatus> last_status() { return *state->last_status.lock(); }
  std::optional<std::string> sell_line() { return *state->tray.sell_line.lock(); }
  bool running() { return state->running_tunnel.lock()->has_value(); }
  std::uint64_t generation() { return state->run_generation.load(); }
  bool online() {
    auto s = last_status();
    return s && s->state == kernel::TunnelState::online;
  }
  std::vector<FakeShell::Event> events(const std::string& name) {
    std::lock_guard l(shell->mu);
    std::vector<FakeShell::Event> out;
    for (const auto& e : shell->events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  int tray_refreshes() {
    std::lock_guard l(shell->mu);
    return shell->tray_refreshes;
  }
  std::string log_text() {
    log::flush();
    return read_text(logs.path() / "tolvara-connect.log");
  }

  FakeService* service = nullptr;
  std::shared_ptr<FakeKeyring> keyring;
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
  TempDir logs;
  FakeTunnelServer tunnel;
  // No request reaches the local tool in these tests: an address that passes the checks.
  std::string local_url = "http://127.0.0.1:9";
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<kernel::AppState> state;
  // 2026-03-02 12:00:00 UTC; the local zone UTC+7 unless the test changes it.
  std::atomic<std::uint64_t> clock_now{1772452800};
  std::atomic<std::int64_t> zone_offset{7 * 3600};
  std::atomic<bool> zone_known{true};
  supplier_tunnel::SellerService seller;
  struct Watch {
    asio::cancellation_signal cancel;
    std::future<void> ended;
  };
  std::vector<std::unique_ptr<Watch>> watches;
  // Declared last: it goes first, so no task outlives what it uses.
  std::unique_ptr<runtime::TaskRunner> runner = std::make_unique<runtime::TaskRunner>(3);
  kernel::App app{shell, *runner};
};

}  // namespace tolvara::test
