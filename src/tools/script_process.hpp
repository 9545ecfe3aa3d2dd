// A script started in a session and process group of its own, so that it can be ended with
// every process it started; its standard output and error come back through pipes, and a
// process descriptor tells when it has exited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvara::tools {

class ScriptProcess {
 public:
  // Starts program with the arguments and exactly this environment ("NAME=value" texts),
  // in the folder when one is given. Standard input is input_fd when one is given (the
  // caller keeps it), else the null device; no other
  // descriptor of this process is passed on, and every signal starts at its default. The
  // error is the system's text.
  static std::expected<ScriptProcess, std::string> start(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::string>& environment,
                                                         const std::optional<std::filesystem::path>& folder,
                                                         int input_fd = -1);

  ScriptProcess(ScriptProcess&& other) noexcept;
  ScriptProcess& operator=(ScriptProcess&&) = delete;
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;
  // A process that was never reaped is killed with its whole group first.
  ~ScriptProcess();

  pid_t pid() const { return pid_; }
  // The descriptors, handed over once; the caller owns them from then on.
  int take_stdout() { return take(out_fd_); }
  int take_stderr() { return take(err_fd_); }
  int take_pidfd() { return take(pid_fd_); }

  // Sends the signal to every process of the script's group. Until the script is reaped
  // its group id cannot be given to anyone else, so this never reaches another group.
  void signal_group(int signal) const;
  // Waits for the script and releases it: the exit status when it exited by itself,
  // nothing when a signal ended it or the wait failed.
  std::optional<int> reap();

 private:
  ScriptProcess(pid_t pid, int out_fd, int err_fd, int pid_fd)
      : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), pid_fd_(pid_fd) {}
  static int take(int& fd) {
    int taken = fd;
    fd = -1;
    return taken;
  }

  pid_t pid_ = -1;  // -1 once reaped
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;
};

// This program's own environment ("NAME=value" texts) with the given variables set to
// the given values instead of what they held, and the `removed` ones taken out.
std::vector<std::string> environment_with(std::initializer_list<std::pair<std::string_view, std::string>> set,
                                          std::initializer_list<std::string_view> removed = {});

// How a command run to its end, or to its time limit, went.
struct BoundedRun {
  std::optional<int> code;  // the exit status when it exited by itself
  bool timed_out = false;   // the limit passed; its whole group was killed
  std::string out;          // standard output, as far as it was kept
  std::string err;          // standard error, likewise
};

// Runs a command (see ScriptProcess::start) and waits for it at most `limit`; then its
// whole group is killed. Each output stream keeps its first `keep_bytes` bytes; the rest
// is read and dropped. The wait ends when the command has exited, even when something it
// started still holds its output open. Its standard input holds `input` (an in-memory
// file, never on disk), or is the null device when that is empty. The error is the system's
// text when it cannot start.
std::expected<BoundedRun, std::string> run_bounded(const std::string& program, const std::vector<std::string>& args,
                                                   const std::vector<std::string>& environment,
                                                   std::chrono::milliseconds limit, std::size_t keep_bytes = 1u << 20,
                                                   std::string_view input = {});

}  // namespace tolvara::tools
