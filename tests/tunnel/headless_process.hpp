// The program's headless tunnel mode run as a process: its output in files, Ctrl-C by
// signal, and a kill when a test leaves it running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

extern char** environ;

namespace tolvara::supplier_tunnel::testing {

class HeadlessProcess {
 public:
  // Runs "tolvara-connect --supplier-tunnel args..." with HOME in dir, the built-in API
  // origin, no TVA_TUNNEL_* variables but those in env.
  HeadlessProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::filesystem::path& dir)
      : out_(dir / "headless.out"), err_(dir / "headless.err") {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v(*e);
      if (v.starts_with("TVA_TUNNEL_") || v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") ||
          v.starts_with("TVA_API_ORIGIN=")) {
        continue;
      }
      vars.push_back(v);
    }
    vars.push_back("HOME=" + dir.string());
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{TVA_EXE, "--supplier-tunnel"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, TVA_EXE, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~HeadlessProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return test::read_text(out_); }
  std::string err() const { return test::read_text(err_); }

  // Waits until standard error holds the text (true) or the time is over.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds wait = std::chrono::milliseconds(60000)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void interrupt() { ::kill(pid_, SIGINT); }

  // Whether the process still runs (an end is collected here, and wait_exit gives its status).
  bool running() {
    if (status_ >= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }

  // Sends the signal to the process's first thread alone. Sent to the process, the kernel
  // hands each signal to whichever thread is free, so a second one can reach its handler
  // while the first one's is still entering its own and the program then sees them the other
  // way round. The program's handlers block every signal while they run, so two signals sent
  // here, the second after the first was taken, reach it in the order sent.
  void signal_first_thread(int sig) const { ::syscall(SYS_tgkill, pid_, pid_, sig); }

  // Whether a signal sent to the process or to its first thread waits to be taken: once it
  // does not, the process has taken it, and the same signal sent again is one more.
  bool signal_pending(int sig) const {
    const std::string status = test::read_text("/proc/" + std::to_string(pid_) + "/status");
    unsigned long long pending = 0;
    for (std::string_view field : {"\nSigPnd:", "\nShdPnd:"}) {
      const auto at = status.find(field);
      if (at == std::string::npos) continue;
      const auto from = at + field.size();
      pending |= std::stoull(status.substr(from, status.find('\n', from) - from), nullptr, 16);
    }
    return (pending >> (sig - 1)) & 1U;
  }

  // The exit status, or -1 when the process did not end in time (it is then killed).
  int wait_exit(std::chrono::milliseconds wait = std::chrono::milliseconds(60000)) {
    if (status_ >= 0) return status_;
    auto until = std::chrono::steady_clock::now() + wait;
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    status_ = 999;
    return -1;
  }

  // Open descriptors of the process right now.
  int open_descriptors() const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace tolvara::supplier_tunnel::testing
