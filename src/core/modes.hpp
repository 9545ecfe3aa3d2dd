// The headless start modes; each lives in its own subsystem and returns the exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvara::core {

int mcp_mode();                                              // "--mcp": the stdio MCP bridge
int supplier_tunnel_mode(int argc, char** argv);             // "--supplier-tunnel": the headless tunnel
int write_hosts_mode(const std::vector<std::string>& args);  // "--antigravity-write-hosts"

// What a mode that this build does not carry yet answers: a line on standard error, 2.
int mode_not_available(std::string_view mode);

}  // namespace tolvara::core
