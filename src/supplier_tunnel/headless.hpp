// The headless start mode "--supplier-tunnel": one selling run from flags and environment
// variables, without window, keyring or stored settings, until the service ends it or the
// user ends it by a signal (Ctrl-C, a service manager's stop, a closed terminal).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supplier_tunnel/run_config.hpp"
#include "supplier_tunnel/status.hpp"

#ifndef TVA_TUNNEL_TOKEN_PREFIX
#define TVA_TUNNEL_TOKEN_PREFIX "tvst_"
#endif

namespace tolvara::supplier_tunnel {

// The first five characters of every tunnel token the service issues.
inline constexpr std::string_view tunnel_token_prefix = TVA_TUNNEL_TOKEN_PREFIX;
static_assert(tunnel_token_prefix.size() == 5);

// default_server: the service's API origin, used when neither --server nor
// TVA_TUNNEL_SERVER gives one.
std::string headless_usage(std::string_view default_server);

// The environment as the mode reads it (tests pass their own).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The flag's value when the flag was given (trimmed; blank is none, without falling back),
// else the variable's (trimmed; blank or unset is none).
std::optional<std::string> headless_option(const std::optional<std::string>& flag, const char* variable,
                                           const EnvLookup& env);

// The run's configuration from the options after "--supplier-tunnel", or the error text.
// Help is not handled here.
std::expected<TunnelConfig, std::string> headless_config(const std::vector<std::string>& args, const EnvLookup& env,
                                                         std::string_view default_server);

// The status line for a change, or nothing when state and last error are those printed last.
class HeadlessPrinter {
 public:
  std::optional<std::string> line(const TunnelStatus& status);

 private:
  TunnelState state_ = TunnelState::stopped;
  std::optional<LastError> error_;
};

// The mode: the process arguments (argv[1] is "--supplier-tunnel"); the exit status.
int supplier_tunnel_mode(int argc, char** argv, std::string_view default_server);

}  // namespace tolvara::supplier_tunnel
