// The live status of one selling run: what the page receives as "sell://status", what the
// tray line and the headless status lines are made from.
//
// The record sits behind the "tunnel status lock" with a listener. Every change is applied
// and compared under the lock; the listener hears of it afterwards, with a copy, and only
// when some field changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/tunnel_status.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::supplier_tunnel {

// The record is the application state's (kernel/tunnel_status.hpp); the tunnel names it
// as its own.
using kernel::LastError;
using kernel::TunnelState;
using kernel::TunnelStatus;

// "connecting", "online", "waiting", "stopped", "rejected"
std::string_view tunnel_state_name(TunnelState state);
// "Connecting", "Online", "Waiting", "Stopped", "Rejected" (the headless status lines)
std::string_view tunnel_state_title(TunnelState state);

inline bool status_equal(const TunnelStatus& a, const TunnelStatus& b) { return a == b; }

// {"state","source_id","source_name","protocol","max_concurrency","paused","in_flight",
//  "served","failed","connected_at","retry_at","last_error":{"code","message","at"}|null}
json::Json write_tunnel_status(const TunnelStatus& status);

// One run's status with its listener, shared by the supervisor, the connection and the
// request tasks.
class SharedTunnelStatus {
 public:
  using Listener = std::function<void(const TunnelStatus&)>;

  explicit SharedTunnelStatus(Listener listener = {}, TunnelStatus initial = {})
      : status_("tunnel status lock", std::move(initial)), listener_(std::move(listener)) {}

  SharedTunnelStatus(const SharedTunnelStatus&) = delete;
  SharedTunnelStatus& operator=(const SharedTunnelStatus&) = delete;

  // Applies change(TunnelStatus&) under the lock. When some field differs afterwards the
  // listener is called with a copy once the lock is released. Returns whether it changed.
  // A change that throws poisons the lock (a broken invariant).
  template <class F>
  bool update(F&& change) {
    std::optional<TunnelStatus> changed;
    {
      auto guard = status_.lock();
      TunnelStatus next = *guard;
      std::forward<F>(change)(next);
      if (!(next == *guard)) {
        *guard = next;
        changed = std::move(next);
      }
    }
    if (changed && listener_) listener_(*changed);
    return changed.has_value();
  }

  TunnelStatus snapshot() { return *status_.lock(); }

 private:
  runtime::NamedLock<TunnelStatus> status_;
  Listener listener_;
};

// Records an outcome's code and message with the time (unix_now).
void set_last_error(SharedTunnelStatus& status, std::string_view code, std::string_view message);

}  // namespace tolvara::supplier_tunnel
