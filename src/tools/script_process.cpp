#include "tools/script_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tolvara::tools {
namespace {

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The spawn's settings, released however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<ScriptProcess, std::string> ScriptProcess::start(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const std::vector<std::string>& environment,
                                                               const std::optional<std::filesystem::path>& folder) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
  // Nothing of this program (its connections, its files) reaches a downloaded script.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (folder) posix_spawn_file_actions_addchdir_np(&setup.actions, folder->c_str());

  // A session of its own: the script's whole group can be ended, and it has no terminal
  // to ask questions on.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  ScriptProcess process(pid, out[0], err[0], -1);
  // The system header of this libc lacks C++ linkage; the call itself is plain.
  int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pid_fd < 0) return std::unexpected(std::string(std::strerror(errno)));  // the process ends it
  process.pid_fd_ = pid_fd;
  return process;
}

ScriptProcess::ScriptProcess(ScriptProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(take(other.out_fd_)),
      err_fd_(take(other.err_fd_)),
      pid_fd_(take(other.pid_fd_)) {}

ScriptProcess::~ScriptProcess() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pid_fd_);
  if (pid_ > 0) {
    signal_group(SIGKILL);
    reap();
  }
}

void ScriptProcess::signal_group(int signal) const {
  if (pid_ > 0) ::kill(-pid_, signal);
}

std::optional<int> ScriptProcess::reap() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, 0);
  } while (w < 0 && errno == EINTR);
  pid_ = -1;
  if (w < 0 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace tolvara::tools
