// Waiting for an operation with a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime.hpp"

namespace tolvara::supplier_tunnel {

// The operation's result, or nothing when the limit passed first (the operation is then
// cancelled). A cancellation of the caller reaches the operation as usual.
template <class T>
Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, result, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return std::optional<T>(std::move(result));
  }
  // The timer ended first: the time ran out, or the caller was cancelled.
  if (!timer_ec) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace tolvara::supplier_tunnel
