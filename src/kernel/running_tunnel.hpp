// What the application state keeps of a running supplier tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tolvara::kernel {

struct RunningTunnel {
  std::string fingerprint;  // of the settings the tunnel was started with
  std::uint64_t generation = 0;
  std::function<void()> stop;  // sends the tunnel task its stop message
};

}  // namespace tolvara::kernel
