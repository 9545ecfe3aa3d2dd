// The live status of one selling run as a record: what the application state keeps as the
// latest status, what the page receives as "sell://status". How it is kept and written:
// supplier_tunnel/status.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvara::kernel {

enum class TunnelState { connecting, online, waiting, stopped, rejected };

// The last outcome that was not a success.
struct LastError {
  std::string code;
  std::string message;
  std::uint64_t at = 0;  // unix seconds
  bool operator==(const LastError&) const = default;
};

struct TunnelStatus {
  TunnelState state = TunnelState::connecting;
  std::optional<std::string> source_id;    // from the last welcome
  std::optional<std::string> source_name;  // from the last welcome
  std::optional<std::string> protocol;     // from the last welcome
  std::uint32_t max_concurrency = 0;       // the limit in force
  bool paused = false;
  std::uint32_t in_flight = 0;                // admitted and not yet finished
  std::uint64_t served = 0;                   // answered to the end; never reset within a run
  std::uint64_t failed = 0;                   // refused or failed; never reset within a run
  std::optional<std::uint64_t> connected_at;  // unix seconds; none while not connected
  std::optional<std::uint64_t> retry_at;      // unix seconds of the next attempt while waiting
  std::optional<LastError> last_error;

  // Field by field: the comparison that decides whether the listener hears of a change.
  bool operator==(const TunnelStatus&) const = default;
};

}  // namespace tolvara::kernel
