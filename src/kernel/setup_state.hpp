// The setup runner's part of the application state: at most one run, and its cancel signal.
#pragma once

#include <functional>
#include <memory>

namespace tolvara::kernel {

struct SetupRunnerState {
  // Fires the running run's cancel signal once; empty when no run waits for it.
  std::function<void()> cancel;
  bool active = false;
};

}  // namespace tolvara::kernel
