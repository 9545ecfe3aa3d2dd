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

#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::supplier_tunnel {

enum class TunnelState { connecting, online, waiting, stopped, rejected };

// "connecting", "online", "waiting", "stopped", "rejected"
std::string_view tunnel_state_name(TunnelState state);
// "Connecting", "Online", "Waiting", "Stopped", "Rejected" (the headless status lines)
std::string_view tunnel_state_title(TunnelState state);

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
  std::uint32_t in_flight = 0;  // admitted and not yet finished
  std::uint64_t served = 0;     // answered to the end; never reset within a run
  std::uint64_t failed = 0;     // refused or failed; never reset within a run
  std::optional<std::uint64_t> connected_at;  // unix seconds; none while not connected
  std::optional<std::uint64_t> retry_at;      // unix seconds of the next attempt while waiting
  std::optional<LastError> last_error;

  // Field by field: the comparison that decides whether the listener hears of a change.
  bool operator==(const TunnelStatus&) const = default;
};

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
