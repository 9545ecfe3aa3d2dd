// The diagnostics report: a short plain-text description of this installation that the
// user can read on the page and send to the service with recent log text and a note. Key
// secrets are shortened in everything that is sent.
//
// The coding tools, the setup runner and the desktop's login entry are not the account's:
// whoever builds the command hands them in as sources.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

// One coding tool as the report shows it.
struct ToolReport {
  enum class Connection { tolvara, other, none };

  std::string id;
  Connection connection = Connection::none;
  std::optional<std::string> key_prefix;  // with Connection::tolvara
  std::optional<std::string> other_host;  // with Connection::other
  std::optional<std::string> cli;         // the command's path
  bool desktop_app = false;
  std::string config_path;
  bool config_exists = false;
};

// What one blocking job finds: the system's name and the coding tools, in list order.
struct SystemScan {
  std::string os_name;
  std::vector<ToolReport> tools;
};

struct DiagnosticsSources {
  // Blocks; runs on the blocking pool. Unset or failing: "linux" and no tools.
  std::function<SystemScan()> scan;
  // Whether the login autostart entry is enabled. Unset or failing: not enabled.
  std::function<bool()> autostart_enabled;
  // The setup runs' history, oldest line first. Unset or failing: none.
  std::function<std::vector<std::string>()> setup_runs;
};

// Limits of the upload.
inline constexpr std::size_t kLogTailBytes = 98'304;
inline constexpr std::size_t kLogTextBytes = 245'760;
inline constexpr std::size_t kNoteChars = 2'000;

// The path with the user's home folder written "~" ("~" alone for the home folder); a
// path outside it (a sibling folder whose name only begins the same included) unchanged.
std::string redact_home(std::string_view path);

// The text with every key secret token ("tv-" and the letters, digits, "_" and "-" after
// it, not preceded by one of those) of 27 or more characters cut to its first 26 and "…".
std::string redact_keys(std::string_view text);

// The end of the newest ".log" file of the folder: its last 98,304 bytes as text, without
// the cut first line when the file was longer. Empty when there is none or it cannot be
// read.
std::string app_log_tail(const std::filesystem::path& folder);

// The log text of an upload: the setup runs' section and the app log's section, each
// only when it has lines; key secrets shortened; at most its last 245,760 bytes.
std::string diagnostics_log_text(const std::vector<std::string>& setup_runs, const std::string& app_log);

// The report, line by line. Never fails.
Task<std::string> diagnostics_report(const kernel::App& app, const DiagnosticsSources& sources);

// The commands: the report as it is; and the upload of the report, the log text and the
// note, whose result is the service's "data".
Task<kernel::ApiResult<json::Json>> diagnostics(const kernel::App& app, DiagnosticsSources sources);
Task<kernel::ApiResult<json::Json>> diagnostics_send(const kernel::App& app, DiagnosticsSources sources,
                                                     std::string note);

}  // namespace tolvara::account
