// The service's MCP entry in Codex's config.toml. The file is the user's: the edit changes
// only the lines of the entry's own table and leaves every other byte where it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/api_error.hpp"

namespace tolvara::tools {

struct CodexMcpEntry {
  std::string command;  // the executable that runs the bridge
  std::string secret;   // the API key
  std::string url;      // the MCP endpoint
};

// The text with [mcp_servers.tolvara] set to the entry, or without it when there is none.
// The result is read back and compared with what was meant before it is handed out; a
// file that does not parse, whose mcp_servers is not a table of its own, or that this
// editor cannot change safely, gives an error and no text.
kernel::ApiResult<std::string> set_codex_mcp_server(std::string_view text, const std::optional<CodexMcpEntry>& entry);

// True when the text parses and its mcp_servers (a table or an inline table) holds "tolvara".
bool codex_has_mcp_entry(std::string_view text);

}  // namespace tolvara::tools
