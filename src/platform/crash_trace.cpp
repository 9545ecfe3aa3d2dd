#include "platform/crash_trace.hpp"

#ifdef TVA_DEV_OVERRIDES

#include <execinfo.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tolvara::crash_trace {
namespace {

namespace fs = std::filesystem;

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// gdb gets this long to read every thread; one that hangs is killed and the process goes on
// to its end.
constexpr const char* kDebuggerLimitSeconds = "120";

// Everything the handler uses is made before it can run: it allocates nothing.
struct Armed {
  int folder = -1;                    // the folder named, opened when armed
  std::string trace;                  // the file's name in it
  std::vector<std::string> args;      // the debugger's command line
  std::vector<char*> argv;            // pointers into args
  std::vector<std::string> env_text;  // the debugger's environment: nothing of the program's
  std::vector<char*> envp;
  std::array<struct sigaction, 65> previous{};
};
Armed* armed = nullptr;
std::atomic<bool> tracing{false};

std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

// Text without the C library's formatting, which a signal handler may not call.
void put(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}
void put_number(int fd, long value) {
  char digits[24];
  char* at = digits + sizeof digits;
  *--at = '\0';
  const bool negative = value < 0;
  unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--at = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) *--at = '-';
  put(fd, at);
}

void write_trace(int sig, const siginfo_t* info) {
  // The file is the process's own, also where it writes as another user (run as root for
  // their home): the folder is the one the setting named.
  ::setfsuid(::geteuid());
  ::setfsgid(::getegid());
  const int fd = ::openat(armed->folder, armed->trace.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  put(fd, "signal ");
  put_number(fd, sig);
  put(fd, " (");
  put(fd, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
  put(fd, ", code ");
  put_number(fd, info ? info->si_code : 0);
  // A signal sent rather than raised by a fault: who sent it (the process itself for an
  // abort or a trap of its own code, another for a kill).
  if (info && info->si_code <= 0) {
    put(fd, ", sent by process ");
    put_number(fd, info->si_pid);
  }
  put(fd, ") in thread ");
  put_number(fd, static_cast<long>(::syscall(SYS_gettid)));
  put(fd, "\n\nthe thread's frames:\n");
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
  put(fd, "\nevery thread (gdb):\n");
  // A process that changed its file-system identity is no longer open to a debugger.
  ::prctl(PR_SET_DUMPABLE, 1);
  // The raw system call: no fork handler of the libraries runs (one may wait on a lock that
  // the thread hit was holding). The child only starts the debugger.
  const long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) {
    // The debugger gets the trace as its output and nothing else of the process.
    const int none = ::open("/dev/null", O_RDONLY);
    if (none >= 0) ::dup2(none, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(armed->argv[0], armed->argv.data(), armed->envp.data());
    put(fd, "the debugger could not be started\n");
    ::_exit(127);
  }
  if (child < 0) {
    put(fd, "the debugger could not be started\n");
  } else {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
}

void on_fatal(int sig, siginfo_t* info, void*) {
  if (!tracing.exchange(true)) write_trace(sig, info);
  // The action before this one does what it would have done: a fault happens again once the
  // handler returns; a signal that was sent (an abort, a trap) is sent again, and is taken
  // once the handler returns.
  ::sigaction(sig, &armed->previous[static_cast<std::size_t>(sig)], nullptr);
  const bool fault = info && info->si_code > 0 && sig != SIGTRAP && sig != SIGABRT && sig != SIGSYS;
  if (!fault) ::raise(sig);
}

}  // namespace

void arm_from_setting() {
  const char* folder = std::getenv("TVA_CRASH_TRACES");
  if (!folder || !*folder || armed) return;
  // The folder is known by what was opened here: the process's own, where no other account
  // may write (a folder of another user's, named to a run as root, is not taken).
  const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  if (dir < 0 || ::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (dir >= 0) ::close(dir);
    put(STDERR_FILENO, "TVA_CRASH_TRACES names no folder of this process's own that only it may write in: no traces\n");
    return;
  }
  auto* made = new Armed;  // kept for the whole run
  made->folder = dir;
  made->trace = "tolvara-connect." + std::to_string(::getpid()) + ".trace";
  const std::string gdb = find_program("gdb");
  const std::string timeout = find_program("timeout");
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (gdb.empty() || timeout.empty()) {
    made->args = {"/bin/sh", "-c", "echo 'no debugger (gdb and timeout) on the PATH'"};
  } else {
    // The window module's debug information lies beside the executable, under its build id.
    made->args = {timeout,
                  "-s",
                  "KILL",
                  kDebuggerLimitSeconds,
                  gdb,
                  "-batch",
                  "-nx",
                  "-iex",
                  "set debuginfod enabled off",
                  "-iex",
                  "set debug-file-directory " + (exe.parent_path() / "debug").string() + ":/usr/lib/debug",
                  "-p",
                  std::to_string(::getpid()),
                  "-ex",
                  "info threads",
                  "-ex",
                  "thread apply all bt"};
  }
  for (auto& arg : made->args) made->argv.push_back(arg.data());
  made->argv.push_back(nullptr);
  made->env_text = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  for (auto& var : made->env_text) made->envp.push_back(var.data());
  made->envp.push_back(nullptr);
  // Loads the unwinder now: its first use allocates.
  void* warm[2];
  (void)backtrace(warm, 2);
  // Where the kernel lets only a process's ancestors trace it, the debugger (a child) may too.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  armed = made;
  for (int sig : kFatalSignals) {
    struct sigaction action{};
    action.sa_sigaction = &on_fatal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &made->previous[static_cast<std::size_t>(sig)]);
  }
}

}  // namespace tolvara::crash_trace

#else

namespace tolvara::crash_trace {
void arm_from_setting() {}
}  // namespace tolvara::crash_trace

#endif
