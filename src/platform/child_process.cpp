#include "platform/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>


extern char** environ;

namespace tolvara::child {
namespace {

namespace fs = std::filesystem;

// What the child reports before it is replaced by the program: the step that failed and
// the system's error number. Nothing arrives when the program runs.
enum Step : int { kSession = 1, kSignals, kStreams, kIdentity, kFolder, kRun };
struct Report {
  int step = 0;
  int err = 0;
};

// Everything the child needs, made before the fork: between fork and exec the child only
// makes system calls (another thread of this process may hold a lock of the allocator).
struct Prepared {
  std::string path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::optional<files::Identity> identity;
  int streams[3] = {-1, -1, -1};
  const char* folder = nullptr;
  bool default_signals = false;
};

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> searched(const std::string& name, std::string_view search_path) {
  while (true) {
    const auto colon = search_path.find(':');
    std::string folder(search_path.substr(0, colon));
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::string_view path_variable(const Start& what) {
  if (what.environment) {
    for (const auto& entry : *what.environment) {
      if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
    }
    return "/usr/local/bin:/usr/bin:/bin";
  }
  const char* path = std::getenv("PATH");
  return path ? std::string_view(path) : std::string_view("/usr/local/bin:/usr/bin:/bin");
}

// The signal calls of the kernel itself: the library's may be another's on the way.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

[[noreturn]] void fail(int report, int step) {
  Report r{step, errno};
  while (::write(report, &r, sizeof r) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const Prepared& p, int report) {
  if (::setsid() < 0) fail(report, kSession);
  if (p.default_signals) {
    const KernelAction fallback{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < 65; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &fallback, nullptr, sizeof(std::uint64_t));
    }
    const std::uint64_t none = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) fail(report, kSignals);
  }
  // The streams' sources are moved above 2 first, so that placing one cannot close another.
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i] = p.streams[i] >= 0 ? ::fcntl(p.streams[i], F_DUPFD_CLOEXEC, 3)
                                   : ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (sources[i] < 0) fail(report, kStreams);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(sources[i], i) < 0) fail(report, kStreams);
  }
  if (p.identity && !take_identity(*p.identity)) fail(report, kIdentity);
  // Nothing of this program (its connections, its files, its log) reaches the child.
  close_others_on_exec();
  if (p.folder && ::chdir(p.folder) != 0) fail(report, kFolder);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  fail(report, kRun);
}

std::string step_text(const Report& r, const Prepared& p, const Start& what) {
  const std::string why = std::strerror(r.err);
  switch (r.step) {
    case kSession: return "could not give " + p.path + " a session of its own: " + why;
    case kSignals: return "could not set the signals of " + p.path + ": " + why;
    case kStreams: return "could not set the standard streams of " + p.path + ": " + why;
    case kIdentity:
      return "could not take the identity of user " + std::to_string(p.identity ? p.identity->uid : 0) + " for " +
             p.path + ": " + why;
    case kFolder: return "could not enter " + what.folder.value_or(fs::path()).string() + " for " + p.path + ": " + why;
    default: return "could not run " + p.path + ": " + why;
  }
}

}  // namespace

std::expected<pid_t, Failure> start(const Start& what) {
  if (what.program.empty()) return std::unexpected(Failure{EINVAL, "no program to run"});
  Prepared p;
  p.path = what.program;
  if (what.search && what.program.find('/') == std::string::npos) {
    auto found = searched(what.program, path_variable(what));
    if (!found) return std::unexpected(Failure{ENOENT, "could not find " + what.program + " on the search path"});
    p.path = std::move(*found);
  }
  std::vector<std::string> argv_text;
  argv_text.reserve(what.args.size() + 1);
  argv_text.push_back(what.program);
  argv_text.insert(argv_text.end(), what.args.begin(), what.args.end());
  for (auto& a : argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  if (what.environment) {
    for (const auto& e : *what.environment) p.envp.push_back(const_cast<char*>(e.c_str()));
  } else {
    for (char** e = environ; e && *e; ++e) p.envp.push_back(*e);
  }
  p.envp.push_back(nullptr);
  p.identity = files::acting_identity();
  p.streams[0] = what.in;
  p.streams[1] = what.out;
  p.streams[2] = what.err;
  const std::string folder = what.folder ? what.folder->string() : std::string();
  if (what.folder) p.folder = folder.c_str();
  p.default_signals = what.default_signals;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(Failure{errno, "could not run " + p.path + ": " + std::strerror(errno)});
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(Failure{err, "could not run " + p.path + ": " + std::strerror(err)});
  }
  if (pid == 0) run_child(p, report[1]);
  ::close(report[1]);
  Report r;
  ssize_t got;
  do {
    got = ::read(report[0], &r, sizeof r);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof r)) return pid;  // the exec closed the pipe: it runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(Failure{r.err, step_text(r, p, what)});
}

bool take_identity(const files::Identity& who) {
  return ::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) == 0 &&
         ::syscall(SYS_setresgid, who.gid, who.gid, who.gid) == 0 &&
         ::syscall(SYS_setresuid, who.uid, who.uid, who.uid) == 0;
}

// System calls only: the child of a fork calls it too.
void close_others_on_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                        : 1024;
  for (long fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace tolvara::child
