// What the application state keeps of a running supplier tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolvara::kernel {

// The sending end of a running tunnel's commands. Sending never fails (a tunnel that has
// ended drops what it is sent); the tunnel stops when told to, and also when the last
// holder of its sending end lets go of it.
class TunnelCommands {
 public:
  virtual ~TunnelCommands() = default;
  virtual void pause(bool paused) const = 0;
  virtual void max_concurrency(std::uint32_t limit) const = 0;
  virtual void stop() const = 0;
};

struct RunningTunnel {
  std::string fingerprint;  // of the settings and secrets the tunnel was started with
  std::shared_ptr<const TunnelCommands> commands;
  // The run's shared status record; its identity tells runs apart.
  std::shared_ptr<const void> status;
  std::uint32_t max_concurrency = 0;  // the limit the run was last given
  std::uint64_t generation = 0;       // the run's number (application state's run_generation)
};

}  // namespace tolvara::kernel
