// The stdio MCP bridge ("--mcp"): JSON-RPC messages, one per line on standard input, are
// posted to the service's MCP endpoint, and every answer is written to standard output as
// one JSON line. Nothing else ever reaches standard output in this mode.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace tolvara::tools {

// The start mode: reads TOLVARA_API_KEY and TOLVARA_MCP_URL and runs the bridge until its
// input ends. 0 when the input ended, 1 when it could not start, 2 without a key.
int mcp_mode();

// The bridge on a single-threaded runner; waits at most `drain` for the forwards still
// running once the input has ended.
int run_mcp_bridge(const std::string& api_key, const std::string& endpoint,
                   std::chrono::milliseconds drain = std::chrono::seconds(30));

json::Json jsonrpc_error(const std::optional<json::Json>& id, int code, std::string_view message);
std::optional<json::Json> message_id(const json::Json& message);
std::string mcp_http_error_text(int status, std::string_view body);
// The JSON values carried by the "data:" lines of the events in the text.
std::vector<json::Json> parse_sse_events(std::string_view text);

}  // namespace tolvara::tools
