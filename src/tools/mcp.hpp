// The service's MCP server in four MCP clients: Claude Code (through its own command line),
// Codex (config.toml), Cursor and the Claude desktop app (JSON files). The program's entry is
// exactly the entry it writes; a file that belongs to another program is copied beside it
// before a change could drop anything the user wrote (tools/settings_file.hpp), and then
// replaced whole, never half-written.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api_error.hpp"
#include "platform/json.hpp"
#include "platform/start_path.hpp"
#include "platform/runtime.hpp"
#include "tools/environment.hpp"

namespace tolvara::kernel {
struct AppState;
}

namespace tolvara::tools {

namespace fs = std::filesystem;

// The service's MCP endpoint: the API origin followed by "/v1/mcp".
std::string mcp_url();

std::vector<fs::path> claude_code_user_config_paths(const Environment& environment);
fs::path codex_config_path(const Environment& environment);
fs::path cursor_mcp_config_path();
fs::path claude_desktop_config_path();

// The command a bridge entry names: the path that starts this program later
// (platform/start_path.hpp), as it is now. Nothing, and the refusal says why, when there is
// none. A writer asks start_path::program() once and names the command from that answer
// right before each write.
using StartAnswer = std::expected<start_path::Program, start_path::NoPath>;
std::optional<std::string> bridge_available();
kernel::ApiResult<std::string> bridge_command(const StartAnswer& start);
json::Json bridge_server_entry(const std::string& executable, const std::string& secret);
json::Json remote_server_entry(const std::string& secret);

// The file's root object; a missing, empty or blank file is an empty object. Anything that
// is not a JSON object, and a path that is not a regular file, is refused, naming the file.
kernel::ApiResult<json::Json> read_json_object(const fs::path& path);
bool has_mcp_entry(const json::Json& value);

// The two forms of the program's entry: the bridge (this program started with "--mcp" and
// the key in its environment) and the remote entry (the service's endpoint with the key in
// an "Authorization" header).
enum class McpEntryForm { bridge, remote };
// Which bridge commands make an entry the program's own. The program's entry names the path
// that starts it now, or named the path where the program's file was found at its start:
// such an entry is the program's, whatever happened to that file since (a package manager or
// the program's own update replaced it, it was removed). One that an earlier start wrote may
// name another install of the program (it was moved, or started from an AppImage whose mount
// has gone since): such an entry is still the program's when its key is one the program
// keeps for the signed-in account. With a key the program does not keep, it is the user's.
struct OwnEntryRule {
  std::optional<std::string> command;     // the command the program writes now
  std::vector<std::string> kept_secrets;  // the keys it keeps for the signed-in account (and learnt of it)
  std::optional<std::string> started_at;  // the path that started it, as the check found it at its start
  fs::path executable;                    // the running executable, as the system named it at the start
  // The path that starts the program is unknown because its check ran out of time: whether an
  // entry of the program's form names this program cannot be told from its command.
  bool check_cut_short = false;
  // The rule for the call's one answer of the path that starts the program (the command is
  // set right before each write).
  static OwnEntryRule of(const StartAnswer& start, std::vector<std::string> kept_secrets);
  // The command is `command` or `started_at`, or an absolute path that names another install
  // of the program (a file of the name the program's executable or its start path has,
  // whether it is still there or not, or an AppImage) and the key is a kept one.
  bool owns(const std::string& entry_command, const std::string& secret) const;
  // The command is `command` or `started_at`: the entry is the program's whatever its key.
  bool names_this_program(const std::string& entry_command) const;
};
// True when mcpServers.tolvara is exactly the entry this program writes in that form, with
// some key: the bridge's command one that the rule owns with that key and its endpoint the
// service's, the remote entry's address the service's endpoint, and no other member at any
// level. An entry of that name in any other form is the user's own.
bool has_own_mcp_entry(const json::Json& value, McpEntryForm form, const OwnEntryRule& rule);
// Sets (or, with no entry, removes) mcpServers.tolvara, keeping every other member's place.
json::Json insert_mcp_server(json::Json root, std::optional<json::Json> entry);

// The environment Claude Code's command runs with: this program's own, with PATH the tools'
// search path and CLAUDE_CONFIG_DIR as the tools' environment has it (so that the command
// writes where the status reads).
std::vector<std::string> claude_environment(const Environment& environment);
// Runs Claude Code's command with the arguments, the environment and `input` on its
// standard input, and waits at most limit. Blocks.
kernel::ApiResult<void> run_claude_blocking(const std::string& program, const std::vector<std::string>& args,
                                            const std::vector<std::string>& environment,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60),
                                            std::string_view input = {});
Task<kernel::ApiResult<void>> run_claude_mcp(const kernel::AppState& state, std::vector<std::string> args,
                                             std::string input = {});

// The four rows with the endpoint and the bridge (the command that bridge_available()
// names, or the one given). Blocks on file reads and tool scans. A settings path that is not
// a regular file is an error that names it.
kernel::ApiResult<json::Json> mcp_target_status(const Environment& environment);
kernel::ApiResult<json::Json> mcp_target_status(const Environment& environment,
                                                const std::optional<std::string>& bridge);

// The page's commands.
Task<kernel::ApiResult<json::Json>> mcp_status(const kernel::AppState& state);
Task<kernel::ApiResult<json::Json>> mcp_set(kernel::AppState& state, std::string target,
                                            std::optional<std::string> key_id);

}  // namespace tolvara::tools
