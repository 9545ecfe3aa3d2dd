// The relay's coroutines take failures as values: `co_await op(..., kTuple)` gives the
// error code with the results.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvara::antigravity {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tolvara::antigravity
