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

bool has_own_mcp_entry(const Json& value) {
  const Json* servers = json::find_member(value, "mcpServers");
  const Json* entry = servers ? json::find_member(*servers, "tolvara") : nullptr;
  if (!entry) return false;
  // The bridge entry: its one argument and the key in its environment.
  const Json* args = json::find_member(*entry, "args");
  const Json* env = json::find_member(*entry, "env");
  if (args && *args == Json::array({"--mcp"}) && env && json::text_member(*env, "TOLVARA_API_KEY")) return true;
  // The remote entry: the service's endpoint and the key in its header.
  const Json* headers = json::find_member(*entry, "headers");
  const auto url = json::text_member(*entry, "url");
  const auto authorization = headers ? json::text_member(*headers, "Authorization") : std::nullopt;
  return url && url->ends_with("/v1/mcp") && authorization && authorization->starts_with("Bearer ");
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

namespace {

// A file system that offers neither a rename that never replaces nor hard links (many FUSE
// file systems, some network ones).
bool lacks_free_name_moves(const files::IoError& e) {
  return e.renaming && (e.code == std::errc::invalid_argument || e.code == std::errc::function_not_supported ||
                        e.code == std::errc::operation_not_permitted || e.code == std::errc::operation_not_supported);
}

ApiResult<void> backup_failed(const fs::path& path, std::string_view why) {
  return std::unexpected(other_error("could not back up " + path_text(path) + " to " +
                                     path_text(settings_backup_path(path)) + " (" + std::string(why) +
                                     "); nothing was changed"));
}

bool is_missing(const fs::path& path, std::error_code& ec) {
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

ApiResult<void> backup_settings_file(const fs::path& path) {
  const fs::path backup = settings_backup_path(path);
  // What a copy that was killed midway left goes first.
  files::remove_leftover_temporaries(backup);
  std::error_code ec;
  const fs::file_status source = fs::status(path, ec);
  if (source.type() == fs::file_type::not_found) return {};  // nothing to keep
  if (ec) return backup_failed(path, ec.message());
  if (!fs::is_regular_file(source)) return backup_failed(path, "not a regular file");
  if (!is_missing(backup, ec)) {
    if (ec) return backup_failed(path, ec.message());
    return {};  // the first backup stays
  }
  auto bytes = files::read_file_or_error(path);
  if (!bytes) return backup_failed(path, bytes.error().message);
  // Owner-only until it is complete, then moved into a free name only: whole or not at all,
  // and never over a backup that is there.
  files::AtomicWrite how{.mode = source.permissions() & fs::perms::mask,
                         .links = files::LinkPolicy::replace_link,
                         .create_parents = false,
                         .replace = false};
  auto written = files::write_atomic(backup, *bytes, how);
  if (!written && lacks_free_name_moves(written.error())) {
    // The name is free, and stays free up to the rename: every change of a settings file,
    // in any of this program's processes, holds the lock on the settings files.
    if (!is_missing(backup, ec)) return ec ? backup_failed(path, ec.message()) : ApiResult<void>{};
    how.replace = true;
    written = files::write_atomic(backup, *bytes, how);
  }
  if (!written && written.error().renaming && written.error().code == std::errc::file_exists) return {};
  if (!written) return backup_failed(path, written.error().message);
  return {};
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

// Writes a settings file anew with the entry set (or removed). The backup keeps the file as
// it was before this program first changed it, so it never holds this program's entry or
// its key: a file that holds the entry already (`own_entry`) is never backed up, whether
// the program made it or changed it before, and a file the user had is changed only once
// its backup is whole on disk. `line_end`: the file, once written, holds the program's
// table after a line end that the program added; the note that says so is kept before the
// file changes, and a note that cannot be kept leaves the file as it was.
ApiResult<void> write_settings_change(const fs::path& path, SettingsNotes& notes, bool own_entry, bool line_end,
                                      std::string_view text) {
  if (line_end) {
    notes.set_line_end_added(path, true);
    if (auto saved = notes.save(); !saved) {
      return std::unexpected(other_error("the note on " + path_text(path) + " could not be kept: " + saved.error() +
                                         "; nothing was changed"));
    }
  }
  if (own_entry) {
    // What a killed copy left goes all the same.
    files::remove_leftover_temporaries(settings_backup_path(path));
  } else if (auto backed_up = backup_settings_file(path); !backed_up) {
    (void)notes.save();
    return backed_up;
  }
  auto written = write_settings_atomically(path, text);
  if (written) notes.set_line_end_added(path, line_end);  // the written file is another file
  (void)notes.save();
  return written;
}

ApiResult<void> set_codex(const Environment& environment, const std::optional<std::string>& secret) {
  const fs::path path = codex_config_path(environment);
  SettingsFilesLock lock;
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
  // A note counts while the file holds the program's entry: a file the user took the entry
  // out of, or put an entry of their own in, is the user's again.
  const bool own_entry = existed && codex_has_own_mcp_entry(current);
  const bool noted = own_entry && notes.line_end_added(path);
  if (!own_entry && notes.line_end_added(path)) notes.set_line_end_added(path, false);
  auto edited = set_codex_mcp_server(current, entry, noted);
  if (!edited || (!entry && edited->text == current)) {  // nothing to remove: nothing is written
    (void)notes.save();
    if (!edited) return std::unexpected(edited.error());
    return {};
  }
  const bool line_end = entry && (noted || edited->line_end_added);
  return write_settings_change(path, notes, own_entry, line_end, edited->text);
}

ApiResult<void> set_json_target(const fs::path& path, std::optional<Json> entry) {
  SettingsFilesLock lock;
  auto object = read_json_object(path);
  if (!object) return std::unexpected(object.error());
  if (!entry && !has_mcp_entry(*object)) return {};  // nothing to remove: nothing is written
  // A null "mcpServers" holds no servers; any other value that is not an object is the
  // user's and stays.
  if (const Json* servers = json::find_member(*object, "mcpServers");
      servers && !servers->is_object() && !servers->is_null()) {
    return std::unexpected(other_error("mcpServers in " + path_text(path) + " is not an object; nothing was changed"));
  }
  const bool own_entry = has_own_mcp_entry(*object);
  std::string printed;
  try {
    printed = json::pretty(insert_mcp_server(std::move(*object), std::move(entry))) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(other_error(e.what()));
  }
  SettingsNotes none = SettingsNotes::load(std::nullopt);
  return write_settings_change(path, none, own_entry, false, printed);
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
