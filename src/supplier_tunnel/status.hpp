// The live status of one selling run: what the page receives as "sell://status", what the
// tray line and the headless status lines are made from.
//
// The record sits behind the "tunnel status lock" with a listener. Every change is applied
// and compared under the lock; the listener hears of it afterwards, with a copy, only when
// some field changed, and in the order of the changes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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
//
// The listener hears of the changes one at a time and in the order they were made, so
// that what it shows last is the status as it stands. A change made while the listener
// is still hearing of an earlier one waits for it; a listener may read the status, but it
// must not wait for another change of the same status.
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
    std::uint64_t turn = 0;
    {
      auto guard = status_.lock();
      TunnelStatus next = *guard;
      std::forward<F>(change)(next);
      if (!(next == *guard)) {
        *guard = next;
        changed = std::move(next);
        turn = ++changes_;  // numbered under the lock: the order the changes were made in
      }
    }
    if (changed && listener_) deliver(turn, *changed);
    return changed.has_value();
  }

  TunnelStatus snapshot() { return *status_.lock(); }

 private:
  // Calls the listener once every earlier change has been heard.
  void deliver(std::uint64_t turn, const TunnelStatus& status);

  runtime::NamedLock<TunnelStatus> status_;
  std::uint64_t changes_ = 0;  // under status_
  Listener listener_;
  std::mutex delivery_mu_;
  std::condition_variable delivery_cv_;
  std::uint64_t delivered_ = 0;  // under delivery_mu_: the last change the listener heard of
};

// Records an outcome's code and message with the time (unix_now).
void set_last_error(SharedTunnelStatus& status, std::string_view code, std::string_view message);

}  // namespace tolvara::supplier_tunnel
