// The nine coding tools and what their own configuration says: pointed at the service, at
// another endpoint, or at nothing. Everything here only reads, and reads afresh on every
// call; no failure is reported, each one shows in the status instead.
#pragma once

#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/api_error.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "tools/environment.hpp"

namespace tolvara::kernel {
struct AppState;
}

namespace tolvara::tools {

namespace fs = std::filesystem;

// The two letters every key of the service begins with ("tv-...").
inline constexpr std::string_view kKeyLeadIn = "tv";

// Where Gemini CLI sends requests when its settings name no other address.
inline constexpr std::string_view kGeminiApiOrigin = "https://generativelanguage.googleapis.com";

enum class Connection { tolvara, other, none };
std::string_view connection_name(Connection connection);

// (role, model id), such as ("opus", "claude-opus-4").
using ModelPair = std::pair<std::string, std::string>;

struct ToolStatus {
  std::string id;
  std::optional<std::string> cli;  // the command's full path
  bool desktop_app = false;
  std::string config_path;
  bool config_exists = false;
  Connection connection = Connection::none;
  std::optional<std::string> key_prefix;  // only with Connection::tolvara
  std::optional<std::string> other_host;  // only with Connection::other
  std::vector<ModelPair> models;          // empty with Connection::none
  bool has_backup = false;

  bool operator==(const ToolStatus&) const = default;
};

// The page's form: keys in field order, absent texts as null, models as [role, model].
json::Json status_json(const ToolStatus& status);
json::Json statuses_json(const std::vector<ToolStatus>& statuses);

// What one configuration says before the connection is decided.
struct ConfigReading {
  std::vector<ModelPair> models;
  std::optional<std::string> base_url;
  std::optional<std::string> key;
  // The configuration selects a mode that does not go through a base address.
  bool configured_elsewhere = false;
};

struct ConfigLocation {
  fs::path folder;
  std::string file;  // empty for an id outside the table
  fs::path path() const { return folder / file; }
};

// What the program knows of each of the nine tools, one row per tool.
struct ToolFacts {
  std::string_view id;
  std::string_view command;  // the name of its command on the search path
  // Its configuration folder and file name.
  ConfigLocation (*location)(const Environment& environment);
  // What its configuration text says (nothing: the file could not be read); the folder is
  // the configuration's.
  ConfigReading (*read)(const std::optional<std::string>& text, const fs::path& folder);
  // A file beside the configuration that counts as part of it (Gemini CLI's ".env").
  std::string_view companion_file;
  // The configuration lies in the home folder itself (Aider), so its backups go to
  // ~/.tolvara-backup/<id> instead of a "tolvara-backup" folder beside it.
  bool backup_under_home = false;
};

// The nine tools; every list of tools is in this order.
std::span<const ToolFacts> tool_table();
// The tool's row; nothing for an id outside the table.
const ToolFacts* find_tool_facts(std::string_view id);

// The user's home folder: HOME, else the account's home folder, else ".".
fs::path home_folder();

// The tool's configuration folder and file name (Kilo: the first of its candidate names
// that exists as a regular file). An id outside the table: the home folder, no file.
ConfigLocation tool_config_location(std::string_view id, const Environment& environment);

// The text at the end of a walk through object members; an empty text counts as absent.
std::optional<std::string> json_str_at(const json::Json& value, std::initializer_list<std::string_view> keys);
// (role, text) when the settings hold a text under "env" and the variable's name.
std::optional<ModelPair> settings_env_value(const json::Json& settings, std::string_view role, std::string_view name);
// The text under "env" and the given name; no name gives nothing.
std::optional<std::string> env_value_named(const std::optional<std::string>& name, const json::Json& settings);

// Reads the configuration text of one tool (nothing: the file could not be read). The
// folder is where Gemini CLI's ".env" lies. Text that does not parse reads as nothing
// configured.
ConfigReading read_tool_config(std::string_view id, const std::optional<std::string>& text, const fs::path& folder);

// The shown part of a key of the service's form ("tv-<16 hex>-<6>"); nothing for any
// other key.
std::optional<std::string> key_prefix_of(std::string_view key);

struct Decision {
  Connection connection = Connection::none;
  std::optional<std::string> key_prefix;
  std::optional<std::string> other_host;
  std::vector<ModelPair> models;
};
Decision decide_connection(ConfigReading reading, std::string_view service_host);

ToolStatus inspect_tool(std::string_view id, const Environment& environment);
// The nine statuses in table order. Blocks on file reads.
std::vector<ToolStatus> detect_all_tools(const Environment& environment);

// The system's name from os-release's PRETTY_NAME, else "Linux".
std::string os_name(const fs::path& os_release = "/etc/os-release");

// Scans on the blocking pool for asynchronous callers, in the environment of the state's
// services. Each one reads all nine tools.
Task<std::vector<ToolStatus>> detect_tools_task(const kernel::AppState& state);
Task<std::optional<ToolStatus>> tool_status_task(const kernel::AppState& state, std::string id);
Task<std::optional<ToolStatus>> codex_status_task(const kernel::AppState& state);
Task<std::optional<std::string>> tool_cli_path(const kernel::AppState& state, std::string id);
Task<std::optional<std::string>> claude_cli_task(const kernel::AppState& state);

struct DiagnosticsScan {
  std::string os_name;
  std::vector<ToolStatus> tools;
};
Task<DiagnosticsScan> diagnostics_scan_task(const kernel::AppState& state);

// The page's "detect_tools": the nine statuses; only a failed worker is an error.
Task<kernel::ApiResult<json::Json>> detect_tools(const kernel::AppState& state);

}  // namespace tolvara::tools
