#include "tools/mcp.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "account/key_secrets.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "kernel/args.hpp"
#include "platform/files.hpp"
#include "platform/image_check.hpp"
#include "platform/log.hpp"
#include "platform/start_path.hpp"
#include "platform/text.hpp"
#include "tools/config_text.hpp"
#include "tools/environment.hpp"
#include "tools/mcp_toml.hpp"
#include "tools/script_process.hpp"
#include "tools/settings_file.hpp"
#include "tools/settings_notes.hpp"
#include "tools/tool_status.hpp"

namespace tolvara::tools {

using json::Json;
using kernel::ApiResult;
using kernel::other_error;

namespace {

constexpr std::string_view kMcpLog = "tolvara_connect_lib::mcp";

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A file that cannot be read (not a regular file, say) is an error that names it; one that is
// no JSON object holds no entry.
ApiResult<bool> json_file_has_entry(const fs::path& path) {
  auto read = read_settings_file(path);
  if (!read) return std::unexpected(read.error());
  if (!*read) return false;
  auto parsed = json::parse((*read)->bytes);
  return parsed && has_mcp_entry(*parsed);
}

Json target_row(std::string_view id, bool available, bool installed, const fs::path& path) {
  Json row = Json::object();
  row["id"] = id;
  row["available"] = available;
  row["installed"] = installed;
  row["path"] = path_text(path);
  return row;
}

}  // namespace

std::string mcp_url() { return account::api_base_url() + "/v1/mcp"; }

std::vector<fs::path> claude_code_user_config_paths(const Environment& environment) {
  std::vector<fs::path> paths;
  if (auto dir = env_path_var(environment, "CLAUDE_CONFIG_DIR")) paths.push_back(*dir / ".claude.json");
  paths.push_back(home_folder() / ".claude.json");
  return paths;
}

fs::path codex_config_path(const Environment& environment) { return tool_config_location("codex", environment).path(); }

fs::path cursor_mcp_config_path() { return home_folder() / ".cursor" / "mcp.json"; }

fs::path claude_desktop_config_path() {
  fs::path config_home = home_folder() / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config_home = xdg;
  return config_home / "Claude" / "claude_desktop_config.json";
}

// The path that starts the program later as it is now, as a text; nothing when it lies in a
// passing place.
ApiResult<std::string> bridge_command(const StartAnswer& start) {
  if (!start) return std::unexpected(other_error(start.error().sentence));
  auto path = start->now();
  if (!path) return std::unexpected(other_error(path.error()));
  std::string text = path_text(*path);
  if (text.empty() || text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/TOLVARA")) {
    return std::unexpected(other_error("move TOLVARA Connect into Applications and open it from there first"));
  }
  return text;
}

std::optional<std::string> bridge_available() {
  auto command = bridge_command(start_path::program());
  if (!command) return std::nullopt;
  return std::move(*command);
}

Json bridge_server_entry(const std::string& executable, const std::string& secret) {
  Json entry = Json::object();
  entry["command"] = executable;
  entry["args"] = Json::array({"--mcp"});
  entry["env"] = Json::object();
  entry["env"]["TOLVARA_API_KEY"] = secret;
  entry["env"]["TOLVARA_MCP_URL"] = mcp_url();
  return entry;
}

Json remote_server_entry(const std::string& secret) {
  Json entry = Json::object();
  entry["url"] = mcp_url();
  entry["headers"] = Json::object();
  entry["headers"]["Authorization"] = "Bearer " + secret;
  return entry;
}

namespace {

// The root object of the file's bytes as read (none: no file).
ApiResult<Json> json_object_in(const fs::path& path, const std::optional<SettingsBytes>& read) {
  if (!read || read->bytes.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto parsed = json::parse(read->bytes);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(other_error(path_text(path) + " is not a JSON object; nothing was changed"));
  }
  return std::move(*parsed);
}

}  // namespace

ApiResult<Json> read_json_object(const fs::path& path) {
  auto read = read_settings_file(path);
  if (!read) return std::unexpected(read.error());
  return json_object_in(path, *read);
}

bool has_mcp_entry(const Json& value) {
  const Json* servers = json::find_member(value, "mcpServers");
  return servers && servers->is_object() && servers->contains("tolvara");
}

namespace {

// The same members with the same values at every level, in any order.
bool same_members(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return a == b;
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : b.items()) {
    const Json* other = json::find_member(a, name);
    if (!other || !same_members(*other, value)) return false;
  }
  return true;
}

}  // namespace

OwnEntryRule OwnEntryRule::of(const StartAnswer& start, std::vector<std::string> kept_secrets) {
  return OwnEntryRule{.command = std::nullopt,
                      .kept_secrets = std::move(kept_secrets),
                      .started_at = start ? std::optional(path_text(start->found_at())) : std::nullopt,
                      .executable = start_path::executable(),
                      .check_cut_short = !start && start.error().cut_short};
}

bool OwnEntryRule::names_this_program(const std::string& entry_command) const {
  return entry_command == command || entry_command == started_at;
}

bool OwnEntryRule::owns(const std::string& entry_command, const std::string& secret) const {
  if (names_this_program(entry_command)) return true;
  if (std::find(kept_secrets.begin(), kept_secrets.end(), secret) == kept_secrets.end()) return false;
  const fs::path named(entry_command);
  if (!named.is_absolute() || !named.has_filename()) return false;
  const auto same_name = [&named](const std::optional<std::string>& path) {
    return path && named.filename() == fs::path(*path).filename();
  };
  return (executable.has_filename() && named.filename() == executable.filename()) || same_name(command) ||
         same_name(started_at) || appimage::is_type2_image(named);
}

namespace {

// The command and the key of mcpServers.tolvara when it is exactly the bridge entry that the
// program writes, with some command and key.
struct BridgeForm {
  std::string command, secret;
};
std::optional<BridgeForm> bridge_form_entry(const Json& value) {
  const Json* servers = json::find_member(value, "mcpServers");
  const Json* entry = servers ? json::find_member(*servers, "tolvara") : nullptr;
  const Json* env = entry ? json::find_member(*entry, "env") : nullptr;
  const auto secret = env ? json::text_member(*env, "TOLVARA_API_KEY") : std::nullopt;
  const auto command = entry ? json::text_member(*entry, "command") : std::nullopt;
  if (!secret || !command || !same_members(*entry, bridge_server_entry(*command, *secret))) return std::nullopt;
  return BridgeForm{*command, *secret};
}

}  // namespace

bool has_own_mcp_entry(const Json& value, McpEntryForm form, const OwnEntryRule& rule) {
  // The key is the one thing of the entry that varies; with it, the entry must be what the
  // program would write now.
  if (form == McpEntryForm::bridge) {
    const auto entry = bridge_form_entry(value);
    return entry && rule.owns(entry->command, entry->secret);
  }
  const Json* servers = json::find_member(value, "mcpServers");
  const Json* entry = servers ? json::find_member(*servers, "tolvara") : nullptr;
  if (!entry) return false;
  const Json* headers = json::find_member(*entry, "headers");
  const auto authorization = headers ? json::text_member(*headers, "Authorization") : std::nullopt;
  if (!authorization || !authorization->starts_with("Bearer ")) return false;
  return same_members(*entry, remote_server_entry(authorization->substr(7)));
}

Json insert_mcp_server(Json root, std::optional<Json> entry) {
  if (!root.is_object()) root = Json::object();
  if (!root.contains("mcpServers") || !root["mcpServers"].is_object()) root["mcpServers"] = Json::object();
  Json& servers = root["mcpServers"];
  if (entry) {
    servers["tolvara"] = std::move(*entry);
    return root;
  }
  if (!servers.contains("tolvara")) return root;
  // The last member takes the removed member's place; the others keep theirs.
  Json kept = Json::object();
  std::string last = servers.items().begin() == servers.items().end() ? "" : std::prev(servers.end()).key();
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    if (it.key() == "tolvara") {
      if (last != "tolvara") json::append_member(kept, last, servers.back());
    } else if (it.key() != last) {
      json::append_member(kept, it.key(), it.value());
    }
  }
  servers = std::move(kept);
  return root;
}

// ---- Claude Code's command line -----------------------------------------------------------

std::vector<std::string> claude_environment(const Environment& environment) {
  if (auto dir = env_path_var(environment, "CLAUDE_CONFIG_DIR")) {
    return environment_with({{"PATH", environment.search_path()}, {"CLAUDE_CONFIG_DIR", dir->native()}});
  }
  return environment_with({{"PATH", environment.search_path()}}, {"CLAUDE_CONFIG_DIR"});
}

ApiResult<void> run_claude_blocking(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& environment, std::chrono::milliseconds limit,
                                    std::string_view input) {
  auto run = run_bounded(program, args, environment, limit, 1u << 20, input);
  if (!run) return std::unexpected(other_error(run.error()));
  if (run->timed_out) return std::unexpected(other_error("Claude Code did not answer within a minute"));
  if (run->code && *run->code == 0) return {};
  const std::string errors = text::utf8_lossy(run->err);
  for (auto line : split_lines(errors)) {
    auto trimmed = text::trim_white_space(line);
    if (trimmed.empty()) continue;
    return std::unexpected(other_error(std::string(text::cut_chars(trimmed, 300))));
  }
  return std::unexpected(other_error("claude mcp failed"));
}

Task<ApiResult<void>> run_claude_mcp(const kernel::AppState& state, std::vector<std::string> args, std::string input) {
  std::optional<std::string> program;
  try {
    program = co_await claude_cli_task(state);
  } catch (const std::exception&) {
  }
  if (!program) co_return std::unexpected(other_error("Claude Code is not installed"));
  // Captures by reference only: the lambda is a temporary of the co_await (see await_handover).
  const std::string& command = *program;
  const Environment& environment = state.services.tool_environment;
  co_return co_await runtime::on_blocking([&command, &args, &environment, &input] {
    return run_claude_blocking(command, args, claude_environment(environment), std::chrono::seconds(60), input);
  });
}

// ---- Status ---------------------------------------------------------------------------------

ApiResult<Json> mcp_target_status(const Environment& environment) {
  return mcp_target_status(environment, bridge_available());
}

ApiResult<Json> mcp_target_status(const Environment& environment, const std::optional<std::string>& bridge) {
  Json targets = Json::array();

  auto claude_paths = claude_code_user_config_paths(environment);
  bool claude_installed = false;
  for (const auto& p : claude_paths) {
    auto has = json_file_has_entry(p);
    if (!has) return std::unexpected(has.error());
    if (*has) {
      claude_installed = true;
      break;
    }
  }
  targets.push_back(target_row("claude-code", inspect_tool("claude-code", environment).cli.has_value(),
                               claude_installed, claude_paths.front()));

  fs::path codex = codex_config_path(environment);
  bool codex_available = is_folder(codex.parent_path()) || inspect_tool("codex", environment).cli.has_value();
  auto codex_file = read_settings_file(codex);
  if (!codex_file) return std::unexpected(codex_file.error());
  const bool codex_installed =
      *codex_file && text::valid_utf8((*codex_file)->bytes) && codex_has_mcp_entry((*codex_file)->bytes);
  targets.push_back(target_row("codex", codex_available, codex_installed, codex));

  fs::path cursor = cursor_mcp_config_path();
  fs::path desktop = claude_desktop_config_path();
  auto cursor_entry = json_file_has_entry(cursor);
  if (!cursor_entry) return std::unexpected(cursor_entry.error());
  auto desktop_entry = json_file_has_entry(desktop);
  if (!desktop_entry) return std::unexpected(desktop_entry.error());
  targets.push_back(target_row("cursor", is_folder(cursor.parent_path()), *cursor_entry, cursor));
  targets.push_back(target_row("claude-desktop", is_folder(desktop.parent_path()), *desktop_entry, desktop));

  Json status = Json::object();
  status["url"] = mcp_url();
  status["bridge"] = json::or_null(bridge);
  status["targets"] = std::move(targets);
  return status;
}

namespace {

// The status with the bridge that `start` names now; without an answer, one asked for here.
// The caller waits for it, so `start` stays its own.
Task<ApiResult<Json>> mcp_status_with(const kernel::AppState& state, const StartAnswer* start) {
  const Environment* environment = &state.services.tool_environment;
  std::string failure;
  try {
    co_return co_await runtime::on_blocking([environment, start] {
      if (!start) return mcp_target_status(*environment);
      auto command = bridge_command(*start);
      return mcp_target_status(*environment, command ? std::optional(*command) : std::nullopt);
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(other_error(failure));
}

}  // namespace

Task<ApiResult<Json>> mcp_status(const kernel::AppState& state) { return mcp_status_with(state, nullptr); }

namespace {

// Writes a settings file anew with the entry set (or removed). `before`: the file as it was
// read under the lock, when there was one. A file that holds exactly the program's entry
// (`own_entry`) loses nothing of the user's by the change and is never copied, so no backup
// ever holds the program's entry or its key; any other file is changed only once a copy of
// it as it was is whole on disk (tools/settings_file.hpp): the user's file before the
// program first changes it, and a "tolvara" entry of the user's before it is replaced or
// removed. `line_end`: the file, once written, holds the program's table after a line end
// that the program added; the note that says so is kept before the file changes, and a note
// that cannot be kept leaves the file as it was.
ApiResult<void> write_settings_change(const fs::path& path, const std::optional<SettingsBytes>& before,
                                      SettingsNotes& notes, bool own_entry, bool line_end, std::string_view text) {
  if (line_end) {
    notes.set_line_end_added(path, true);
    if (auto saved = notes.save(); !saved) {
      return std::unexpected(other_error("the note on " + path_text(path) + " could not be kept: " + saved.error() +
                                         "; nothing was changed"));
    }
  }
  if (own_entry || !before) {
    // What a killed copy left goes all the same.
    files::remove_leftover_temporaries(settings_backup_path(path));
  } else if (auto backed_up = backup_settings_file(path, *before); !backed_up) {
    (void)notes.save();
    return backed_up;
  }
  auto written = write_settings_atomically(path, text);
  if (written) notes.set_line_end_added(path, line_end);  // the written file is another file
  (void)notes.save();
  return written;
}

// The bridge's command right before a write, named by the call's one answer; the rule owns
// the entries that name it. Only an entry to write needs it: a removal goes on without it,
// owning the program's entries by their keys (but see unsure_of_own_entry).
ApiResult<std::optional<std::string>> command_now(const StartAnswer& start, bool writing, OwnEntryRule& rule) {
  auto command = bridge_command(start);
  rule.command = command ? std::optional(*command) : std::nullopt;
  if (!command && writing) return std::unexpected(command.error());
  return rule.command;
}

// A removal whose path that starts the program is unknown because the check ran out of time
// cannot tell whether an entry of the program's own form, with a key it does not keep, names
// this program or another install: the entry stays as it is, rather than go into a backup
// with the program's key. The user tries again (the check may have its time then).
ApiResult<void> unsure_of_own_entry(const fs::path& path, const OwnEntryRule& rule, bool own_form, bool own_entry) {
  if (!rule.check_cut_short || !own_form || own_entry) return {};
  return std::unexpected(other_error("TOLVARA Connect could not tell whether the entry in " + path_text(path) +
                                     " is its own (the check of the AppImage it runs from ran out of time); nothing "
                                     "was changed; try again"));
}

ApiResult<void> set_codex(const Environment& environment, const std::optional<std::string>& secret,
                          OwnEntryRule rule, const StartAnswer& start) {
  const fs::path path = codex_config_path(environment);
  auto lock = SettingsFilesLock::acquire();
  if (!lock) return std::unexpected(other_error(lock.error() + "; nothing was changed"));
  SettingsNotes notes = SettingsNotes::load();
  auto read = read_settings_file(path);
  if (!read) return std::unexpected(read.error());
  const std::string current = *read ? (*read)->bytes : std::string();
  if (!text::valid_utf8(current)) return std::unexpected(other_error("stream did not contain valid UTF-8"));
  auto command = command_now(start, secret.has_value(), rule);
  if (!command) return std::unexpected(command.error());
  std::optional<CodexMcpEntry> entry;
  if (secret) entry = CodexMcpEntry{**command, *secret, mcp_url()};
  // A note counts while the file holds the program's entry: a file the user took the entry
  // out of, or put an entry of their own in, is the user's again.
  const auto found = *read ? codex_mcp_entry(current) : std::nullopt;
  const bool own_form = found && codex_has_own_mcp_entry(current, found->command, mcp_url());
  const bool own_entry = own_form && rule.owns(found->command, found->secret);
  if (auto unsure = unsure_of_own_entry(path, rule, own_form, own_entry); !unsure) return unsure;
  const bool noted = own_entry && notes.line_end_added(path);
  if (!own_entry && notes.line_end_added(path)) notes.set_line_end_added(path, false);
  auto edited = set_codex_mcp_server(current, entry, noted);
  if (!edited || (!entry && edited->text == current)) {  // nothing to remove: nothing is written
    (void)notes.save();
    if (!edited) return std::unexpected(edited.error());
    return {};
  }
  const bool line_end = entry && (noted || edited->line_end_added);
  return write_settings_change(path, *read, notes, own_entry, line_end, edited->text);
}

// The remote form's entry is the key's alone; the bridge's names the program's command.
ApiResult<void> set_json_target(const fs::path& path, const std::optional<std::string>& secret, McpEntryForm form,
                                OwnEntryRule rule, const StartAnswer& start) {
  auto lock = SettingsFilesLock::acquire();
  if (!lock) return std::unexpected(other_error(lock.error() + "; nothing was changed"));
  auto read = read_settings_file(path);
  if (!read) return std::unexpected(read.error());
  auto parsed = json_object_in(path, *read);
  if (!parsed) return std::unexpected(parsed.error());
  Json object = std::move(*parsed);
  std::optional<Json> entry;
  if (form == McpEntryForm::bridge) {
    auto command = command_now(start, secret.has_value(), rule);
    if (!command) return std::unexpected(command.error());
    if (secret) entry = bridge_server_entry(**command, *secret);
  } else if (secret) {
    entry = remote_server_entry(*secret);
  }
  if (!entry && !has_mcp_entry(object)) return {};  // nothing to remove: nothing is written
  // A null "mcpServers" holds no servers; any other value that is not an object is the
  // user's and stays.
  if (const Json* servers = json::find_member(object, "mcpServers");
      servers && !servers->is_object() && !servers->is_null()) {
    return std::unexpected(other_error("mcpServers in " + path_text(path) + " is not an object; nothing was changed"));
  }
  const bool own_entry = has_own_mcp_entry(object, form, rule);
  const bool own_form = form == McpEntryForm::bridge && bridge_form_entry(object).has_value();
  if (auto unsure = unsure_of_own_entry(path, rule, own_form, own_entry); !unsure) return unsure;
  std::string printed;
  try {
    printed = json::pretty(insert_mcp_server(std::move(object), std::move(entry))) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(other_error(e.what()));
  }
  SettingsNotes none = SettingsNotes::load(std::nullopt);
  return write_settings_change(path, *read, none, own_entry, false, printed);
}

// The key of the bridge entry in the settings file of Codex or of the Claude desktop app, when
// the entry names another command than those of the rule (the one the program writes now, and
// where its file was found at its start): whether that entry is the program's own depends on
// whether its key is one of the account's. Read without the settings lock: a file changed
// meanwhile only leaves its entry the user's.
std::optional<std::string> moved_entry_secret(const Environment& environment, bool codex, const OwnEntryRule& rule) {
  std::optional<std::string> found_command, secret;
  if (codex) {
    auto read = read_settings_file(codex_config_path(environment));
    if (!read || !*read || !text::valid_utf8((*read)->bytes)) return std::nullopt;
    auto found = codex_mcp_entry((*read)->bytes);
    if (!found) return std::nullopt;
    found_command = found->command;
    secret = found->secret;
  } else {
    auto object = read_json_object(claude_desktop_config_path());
    if (!object) return std::nullopt;
    const Json* servers = json::find_member(*object, "mcpServers");
    const Json* entry = servers ? json::find_member(*servers, "tolvara") : nullptr;
    const Json* env = entry ? json::find_member(*entry, "env") : nullptr;
    if (!env) return std::nullopt;
    found_command = json::text_member(*entry, "command");
    secret = json::text_member(*env, "TOLVARA_API_KEY");
  }
  if (!found_command || !secret || rule.names_this_program(*found_command)) return std::nullopt;
  return secret;
}

std::vector<std::string> claude_removal() { return {"mcp", "remove", "-s", "user", "tolvara"}; }

// Claude Code's entry: read from standard input, so that the key is never on a command line
// that every user of the computer can see. A Claude Code that does not know that command
// gets no entry: the answer says to update it.
Task<ApiResult<void>> set_claude_code(const kernel::AppState& state, const std::optional<std::string>& secret) {
  auto removal = claude_removal();
  if (!secret) co_return co_await run_claude_mcp(state, std::move(removal));
  (void)co_await run_claude_mcp(state, std::move(removal));
  Json entry = Json::object();
  entry["type"] = "http";
  const Json remote = remote_server_entry(*secret);
  for (const auto& [name, value] : remote.items()) entry[name] = value;
  std::vector<std::string> from_input{"mcp", "add-json", "-s", "user", "tolvara", "-"};
  auto added = co_await run_claude_mcp(state, std::move(from_input), json::compact(entry));
  if (added || added.error().message.find("unknown command") == std::string::npos) co_return added;
  log::warn(kMcpLog, "this Claude Code cannot read its MCP entry from standard input: no entry was added");
  co_return std::unexpected(other_error(
      "this Claude Code must be updated: it cannot read its MCP entry from standard input, and the API key is "
      "never put on its command line"));
}

}  // namespace

Task<ApiResult<Json>> mcp_set(kernel::AppState& state, std::string target, std::optional<std::string> key_id) {
  std::optional<std::string> secret;
  if (key_id) {
    if (!kernel::valid_uuid(*key_id)) co_return std::unexpected(other_error("invalid key id"));
    auto revealed = co_await account::key_secret_of(state, *key_id);
    if (!revealed) co_return std::unexpected(revealed.error());
    secret = std::move(*revealed);
  }
  // The key comes first (a valid one is revealed whatever the target); an unknown target is
  // refused before the start path is asked for.
  static constexpr std::string_view kTargets[] = {"codex", "cursor", "claude-desktop", "claude-code"};
  if (std::find(std::begin(kTargets), std::end(kTargets), target) == std::end(kTargets)) {
    co_return std::unexpected(other_error("unknown MCP target"));
  }
  const Environment* environment = &state.services.tool_environment;
  // The one answer of how the program is started later, for every step of this call (the
  // first one checks an AppImage the program runs from: on the blocking pool).
  const auto start = std::make_shared<StartAnswer>(std::unexpected(start_path::NoPath{}));
  // A removal from a file that may hold a bridge entry must tell the program's own entry from
  // another install's: a check cut short (its time ran out on a busy machine) is asked again
  // with its full time.
  const bool removal_of_bridge = !secret && (target == "codex" || target == "claude-desktop");
  (void)co_await runtime::on_blocking([&start, removal_of_bridge] {
    *start = start_path::program();
    if (removal_of_bridge && !*start && start->error().cut_short) *start = start_path::program_checked_in_full();
    return true;
  });
  // (Awaited on a line of its own: g++ 12 destroys an aggregate's member twice when a
  // co_await stands inside its initialiser.)
  auto kept = co_await account::kept_key_secrets(state);
  OwnEntryRule rule = OwnEntryRule::of(*start, std::move(kept));
  if (target == "codex" || target == "claude-desktop") {
    // An entry that an earlier start wrote from another install: after a restart its key may
    // be one of the account's that this run has not revealed yet.
    const bool codex = target == "codex";
    auto moved = co_await runtime::on_blocking([environment, codex, &start, &rule] {
      auto command = bridge_command(*start);
      rule.command = command ? std::optional(*command) : std::nullopt;
      return moved_entry_secret(*environment, codex, rule);
    });
    if (moved && std::find(rule.kept_secrets.begin(), rule.kept_secrets.end(), *moved) == rule.kept_secrets.end()) {
      const bool owned = co_await account::is_account_key_secret(state, *moved);
      if (owned) rule.kept_secrets.push_back(std::move(*moved));
    }
  }
  ApiResult<void> done;
  if (target == "codex") {
    done = co_await runtime::on_blocking(
        [environment, &secret, &rule, &start] { return set_codex(*environment, secret, rule, *start); });
  } else if (target == "cursor" || target == "claude-desktop") {
    const bool cursor = target == "cursor";
    done = co_await runtime::on_blocking([cursor, &secret, &rule, &start] {
      return cursor ? set_json_target(cursor_mcp_config_path(), secret, McpEntryForm::remote, rule, *start)
                    : set_json_target(claude_desktop_config_path(), secret, McpEntryForm::bridge, rule, *start);
    });
  } else {
    done = co_await set_claude_code(state, secret);
  }
  if (!done) co_return std::unexpected(done.error());
  co_return co_await mcp_status_with(state, start.get());
}

}  // namespace tolvara::tools
