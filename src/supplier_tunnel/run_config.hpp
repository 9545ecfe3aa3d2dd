// What one selling run is given and what it can be told: its configuration, the commands
// the seller sends to it, and the two flags its connection reads without the status lock.
// Its live status: status.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "supplier_tunnel/protocol.hpp"
#include "supplier_tunnel/proxy.hpp"

namespace tolvara::supplier_tunnel {

// Fixed for the run. token and local_key are secrets: never logged, shown or put in an
// error text.
struct TunnelConfig {
  std::string server;                    // the service's API origin; the tunnel address is derived from it
  std::string token;                     // the service's tunnel token for the seller source
  std::string local_url;                 // the local model server, normalised to "scheme://host[:port]/"
  std::optional<std::string> local_key;  // present only when not blank
  std::string local_kind;                // a local kind id
  std::optional<ProxyConfig> proxy;      // the proxy to reach the service through
  std::uint32_t max_concurrency = 0;     // the seller's concurrency limit
};

// Sent to a running tunnel over its channel; a closed channel counts as Stop.
struct TunnelCommand {
  struct Pause {
    bool paused = false;
    bool operator==(const Pause&) const = default;
  };
  struct MaxConcurrency {
    std::uint32_t limit = 0;
    bool operator==(const MaxConcurrency&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };

  std::variant<Pause, MaxConcurrency, Stop> value;
  bool operator==(const TunnelCommand&) const = default;
};

// The run's pause flag and concurrency limit, read by its connection without the status
// lock.
struct RunFlags {
  std::atomic<bool> paused{false};
  std::atomic<std::uint32_t> max_concurrency{1};
};

// A concurrency limit as a run holds it: 0 becomes 1, above 64 becomes 64.
inline std::uint32_t clamp_concurrency(std::uint32_t n) {
  return std::clamp(n, std::uint32_t{1}, max_concurrency_limit);
}

}  // namespace tolvara::supplier_tunnel
