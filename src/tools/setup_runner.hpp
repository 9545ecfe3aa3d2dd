// The setup runner: fetches one of the service's setup scripts (or takes a script text the
// program built itself), runs it with /bin/bash in the user's login environment, sends each
// output line to the page as "setup://line" and the end as "setup://done". One run at a
// time in the whole program; the last 400 output lines of all runs are kept for the
// diagnostics report.
//
// What a script may see: the key's secret only in API_KEY_USED, and no output line carries
// that secret anywhere (page, history): it is masked first. A cancel and the time limit
// end the script's whole process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "kernel/setup_state.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/shell_env.hpp"

namespace tolvara::tools {

using kernel::ActiveRun;
using kernel::CancelChannel;
using kernel::CancelSender;

struct RunRequest {
  std::optional<std::string> key_id;  // the key whose secret the script receives
  std::string url;                    // the script's address
  bool assume_yes = false;            // the script answers its own questions with yes
  std::optional<std::string> project_dir;

  bool operator==(const RunRequest&) const = default;
};

// From {"key_id", "url", "assume_yes", "project_dir"} or an array of the four in that
// order; a null key_id or project_dir is none, a null or absent assume_yes false. The
// error is the reader's text.
std::expected<RunRequest, std::string> read_run_request(const json::Json& value);

// What a run gets besides its script text.
struct RunOptions {
  std::optional<std::string> key;  // the key's secret, never its id
  std::optional<std::string> project_dir;
  bool assume_yes = false;
};

struct SetupLine {
  std::uint64_t run = 0;
  std::optional<std::string> level;
  std::optional<std::string> step;
  std::string text;
  bool is_stderr = false;
};

struct SetupDone {
  std::uint64_t run = 0;
  std::optional<int> code;
  bool cancelled = false;
  bool timed_out = false;
  std::optional<std::string> error;
};

json::Json to_json(const SetupLine& line);
json::Json to_json(const SetupDone& done);

// The scripts that `setup_run` takes under "/api/v1/connect/scripts/", and those of them
// that can apply to one project folder.
std::vector<std::string_view> setup_scripts();
std::vector<std::string_view> folder_scripts();

// The file name is a name of the table followed by "." and the extension.
bool is_listed_script(const std::vector<std::string_view>& names, std::string_view file_name,
                      std::string_view extension);

// Control sequences and carriage returns taken out of one output line.
std::string clean_output_line(std::string_view line);

// Turns the bytes of one of a script's pipes into the lines as they are shown: bytes that
// are not UTF-8 become replacement characters, control sequences and carriage returns are
// taken out, and the run's key secret is masked. It is masked in the text as decoded,
// before anything is taken out, and again in the text as shown: no control sequence can
// swallow a character of a printed key and show the rest, and a key that only the taking
// out joins is masked too.
// A line longer than `max_line` bytes as shown goes out in pieces of at most that size,
// never cut inside a character nor inside the secret, so that the secret is masked however
// the script's bytes split it.
class OutputLines {
 public:
  using Sink = std::function<void(std::string)>;
  explicit OutputLines(std::optional<std::string> secret, std::size_t max_line = std::size_t{1} << 20);

  // The next bytes of the pipe; each line (or piece) that is complete goes to `line`.
  void add(std::string_view bytes, const Sink& line);
  // The pipe ended: a line begun without a line break goes out too.
  void end(const Sink& line);

 private:
  void take(std::string_view bytes, const Sink& line);
  void decoded(std::string_view text, bool line_ends);
  void show(std::string_view text);
  void send(const Sink& line, bool line_ends);
  void finish_line(const Sink& line);

  enum class Escape { none, started, csi, osc, osc_escape };
  std::optional<std::string> secret_;
  std::size_t max_line_;
  Escape escape_ = Escape::none;
  std::string undecoded_;  // the first bytes of a character still to come
  std::string unmasked_;   // decoded text ending with the start of the secret, until the rest comes
  std::string shown_;
  bool begun_ = false;  // bytes came since the last line went out
};

struct Marker {
  std::string level;  // info, warn, fail or ok
  std::string step;
  std::string text;
  bool operator==(const Marker&) const = default;
};
// "::tva::{level}::{step}[::{text}]", or nothing for any other line.
std::optional<Marker> parse_marker_line(std::string_view line);

// The run's key secret replaced wherever it stands in the line.
std::string mask_secret(std::string_view line, const std::optional<std::string>& secret);

// Appends "[{run}] " and the first 500 characters of the line; the oldest of 400 goes.
void push_setup_log(std::uint64_t run, std::string_view line);
// A copy of the kept lines, oldest first (the diagnostics report's setup history).
std::vector<std::string> copy_setup_log();

// How runs are bounded, and where their environment comes from. Tests put in short limits
// and an environment of their own.
struct SetupRunnerSettings {
  std::chrono::milliseconds time_limit = std::chrono::seconds(900);
  // Between the polite stop (SIGTERM to the group) and the hard one (SIGKILL).
  std::chrono::milliseconds stop_grace = std::chrono::seconds(2);
  // How long output is still read once the group has been ended.
  std::chrono::milliseconds drain_limit = std::chrono::seconds(2);
  // The login shell's variables and the tool search folders; unset: the captured ones.
  std::function<shell_env::EnvMap()> login_env;
  std::function<std::string()> search_path;
};
void set_setup_runner_settings(SetupRunnerSettings settings);

// The environment a script runs with, as "NAME=value" texts: this program's own, then the
// login shell's, then PATH and the runner's variables, then the run's own.
std::vector<std::string> setup_environment(const RunOptions& options, const SetupRunnerSettings& settings);

using SetupSlotGuard = runtime::AsyncLocked<std::optional<ActiveRun>>::Guard;

// Numbers a new run, puts it into the slot (whose lock the caller holds and hands over
// here to be released), starts it in the background and answers its number.
std::uint64_t spawn_setup_run(const kernel::App& app, SetupSlotGuard slot, std::string script, RunOptions options);

// Runs a script text the program built itself: no key, no project folder. Fails with
// "another setup is still running" while a run is active.
Task<kernel::ApiResult<std::uint64_t>> start_setup(const kernel::App& app, std::string script);

// Tells the active run to stop and empties the slot at once: true when the run still
// listened for it, false when there was none.
Task<bool> cancel_running_setup(kernel::AppState& state);

// The commands.
Task<kernel::ApiResult<json::Json>> setup_run(const kernel::App& app, RunRequest request);
Task<kernel::ApiResult<json::Json>> setup_cancel(const kernel::App& app);

}  // namespace tolvara::tools
