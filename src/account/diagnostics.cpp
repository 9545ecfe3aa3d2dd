#include "account/diagnostics.hpp"

#include <cstdint>
#include <utility>

#include "account/api.hpp"
#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/machine.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tolvara::account {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDiagnosticsPath = "/api/v1/connect-app/diagnostics";
// Key secrets of the service begin so.
constexpr std::string_view kKeySecretPrefix = "tv-";
constexpr std::size_t kKeptKeyChars = 26;

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A source's answer, or the fallback when it is not set or fails.
template <class T>
T ask(const std::function<T()>& source, T fallback) {
  if (!source) return fallback;
  try {
    return source();
  } catch (...) {
    return fallback;
  }
}

Task<SystemScan> scan_system(const DiagnosticsSources& sources) {
  SystemScan failed{"linux", {}};
  if (!sources.scan) co_return failed;
  // The blocking job gets a pointer: the source stays with the caller while it runs.
  const std::function<SystemScan()>* job = &sources.scan;
  try {
    co_return co_await runtime::on_blocking([job] { return (*job)(); });
  } catch (...) {
  }
  co_return failed;
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string connection_text(const ToolReport& tool) {
  switch (tool.connection) {
    case ToolReport::Connection::tolvara: return tool.key_prefix ? "TOLVARA, key " + *tool.key_prefix : "TOLVARA";
    case ToolReport::Connection::other: return tool.other_host ? "other (" + *tool.other_host + ")" : "other";
    case ToolReport::Connection::none: return "not set up";
  }
  return "not set up";
}

std::string tool_line(const ToolReport& tool) {
  return "  " + tool.id + ": " + connection_text(tool) + "; CLI " + (tool.cli ? redact_home(*tool.cli) : "not found") +
         "; desktop app " + yes_no(tool.desktop_app) + "; config " + redact_home(tool.config_path) + " (" +
         (tool.config_exists ? "present" : "missing") + ")";
}

// The last `max` bytes of the text, beginning at a character boundary.
std::string_view last_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  text.remove_prefix(text.size() - max);
  while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
  return text;
}

// The newest ".log" entry of the folder (of equal times, the one listed later).
std::optional<fs::path> newest_log(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".log") continue;
    auto modified = fs::last_write_time(path, ec);
    if (ec) continue;
    if (!newest || modified >= newest_time) {
      newest = path;
      newest_time = modified;
    }
  }
  return newest;
}

}  // namespace

std::string redact_home(std::string_view path) {
  auto home = paths::home_dir();
  if (!home) return std::string(path);
  std::string prefix = text::utf8_lossy(home->native());
  while (!prefix.empty() && (prefix.back() == '/' || prefix.back() == '\\')) prefix.pop_back();
  if (prefix.empty() || !path.starts_with(prefix)) return std::string(path);
  std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') return std::string(path);
  return "~" + std::string(rest);
}

std::string redact_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool starts = text.substr(i).starts_with(kKeySecretPrefix) && (i == 0 || !key_char(text[i - 1]));
    if (!starts) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && key_char(text[end])) ++end;
    std::string_view token = text.substr(i, end - i);
    if (token.size() > kKeptKeyChars) {
      out.append(token.substr(0, kKeptKeyChars));
      out.append("\u2026");
    } else {
      out.append(token);
    }
    i = end;
  }
  return out;
}

std::string app_log_tail(const fs::path& folder) {
  auto newest = newest_log(folder);
  if (!newest) return "";
  auto read = files::read_file_tail(*newest, kLogTailBytes);
  if (!read) return "";
  std::string tail = text::utf8_lossy(read->bytes);
  if (read->cut) {
    // The first line was cut.
    if (auto newline = tail.find('\n'); newline != std::string::npos) tail.erase(0, newline + 1);
  }
  return tail;
}

std::string diagnostics_log_text(const std::vector<std::string>& setup_runs, const std::string& app_log) {
  std::string log;
  if (!setup_runs.empty()) {
    log += "== Setup runs ==\n";
    for (const auto& line : setup_runs) log += line + "\n";
  }
  if (!app_log.empty()) log += "== App log ==\n" + app_log;
  return std::string(last_bytes(redact_keys(log), kLogTextBytes));
}

Task<std::string> diagnostics_report(const kernel::App& app, const DiagnosticsSources& sources) {
  kernel::AppState& state = app.state();
  // Read without the session lock: a refresh that waits for another process holds it.
  const bool signed_in = state.signed_in.load();
  const bool persistent = persistent_session(state);
  const kernel::UpdateStatus update = *state.updater.updater_status.lock();
  const std::optional<bool> background = state.tray.prefs.lock()->background;
  const bool autostart = ask(sources.autostart_enabled, false);
  const auto log_folder = paths::app_log_dir();
  const SystemScan scan = co_await scan_system(sources);

  std::string report;
  auto line = [&report](std::string text) { report += std::move(text) + "\n"; };
  line("TOLVARA Connect " + std::string(http::kVersion) + " (" + std::string(http::kPlatform) + ")");
  line("OS: " + scan.os_name);
  line("Server: " + api_base_url());
  line("Signed in: " + yes_no(signed_in));
  line("Session kept in the keychain: " + yes_no(persistent));
  std::string updates = "Updates: " + update.phase;
  if (update.version) updates += " " + *update.version;
  if (update.error) updates += " (" + *update.error + ")";
  line(std::move(updates));
  line(std::string("Run in the background: ") + (!background ? "not chosen" : *background ? "on" : "off"));
  line(std::string("Open at login: ") + (autostart ? "on" : "off"));
  line("Tools:");
  for (const auto& tool : scan.tools) line(tool_line(tool));
  if (log_folder) line("Logs: " + redact_home(text::utf8_lossy(log_folder->native())));
  co_return report;
}

Task<kernel::ApiResult<json::Json>> diagnostics(const kernel::App& app, DiagnosticsSources sources) {
  co_return json::Json(co_await diagnostics_report(app, sources));
}

Task<kernel::ApiResult<json::Json>> diagnostics_send(const kernel::App& app, DiagnosticsSources sources,
                                                     std::string note) {
  std::string report = co_await diagnostics_report(app, sources);
  const auto setup_runs = ask(sources.setup_runs, std::vector<std::string>{});
  const auto log_folder = paths::app_log_dir();
  std::string app_log;
  if (log_folder) {
    log::flush();  // what was logged up to now is in the file
    const fs::path* folder = &*log_folder;
    app_log = co_await runtime::on_blocking([folder] { return app_log_tail(*folder); });
  }

  json::Json body = json::Json::object();
  body["report"] = redact_keys(report);
  body["log"] = diagnostics_log_text(setup_runs, app_log);
  body["app_version"] = http::kVersion;
  body["platform"] = http::kPlatform;
  body["device"] = machine::machine_name();
  std::string_view cleaned = text::cut_chars(text::trim_white_space(note), kNoteChars);
  if (!cleaned.empty()) body["note"] = redact_keys(cleaned);
  co_return co_await api_request(app.state(), "POST", std::string(kDiagnosticsPath), std::move(body));
}

}  // namespace tolvara::account
