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

struct CodexEdit {
  std::string text;
  // The text's last line had no line end: the edit ended it to set the entry's table after it.
  bool line_end_added = false;
};

// The text with [mcp_servers.tolvara] set to the entry, or without it when there is none.
// The result is read back and compared with what was meant before it is handed out; a
// file that does not parse, whose mcp_servers is not a table of its own, or that this
// editor cannot change safely, gives an error and no text.
// A removal keeps the line end before a table that ends the file, unless `line_end_added`
// says that an earlier edit put it there (the table then still follows that line).
kernel::ApiResult<CodexEdit> set_codex_mcp_server(std::string_view text, const std::optional<CodexMcpEntry>& entry,
                                                  bool line_end_added = false);

// True when the text parses and its mcp_servers (a table or an inline table) holds "tolvara".
bool codex_has_mcp_entry(std::string_view text);
// True when the text parses and its "tolvara" server is exactly the entry this program
// writes: the command and endpoint given, the bridge's one argument "--mcp" and a key, in
// exactly the lines this editor writes, with nothing added. Any other entry of that name
// (another command or endpoint, another member, a comment among its lines, a table of its
// own for its environment) is the user's.
bool codex_has_own_mcp_entry(std::string_view text, const std::string& command, const std::string& url);
// The command, key and endpoint of the text's "tolvara" server, when it parses and each of
// them is a text where the program writes it; nothing otherwise.
std::optional<CodexMcpEntry> codex_mcp_entry(std::string_view text);

}  // namespace tolvara::tools
