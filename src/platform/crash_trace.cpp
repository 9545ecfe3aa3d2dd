#include "platform/crash_trace.hpp"

#ifdef TVA_DEV_OVERRIDES

#include <execinfo.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
// The debugger and its time limit come from the system's own folders, never from a PATH the
// caller set: the handler may run with root's rights.
constexpr std::array<const char*, 2> kGdb = {"/usr/bin/gdb", "/bin/gdb"};
constexpr std::array<const char*, 2> kTimeout = {"/usr/bin/timeout", "/bin/timeout"};
// Room for the handler on a thread whose own stack has run out.
constexpr std::size_t kHandlerStack = 1 << 20;

// Everything the handler uses is made before it can run: it allocates nothing.
struct Armed {
  pid_t pid = 0;                      // the process armed; a child before its exec is not it
  int folder = -1;                    // the folder named, opened when armed
  std::string trace;                  // the file's name in it
  std::vector<std::string> args;      // the debugger's command line
  std::vector<char*> argv;            // pointers into args
  std::vector<std::string> env_text;  // the debugger's environment: nothing of the program's
  std::vector<char*> envp;
  std::array<struct sigaction, 65> previous{};
};
Armed* armed = nullptr;
// The thread that writes the trace (0: none yet).
std::atomic<long> tracer_thread{0};

const char* first_program(const auto& candidates) {
  for (const char* path : candidates) {
    struct stat st{};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
        ::access(path, X_OK) == 0) {
      return path;
    }
  }
  return nullptr;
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

// Starts the debugger on this process with the trace as its output, and waits for it. Only
// the debugger it starts may trace the process, from the moment it starts.
void run_debugger(int fd) {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    put(fd, "the debugger could not be started\n");
    return;
  }
  // The raw system call: no fork handler of the libraries runs (one may wait on a lock that
  // the thread hit was holding). The child only starts the debugger, once it may trace.
  const long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) {
    ::close(go[1]);
    char ready = 0;
    while (::read(go[0], &ready, 1) < 0 && errno == EINTR) {
    }
    // The debugger and its time limit start with every signal in its default state and let
    // through, whatever the thread that faulted had blocked or the process ignored.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction plain{};
      plain.sa_handler = SIG_DFL;
      ::sigaction(sig, &plain, nullptr);
    }
    sigset_t all_through;
    sigemptyset(&all_through);
    ::sigprocmask(SIG_SETMASK, &all_through, nullptr);
    // The debugger gets the trace as its output and nothing else of the process.
    const int none = ::open("/dev/null", O_RDONLY);
    if (none >= 0) ::dup2(none, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(armed->argv[0], armed->argv.data(), armed->envp.data());
    ::_exit(127);
  }
  ::close(go[0]);
  if (child < 0) {
    ::close(go[1]);
    put(fd, "the debugger could not be started\n");
    return;
  }
  // A process whose identity changed (run as root for another user) is closed to its
  // user's debugger until now; where the kernel lets only a process's ancestors trace it, the
  // debugger (the child's child) is let in by name.
  ::prctl(PR_SET_DUMPABLE, 1);
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child));
  put(fd, "the debugger was started (process ");
  put_number(fd, child);
  put(fd, ")\n");
  const ssize_t told = ::write(go[1], "", 1);
  (void)told;
  ::close(go[1]);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
  }
  ::prctl(PR_SET_PTRACER, 0UL);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) put(fd, "the debugger could not be started\n");
}

void write_trace(int sig, const siginfo_t* info) {
  // The file is the process's own, also where it writes as another user (run as root for
  // their home, keeping root's rights): the folder is the one the setting named. Only its
  // owner reads it: frames show the values they were called with.
  ::setfsuid(::geteuid());
  ::setfsgid(::getegid());
  const int fd = ::openat(armed->folder, armed->trace.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  run_debugger(fd);
  ::close(fd);
}

void on_fatal(int sig, siginfo_t* info, void* context) {
  const auto& before = armed->previous[static_cast<std::size_t>(sig)];
  const bool ignored = !(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN;
  const bool sent = info && info->si_code <= 0;
  // A sent signal that the process ignored before goes on being ignored (an abort of its own
  // sends its signal again, without this handler).
  if (ignored && sent && !(sig == SIGABRT && info->si_pid == ::getpid())) return;
  const long self = static_cast<long>(::syscall(SYS_gettid));
  // A child forked before its exec is not the process armed: it traces nothing.
  if (static_cast<pid_t>(::syscall(SYS_getpid)) == armed->pid) {
    long none = 0;
    if (tracer_thread.compare_exchange_strong(none, self)) {
      write_trace(sig, info);
    } else if (none != self) {
      // Another thread writes the trace: this one waits for the end it brings, so that the
      // status is the first fault's and the debugger finds every thread.
      for (;;) {
        timespec pause{.tv_sec = 3600, .tv_nsec = 0};
        ::nanosleep(&pause, nullptr);
      }
    }
  }
  // The process then ends as it would have: the action before this one, where the process
  // had one (the sanitizer's report), or the default one where it ignored the signal, as the
  // kernel does for a fault. A fault happens again once the handler returns; a signal that
  // was sent, or a trap, which does not happen again, is sent again, and taken once the
  // handler returns, with the signal let through whatever mask the thread had.
  struct sigaction next = before;
  if (ignored) {
    next = {};
    next.sa_handler = SIG_DFL;
  }
  ::sigaction(sig, &next, nullptr);
  if (context) sigdelset(&static_cast<ucontext_t*>(context)->uc_sigmask, sig);
  const bool repeats = info && info->si_code > 0 && sig != SIGTRAP && sig != SIGABRT && sig != SIGSYS;
  if (!repeats) ::raise(sig);
}

// The calling thread's own stack for the handler, where it has none: a thread whose stack
// ran out still writes its trace. Only the thread that arms the handler gets one here (the
// sanitizer build gives every thread one of its own).
void give_handler_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kHandlerStack) {
    return;
  }
  void* memory = ::mmap(nullptr, kHandlerStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t room{};
  room.ss_sp = memory;
  room.ss_size = kHandlerStack;
  ::sigaltstack(&room, nullptr);  // kept for the whole run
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
  made->pid = ::getpid();
  made->folder = dir;
  made->trace = "tolvara-connect." + std::to_string(made->pid) + ".trace";
  const char* gdb = first_program(kGdb);
  const char* timeout = first_program(kTimeout);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!gdb || !timeout) {
    made->args = {"/bin/sh", "-c", "echo 'no debugger (gdb and timeout) in /usr/bin'"};
  } else {
    // No file of the caller's is read (-nx: no init file of the home's); the window module's
    // debug information lies beside the executable, under its build id.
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
                  std::to_string(made->pid),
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
  give_handler_stack();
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
