// Waiting in a test for a state that another thread or process reaches.
#pragma once

#include <chrono>
#include <thread>

namespace tolvara::test {

// The limit of a wait for something the test started. A loaded two-core machine, with builds
// beside the tests, takes many times as long as an idle one; a test that passes never waits
// the limit out, so it can be generous.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(60);

// Waits until check() holds; false when it still does not after the limit.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return check();
}

}  // namespace tolvara::test
