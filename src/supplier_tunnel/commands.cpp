#include "supplier_tunnel/commands.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

namespace tolvara::supplier_tunnel {

Task<void> Wakeup::wait_until(std::chrono::steady_clock::time_point until) {
  if (!pending_) {
    timer_.expires_at(until);
    waiting_ = true;
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
  }
  pending_ = false;
}

namespace detail {

void CommandState::push(std::optional<TunnelCommand> command) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu);
    if (command)
      queue.push_back(std::move(*command));
    else
      closed = true;
    wake = waker;
  }
  if (wake) wake();
}

}  // namespace detail

std::optional<TunnelCommand> CommandReceiver::try_receive() {
  std::lock_guard lock(state_->mu);
  if (!state_->queue.empty()) {
    TunnelCommand c = std::move(state_->queue.front());
    state_->queue.pop_front();
    return c;
  }
  if (state_->closed) return TunnelCommand{TunnelCommand::Stop{}};
  return std::nullopt;
}

void CommandReceiver::wake(std::shared_ptr<Wakeup> wakeup) {
  std::function<void()> waker;
  if (wakeup) {
    auto ex = wakeup->executor();
    std::weak_ptr<Wakeup> weak = wakeup;
    waker = [ex, weak] {
      asio::post(ex, [weak] {
        if (auto w = weak.lock()) w->notify();
      });
    };
  }
  std::lock_guard lock(state_->mu);
  state_->waker = std::move(waker);
}

CommandChannel command_channel() {
  auto state = std::make_shared<detail::CommandState>();
  return CommandChannel{CommandSender(state), CommandReceiver(state)};
}

}  // namespace tolvara::supplier_tunnel
