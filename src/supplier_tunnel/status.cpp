#include "supplier_tunnel/status.hpp"

#include "platform/clock.hpp"

namespace tolvara::supplier_tunnel {

std::string_view tunnel_state_name(TunnelState state) {
  switch (state) {
    case TunnelState::connecting: return "connecting";
    case TunnelState::online: return "online";
    case TunnelState::waiting: return "waiting";
    case TunnelState::stopped: return "stopped";
    case TunnelState::rejected: return "rejected";
  }
  return "stopped";
}

std::string_view tunnel_state_title(TunnelState state) {
  switch (state) {
    case TunnelState::connecting: return "Connecting";
    case TunnelState::online: return "Online";
    case TunnelState::waiting: return "Waiting";
    case TunnelState::stopped: return "Stopped";
    case TunnelState::rejected: return "Rejected";
  }
  return "Stopped";
}

json::Json write_tunnel_status(const TunnelStatus& s) {
  using json::Json;
  Json out = Json::object();
  out["state"] = tunnel_state_name(s.state);
  out["source_id"] = json::or_null(s.source_id);
  out["source_name"] = json::or_null(s.source_name);
  out["protocol"] = json::or_null(s.protocol);
  out["max_concurrency"] = s.max_concurrency;
  out["paused"] = s.paused;
  out["in_flight"] = s.in_flight;
  out["served"] = s.served;
  out["failed"] = s.failed;
  out["connected_at"] = json::or_null(s.connected_at);
  out["retry_at"] = json::or_null(s.retry_at);
  if (s.last_error) {
    Json e = Json::object();
    e["code"] = s.last_error->code;
    e["message"] = s.last_error->message;
    e["at"] = s.last_error->at;
    out["last_error"] = std::move(e);
  } else {
    out["last_error"] = nullptr;
  }
  return out;
}

void SharedTunnelStatus::deliver(std::uint64_t turn, const TunnelStatus& status) {
  std::unique_lock lock(delivery_mu_);
  delivery_cv_.wait(lock, [&] { return delivered_ + 1 == turn; });
  lock.unlock();
  // The turn passes on when the listener is done, also when it throws.
  struct PassOn {
    SharedTunnelStatus& self;
    std::uint64_t turn;
    ~PassOn() {
      {
        std::lock_guard done(self.delivery_mu_);
        self.delivered_ = turn;
      }
      self.delivery_cv_.notify_all();
    }
  } pass_on{*this, turn};
  listener_(status);
}

void set_last_error(SharedTunnelStatus& status, std::string_view code, std::string_view message) {
  LastError error{std::string(code), std::string(message), unix_now()};
  status.update([&](TunnelStatus& s) { s.last_error = std::move(error); });
}

}  // namespace tolvara::supplier_tunnel
