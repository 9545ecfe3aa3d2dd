#include "supplier_tunnel/supervisor.hpp"

#include <limits>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "platform/clock.hpp"

namespace tolvara::supplier_tunnel {

using Clock = std::chrono::steady_clock;

Duration retry_wait(const TunnelEnd::Retry& retry, std::size_t attempts, double r, const TunnelOptions& options) {
  if (retry.delay) return *retry.delay;
  Duration base = options.backoff[std::min(attempts, options.backoff.size() - 1)];
  return std::chrono::duration_cast<Duration>(base * (0.8 + 0.4 * r));
}

Task<std::optional<std::pair<std::string, std::string>>> run_tunnel(const TunnelConfig& config,
                                                                    SharedTunnelStatus& status,
                                                                    CommandReceiver& commands, bool initial_paused,
                                                                    TunnelOptions options) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::function<double()> random = options.random;
  if (!random) random = [&] { return uniform(rng); };
  auto attempt = options.attempt;
  if (!attempt) {
    attempt = [](const TunnelConfig& c, SharedTunnelStatus& s, CommandReceiver& r, RunFlags& f,
                 std::shared_ptr<Wakeup> w,
                 const ConnectionTimings& t) { return run_connection(c, s, r, f, std::move(w), t); };
  }

  RunFlags flags;
  flags.paused = initial_paused;
  flags.max_concurrency = clamp_concurrency(config.max_concurrency);
  status.update([&](TunnelStatus& s) {
    s.paused = initial_paused;
    s.max_concurrency = flags.max_concurrency.load();
  });
  auto wake = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  std::size_t attempts = 0;

  auto apply = [&](const TunnelCommand& command) {
    if (auto* pause = std::get_if<TunnelCommand::Pause>(&command.value)) {
      flags.paused = pause->paused;
      status.update([&](TunnelStatus& s) { s.paused = pause->paused; });
    } else if (auto* limit = std::get_if<TunnelCommand::MaxConcurrency>(&command.value)) {
      flags.max_concurrency = clamp_concurrency(limit->limit);
      status.update([&](TunnelStatus& s) { s.max_concurrency = flags.max_concurrency.load(); });
    }
  };

  for (;;) {
    status.update([](TunnelStatus& s) {
      s.state = TunnelState::connecting;
      s.retry_at.reset();
    });
    TunnelEnd end = co_await attempt(config, status, commands, flags, wake, options.connection);
    status.update([](TunnelStatus& s) {
      s.in_flight = 0;
      s.connected_at.reset();
    });
    if (std::holds_alternative<TunnelEnd::Stopped>(end.value)) {
      status.update([](TunnelStatus& s) { s.state = TunnelState::stopped; });
      co_return std::nullopt;
    }
    if (auto* stop = std::get_if<TunnelEnd::Stop>(&end.value)) {
      set_last_error(status, stop->code, stop->message);
      status.update([](TunnelStatus& s) { s.state = TunnelState::rejected; });
      co_return std::pair{stop->code, stop->message};
    }
    auto& retry = std::get<TunnelEnd::Retry>(end.value);
    set_last_error(status, retry.code, retry.message);
    if (retry.long_lived) attempts = 0;
    const Duration wait = retry_wait(retry, attempts, random(), options);
    if (attempts < std::numeric_limits<std::size_t>::max()) ++attempts;
    const auto retry_at =
        unix_now() + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    status.update([&](TunnelStatus& s) {
      s.retry_at = retry_at;
      s.state = TunnelState::waiting;
    });

    // Waiting: commands are obeyed, a stop ends the run, the wait itself is not cut short.
    commands.wake(wake);
    const auto until = Clock::now() + wait;
    bool stop = false;
    for (;;) {
      if (auto command = commands.try_receive()) {
        if (std::holds_alternative<TunnelCommand::Stop>(command->value)) {
          stop = true;
          break;
        }
        apply(*command);
        continue;
      }
      if (Clock::now() >= until) break;
      co_await wake->wait_until(until);
    }
    commands.wake(nullptr);
    if (stop) {
      status.update([](TunnelStatus& s) {
        s.state = TunnelState::stopped;
        s.retry_at.reset();
      });
      co_return std::nullopt;
    }
  }
}

}  // namespace tolvara::supplier_tunnel
