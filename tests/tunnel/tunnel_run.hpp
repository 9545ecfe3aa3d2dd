// Running one connection attempt, or a whole selling run, against the fake tunnel server.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "connect_util.hpp"
#include "supplier_tunnel/supervisor.hpp"
#include "support/fake_local_server.hpp"
#include "support/fake_tunnel_server.hpp"

namespace tolvara::supplier_tunnel {

inline void PrintTo(const TunnelEnd& end, std::ostream* os) {
  if (auto* r = std::get_if<TunnelEnd::Retry>(&end.value)) {
    *os << "Retry(" << r->code << ", " << r->message << ", delay "
        << (r->delay ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*r->delay).count()) + " ms"
                     : "none")
        << ", long_lived " << r->long_lived << ")";
  } else if (auto* s = std::get_if<TunnelEnd::Stop>(&end.value)) {
    *os << "Stop(" << s->code << ", " << s->message << ")";
  } else {
    *os << "Stopped";
  }
}

}  // namespace tolvara::supplier_tunnel

namespace tolvara::supplier_tunnel::testing {

inline TunnelConfig config_for(const std::string& server, const std::string& local_url, std::uint32_t limit = 8) {
  TunnelConfig c;
  c.server = server;
  c.token = "tvst_test-token";
  c.local_url = local_url + "/";
  c.local_kind = "ollama";
  c.max_concurrency = limit;
  return c;
}

// Short limits for tests.
inline ConnectionTimings quick_timings() {
  ConnectionTimings t;
  t.welcome = std::chrono::milliseconds(2000);
  t.close_wait = std::chrono::milliseconds(300);
  return t;
}

// The thread an attempt runs on, for a test that has to hold it for a moment from another
// thread. Work can be handed to it only while the attempt runs.
class AttemptThread {
 public:
  // Runs f on the attempt's thread; false when no attempt is running.
  bool post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (!executor_) return false;
    asio::post(*executor_, std::move(f));
    return true;
  }
  void set(std::optional<asio::any_io_executor> executor) {
    std::lock_guard lock(mu_);
    executor_ = std::move(executor);
  }

 private:
  std::mutex mu_;
  std::optional<asio::any_io_executor> executor_;
};

// One attempt on its own io_context.
inline TunnelEnd attempt(const TunnelConfig& config, ConnectionTimings timings = quick_timings(),
                         TunnelStatus* last = nullptr, AttemptThread* thread = nullptr) {
  return *run_task([&]() -> Task<std::optional<TunnelEnd>> {
    SharedTunnelStatus status;
    auto channel = command_channel();
    RunFlags flags;
    flags.max_concurrency = clamp_concurrency(config.max_concurrency);
    auto wake = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    struct Running {
      AttemptThread* thread;
      ~Running() {
        if (thread) thread->set(std::nullopt);
      }
    } running{thread};
    if (thread) thread->set(co_await asio::this_coro::executor);
    auto end = co_await run_connection(config, status, channel.receiver, flags, wake, timings);
    if (last) *last = status.snapshot();
    co_return std::optional<TunnelEnd>(std::move(end));
  }());
}

// A selling run on a thread of its own, stopped (if still running) when the object goes.
class TestRun {
 public:
  explicit TestRun(TunnelConfig config, TunnelOptions options = {}, SharedTunnelStatus::Listener listener = {})
      : config_(std::move(config)), options_(std::move(options)), status_(std::move(listener)) {
    auto channel = command_channel();
    sender_ = channel.sender;
    receiver_.emplace(std::move(channel.receiver));
    result_ = asio::co_spawn(ctx_, run_tunnel(config_, status_, *receiver_, false, options_), asio::use_future);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~TestRun() {
    sender_.send({TunnelCommand::Stop{}});
    if (result_.valid()) result_.wait_for(std::chrono::seconds(10));
    ctx_.stop();
    thread_.join();
  }

  void send(TunnelCommand command) { sender_.send(std::move(command)); }
  // The run's result, once it ended within the time.
  std::optional<std::optional<std::pair<std::string, std::string>>> result(
      std::chrono::milliseconds wait = test::kWaitLimit) {
    if (result_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  TunnelStatus status() { return status_.snapshot(); }
  // Waits until the status satisfies the check.
  template <class F>
  bool wait_for(F check, std::chrono::milliseconds wait = test::kWaitLimit) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (check(status_.snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  TunnelConfig config_;
  TunnelOptions options_;
  SharedTunnelStatus status_;
  CommandSender sender_;
  std::optional<CommandReceiver> receiver_;
  asio::io_context ctx_{1};
  std::future<std::optional<std::pair<std::string, std::string>>> result_;
  std::thread thread_;
};

}  // namespace tolvara::supplier_tunnel::testing
