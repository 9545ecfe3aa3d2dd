// One attempt of the supplier tunnel: the WebSocket connection to the service's tunnel
// endpoint (TLS, or plain TCP to this computer only), hello and welcome, then serving the
// service's requests until the connection ends. Every way it can end is a TunnelEnd.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"
#include "supplier_tunnel/commands.hpp"
#include "supplier_tunnel/forward.hpp"
#include "supplier_tunnel/protocol.hpp"
#include "supplier_tunnel/proxy_connect.hpp"
#include "supplier_tunnel/run_config.hpp"
#include "supplier_tunnel/status.hpp"

namespace tolvara::supplier_tunnel {

inline constexpr std::string_view tunnel_path = "/api/v1/supplier/tunnel/connect";
inline constexpr std::chrono::seconds tunnel_handshake_timeout{20};

// The connection's time limits, at their production values unless a test sets them.
struct ConnectionTimings {
  Duration welcome = std::chrono::seconds(15);
  Duration handshake = tunnel_handshake_timeout;  // the upgrade; also the TLS handshake
  Duration silence = std::chrono::seconds(60);
  Duration long_lived = std::chrono::seconds(30);
  Duration answer_idle = answer_idle_limit;
  std::optional<Duration> heartbeat;              // instead of the welcome's period
  Duration close_wait = std::chrono::seconds(2);  // for the service's answer to our close
  ConnectOptions connect;
  std::optional<std::string> ca_file;  // trust only this file instead of the system's roots
};

// The text at the JSON pointer "/error/{name}" of a refused upgrade's body; "" otherwise.
std::string refusal_field(std::string_view body, std::string_view name);

// The outcome of an upgrade answered with another status than 101.
TunnelEnd end_for_refusal(unsigned status, std::string_view body);

// Runs on the executor of `wakeup` (a strand or a single-threaded runner), which the
// command receiver's senders notify. Commands are read only while online.
Task<TunnelEnd> run_connection(const TunnelConfig& config, SharedTunnelStatus& status, CommandReceiver& commands,
                               RunFlags& flags, std::shared_ptr<Wakeup> wakeup, const ConnectionTimings& timings = {});

}  // namespace tolvara::supplier_tunnel
