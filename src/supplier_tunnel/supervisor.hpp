// One selling run: connection attempts one after another, with a back-off between them or
// the delay the service asked for, obeying the seller's commands while it waits.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime.hpp"
#include "supplier_tunnel/commands.hpp"
#include "supplier_tunnel/connection.hpp"
#include "supplier_tunnel/run_config.hpp"
#include "supplier_tunnel/status.hpp"

namespace tolvara::supplier_tunnel {

struct TunnelOptions {
  ConnectionTimings connection;
  // Waits after failed attempts, by attempt count (the last one repeats), each times 0.8 + 0.4·r.
  std::array<Duration, 5> backoff = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
                                     std::chrono::seconds(10), std::chrono::seconds(30)};
  std::function<double()> random;  // uniform in [0, 1); empty: a random generator
  // One attempt; empty: run_connection.
  std::function<Task<TunnelEnd>(const TunnelConfig&, SharedTunnelStatus&, CommandReceiver&, RunFlags&,
                                std::shared_ptr<Wakeup>, const ConnectionTimings&)>
      attempt;
};

// The wait before the next attempt: the service's delay when it gave one, else the back-off
// entry for the attempt count times 0.8 + 0.4·r.
Duration retry_wait(const TunnelEnd::Retry& retry, std::size_t attempts, double r, const TunnelOptions& options);

// Runs until told to stop (nothing) or until the service refuses the source (its code and
// message). Must run on a strand or a single-threaded runner.
Task<std::optional<std::pair<std::string, std::string>>> run_tunnel(const TunnelConfig& config,
                                                                    SharedTunnelStatus& status,
                                                                    CommandReceiver& commands, bool initial_paused,
                                                                    TunnelOptions options = {});

}  // namespace tolvara::supplier_tunnel
