// The run's command channel (unbounded; any thread may send; closed when every sender is
// gone) and the wake-up that lets one task wait for whichever of its sources is ready.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/runtime.hpp"
#include "supplier_tunnel/run_config.hpp"

namespace tolvara::supplier_tunnel {

// Lives on one executor (a strand or a single-threaded runner): notify and wait are called
// there only. A notify while nobody waits makes the next wait return at once.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  void notify() {
    pending_ = true;
    if (waiting_) timer_.cancel();
  }
  // Until notified or the time point passes.
  Task<void> wait_until(std::chrono::steady_clock::time_point until);
  asio::any_io_executor executor() { return timer_.get_executor(); }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
  bool waiting_ = false;  // a wait is under way: only then does a notify touch the timer
};

namespace detail {
struct CommandState {
  std::mutex mu;
  std::deque<TunnelCommand> queue;
  bool closed = false;
  std::function<void()> waker;  // called (any thread) when a command arrives or the channel closes
  void push(std::optional<TunnelCommand> command);
};
struct SenderLife {
  explicit SenderLife(std::shared_ptr<CommandState> s) : state(std::move(s)) {}
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  ~SenderLife() { state->push(std::nullopt); }
  std::shared_ptr<CommandState> state;
};
}  // namespace detail

// Copies share one life: the channel closes when the last copy goes.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::CommandState> state)
      : life_(std::make_shared<detail::SenderLife>(std::move(state))) {}
  void send(TunnelCommand command) const {
    if (life_) life_->state->push(std::move(command));
  }

 private:
  std::shared_ptr<detail::SenderLife> life_;
};

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::CommandState> state) : state_(std::move(state)) {}
  // A command, Stop once the channel is closed and empty, or nothing yet.
  std::optional<TunnelCommand> try_receive();
  // The wake-up to notify (on its executor) when something arrives; empty: none.
  void wake(std::shared_ptr<Wakeup> wakeup);

 private:
  std::shared_ptr<detail::CommandState> state_;
};

struct CommandChannel {
  CommandSender sender;
  CommandReceiver receiver;
};
CommandChannel command_channel();

}  // namespace tolvara::supplier_tunnel
