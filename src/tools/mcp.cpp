#include "tools/mcp.hpp"

#include <cstdlib>

#include "account/key_secrets.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "kernel/args.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "tools/config_text.hpp"
#include "tools/mcp_toml.hpp"
#include "tools/script_process.hpp"
#include "tools/settings_notes.hpp"
#include "tools/tool_status.hpp"
#include "tools/environment.hpp"

namespace tolvara::tools {

using json::Json;
using kernel::ApiResult;
using kernel::other_error;

namespace {

constexpr std::string_view kMcpLog = "tolvara_connect_lib::mcp";

ApiResult<void> system_error(const files::IoError& e) { return std::unexpected(other_error(e.message)); }

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool json_file_has_entry(const fs::path& path) {
  auto object = read_json_object(path);
  return object && has_mcp_entry(*object);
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

std::optional<std::string> bridge_available() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  std::string text = path_text(exe);
  if (text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/TOLVARA")) return std::nullopt;
  return text;
}

ApiResult<std::string> bridge_command_path() {
  if (auto path = bridge_available()) return *path;
  return std::unexpected(other_error("move TOLVARA Connect into Applications and open it from there first"));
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

ApiResult<Json> read_json_object(const fs::path& path) {
  auto bytes = files::read_file_or_error(path);
  if (!bytes) {
    if (bytes.error().code == std::errc::no_such_file_or_directory) return Json::object();  // a dangling link too
    return std::unexpected(other_error(bytes.error().message));
  }
  if (bytes->find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(other_error(path_text(path) + " is not a JSON object; nothing was changed"));
  }
  return std::move(*parsed);
}

bool has_mcp_entry(const Json& value) {
  const Json* servers = json::find_member(value, "mcpServers");
  return servers && servers->is_object() && servers->contains("tolvara");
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

fs::path settings_backup_path(const fs::path& path) {
  std::string extension = path.extension().string();
  std::string old = extension.empty() ? "json" : extension.substr(1);
  if (!text::valid_utf8(old)) old = "json";
  fs::path backup = path;
  backup.replace_extension(old + ".tolvara-backup");
  return backup;
}

void backup_settings_file(const fs::path& path) {
  const fs::path backup = settings_backup_path(path);
  // What a copy that was killed midway left goes first.
  files::remove_leftover_temporaries(backup);
  std::error_code ec;
  const fs::file_status source = fs::status(path, ec);
  if (ec || !fs::is_regular_file(source)) return;
  if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found) return;
  auto bytes = files::read_file(path);
  if (!bytes) return;
  // Owner-only until it is complete, then moved into a free name only: whole or not at all,
  // and never over a backup that is there.
  (void)files::write_atomic(backup, *bytes,
                            files::AtomicWrite{.mode = source.permissions() & fs::perms::mask,
                                               .links = files::LinkPolicy::replace_link,
                                               .create_parents = false,
                                               .replace = false});
}

ApiResult<void> write_settings_atomically(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return std::unexpected(other_error("no folder for the settings file"));
  auto written = files::write_atomic(path, bytes,
                                     files::AtomicWrite{.mode = fs::perms::owner_read | fs::perms::owner_write,
                                                        .links = files::LinkPolicy::write_target,
                                                        .create_parents = true});
  if (!written && written.error().renaming) {
    return std::unexpected(other_error("failed to persist temporary file: " + written.error().message));
  }
  if (!written) return system_error(written.error());
  return {};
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

Task<ApiResult<void>> run_claude_mcp(const kernel::AppState& state, std::vector<std::string> args,
                                     std::string input) {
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

Json mcp_target_status(const Environment& environment) {
  Json targets = Json::array();

  auto claude_paths = claude_code_user_config_paths(environment);
  bool claude_installed = false;
  for (const auto& p : claude_paths) {
    if (json_file_has_entry(p)) {
      claude_installed = true;
      break;
    }
  }
  targets.push_back(target_row("claude-code", inspect_tool("claude-code", environment).cli.has_value(),
                               claude_installed, claude_paths.front()));

  fs::path codex = codex_config_path(environment);
  bool codex_available = is_folder(codex.parent_path()) || inspect_tool("codex", environment).cli.has_value();
  auto codex_text = read_config_text(codex);
  targets.push_back(target_row("codex", codex_available, codex_text && codex_has_mcp_entry(*codex_text), codex));

  fs::path cursor = cursor_mcp_config_path();
  targets.push_back(target_row("cursor", is_folder(cursor.parent_path()), json_file_has_entry(cursor), cursor));
  fs::path desktop = claude_desktop_config_path();
  targets.push_back(
      target_row("claude-desktop", is_folder(desktop.parent_path()), json_file_has_entry(desktop), desktop));

  Json status = Json::object();
  status["url"] = mcp_url();
  status["bridge"] = json::or_null(bridge_available());
  status["targets"] = std::move(targets);
  return status;
}

Task<ApiResult<Json>> mcp_status(const kernel::AppState& state) {
  const Environment* environment = &state.services.tool_environment;
  std::string failure;
  try {
    co_return co_await runtime::on_blocking([environment] { return mcp_target_status(*environment); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(other_error(failure));
}

namespace {

// A note counts while its file holds the entry: a file the user took the entry out of, or
// put in place of the program's, is the user's again.
std::optional<SettingsNote> current_note(SettingsNotes& notes, const fs::path& path, bool holds_entry) {
  auto note = notes.find(path);
  if (note && !holds_entry) {
    notes.forget(path);
    return std::nullopt;
  }
  return note;
}

// Writes a settings file anew with its entry set (or removed). The backup keeps the file as
// it was before this program first changed it; a file that this program created held
// nothing of the user's then, so it gets none, whatever its entry or the user's later edits
// hold. The note that says so is written before the file, and goes once the entry is out.
ApiResult<void> write_settings_change(const fs::path& path, SettingsNotes& notes,
                                      const std::optional<SettingsNote>& note, bool setting, bool existed,
                                      bool line_end_added, std::string_view text) {
  const bool created = note ? note->created : !existed;
  if (setting) {
    SettingsNote next = note.value_or(SettingsNote{.created = !existed});
    next.line_end = next.line_end || line_end_added;
    if (next.created || next.line_end) notes.put(path, next);
    notes.save();
  }
  if (created) {
    // What a killed copy left goes all the same.
    files::remove_leftover_temporaries(settings_backup_path(path));
  } else {
    backup_settings_file(path);
  }
  auto written = write_settings_atomically(path, text);
  if (written && !setting) notes.forget(path);
  notes.save();
  return written;
}

ApiResult<void> set_codex(const Environment& environment, const std::optional<std::string>& secret) {
  const fs::path path = codex_config_path(environment);
  std::lock_guard lock(settings_files_mutex());
  SettingsNotes notes = SettingsNotes::load();
  std::string current;
  bool existed = false;
  if (auto read = files::read_file_or_error(path)) {
    if (!text::valid_utf8(*read)) return std::unexpected(other_error("stream did not contain valid UTF-8"));
    current = std::move(*read);
    existed = true;
  } else if (read.error().code != std::errc::no_such_file_or_directory) {
    return system_error(read.error());
  }
  std::optional<CodexMcpEntry> entry;
  if (secret) {
    auto exe = bridge_command_path();
    if (!exe) return std::unexpected(exe.error());
    entry = CodexMcpEntry{*exe, *secret, mcp_url()};
  }
  const auto note = current_note(notes, path, existed && codex_has_mcp_entry(current));
  auto edited = set_codex_mcp_server(current, entry, note && note->line_end);
  if (!edited || (!entry && edited->text == current)) {  // nothing to remove: nothing is written
    notes.save();
    if (!edited) return std::unexpected(edited.error());
    return {};
  }
  return write_settings_change(path, notes, note, entry.has_value(), existed, edited->line_end_added, edited->text);
}

ApiResult<void> set_json_target(const fs::path& path, std::optional<Json> entry) {
  std::lock_guard lock(settings_files_mutex());
  SettingsNotes notes = SettingsNotes::load();
  std::error_code ec;
  const bool existed = fs::exists(path, ec);
  auto object = read_json_object(path);
  if (!object) return std::unexpected(object.error());
  const auto note = current_note(notes, path, has_mcp_entry(*object));
  auto refused = [&](kernel::ApiError error) -> ApiResult<void> {
    notes.save();
    return std::unexpected(std::move(error));
  };
  if (!entry && !has_mcp_entry(*object)) {  // nothing to remove: nothing is written
    notes.save();
    return {};
  }
  // A null "mcpServers" holds no servers; any other value that is not an object is the
  // user's and stays.
  if (const Json* servers = json::find_member(*object, "mcpServers");
      servers && !servers->is_object() && !servers->is_null()) {
    return refused(other_error("mcpServers in " + path_text(path) + " is not an object; nothing was changed"));
  }
  const bool setting = entry.has_value();
  std::string printed;
  try {
    printed = json::pretty(insert_mcp_server(std::move(*object), std::move(entry))) + "\n";
  } catch (const std::exception& e) {
    return refused(other_error(e.what()));
  }
  return write_settings_change(path, notes, note, setting, existed, false, printed);
}

std::vector<std::string> claude_removal() { return {"mcp", "remove", "-s", "user", "tolvara"}; }

// Claude Code's entry: read from standard input, so that the key is never on a command line
// that every user of the computer can see. A Claude Code that does not know that command
// gets the key in its arguments.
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
  log::warn(kMcpLog,
            "this Claude Code cannot read its MCP entry from standard input; the API key was passed on its "
            "command line");
  std::vector<std::string> addition{"mcp", "add", "-s", "user", "--transport", "http", "tolvara", mcp_url(), "--header"};
  addition.push_back("Authorization: Bearer " + *secret);
  co_return co_await run_claude_mcp(state, std::move(addition));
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
  const Environment* environment = &state.services.tool_environment;
  ApiResult<void> done;
  if (target == "codex") {
    done = co_await runtime::on_blocking([environment, &secret] { return set_codex(*environment, secret); });
  } else if (target == "cursor" || target == "claude-desktop") {
    const bool cursor = target == "cursor";
    done = co_await runtime::on_blocking([cursor, &secret]() -> ApiResult<void> {
      std::optional<Json> entry;
      if (secret && cursor) entry = remote_server_entry(*secret);
      if (secret && !cursor) {
        auto exe = bridge_command_path();
        if (!exe) return std::unexpected(exe.error());
        entry = bridge_server_entry(*exe, *secret);
      }
      return set_json_target(cursor ? cursor_mcp_config_path() : claude_desktop_config_path(), std::move(entry));
    });
  } else if (target == "claude-code") {
    done = co_await set_claude_code(state, secret);
  } else {
    co_return std::unexpected(other_error("unknown MCP target"));
  }
  if (!done) co_return std::unexpected(done.error());
  co_return co_await mcp_status(state);
}

}  // namespace tolvara::tools
