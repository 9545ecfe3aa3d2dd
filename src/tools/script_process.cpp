#include "tools/script_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/child_process.hpp"

extern char** environ;

namespace tolvara::tools {
namespace {

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::expected<ScriptProcess, std::string> ScriptProcess::start(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const std::vector<std::string>& environment,
                                                               const std::optional<std::filesystem::path>& folder,
                                                               int input_fd) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  // A session of its own: the script's whole group can be ended, and it has no terminal to
  // ask questions on. Nothing of this program (its connections, its files) reaches it.
  auto pid = child::start(child::Start{.program = program,
                                       .args = args,
                                       .environment = environment,
                                       .in = input_fd,
                                       .out = out[1],
                                       .err = err[1],
                                       .folder = folder,
                                       .default_signals = true});
  close_fd(out[1]);
  close_fd(err[1]);
  if (!pid) {
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(std::move(pid.error().message));
  }
  ScriptProcess process(*pid, out[0], err[0], -1);
  // The system header of this libc lacks C++ linkage; the call itself is plain.
  int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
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

std::vector<std::string> environment_with(std::initializer_list<std::pair<std::string_view, std::string>> set,
                                          std::initializer_list<std::string_view> removed) {
  std::vector<std::string> environment;
  auto names = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(removed.begin(), removed.end(), [&](std::string_view n) { return names(entry, n); });
    for (const auto& [name, value] : set) replaced = replaced || names(entry, name);
    if (!replaced) environment.emplace_back(entry);
  }
  for (const auto& [name, value] : set) environment.push_back(std::string(name) + "=" + value);
  return environment;
}

namespace {

// Reads what the descriptor has; false once it is at its end or failed (it is closed then).
bool read_some(int& fd, std::string& into, std::size_t keep_bytes) {
  char buf[4096];
  ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    std::size_t room = keep_bytes > into.size() ? keep_bytes - into.size() : 0;
    into.append(buf, std::min(room, static_cast<std::size_t>(got)));
    return true;
  }
  if (got < 0 && errno == EINTR) return true;
  if (got < 0 && errno == EAGAIN) return false;  // nothing more for now
  close_fd(fd);
  fd = -1;
  return false;
}

}  // namespace

std::expected<BoundedRun, std::string> run_bounded(const std::string& program, const std::vector<std::string>& args,
                                                   const std::vector<std::string>& environment,
                                                   std::chrono::milliseconds limit, std::size_t keep_bytes,
                                                   std::string_view input) {
  int input_fd = -1;
  if (!input.empty()) {
    input_fd = ::memfd_create("input", MFD_CLOEXEC);
    if (input_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    for (std::string_view left = input; !left.empty();) {
      ssize_t n = ::write(input_fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int error = n < 0 ? errno : EIO;
        close_fd(input_fd);
        return std::unexpected(std::string(std::strerror(error)));
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::lseek(input_fd, 0, SEEK_SET);
  }
  auto process = ScriptProcess::start(program, args, environment, std::nullopt, input_fd);
  close_fd(input_fd);
  if (!process) return std::unexpected(std::move(process.error()));
  int fds[2] = {process->take_stdout(), process->take_stderr()};
  int pid_fd = process->take_pidfd();
  BoundedRun run;
  std::string* into[2] = {&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool exited = false;
  while (!exited && (fds[0] >= 0 || fds[1] >= 0 || pid_fd >= 0)) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd polled[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {pid_fd, POLLIN, 0}};
    int n = ::poll(polled, 3, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) read_some(fds[i], *into[i], keep_bytes);
    }
    if (pid_fd >= 0 && (polled[2].revents & (POLLIN | POLLHUP | POLLERR))) exited = true;
  }
  if (exited) {
    // What it wrote before it ended is in the pipes; something it left running may hold
    // them open, so only what is there now is read.
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
      while (fds[i] >= 0 && read_some(fds[i], *into[i], keep_bytes)) {
      }
    }
  }
  for (int fd : {fds[0], fds[1], pid_fd}) close_fd(fd);
  if (!exited) process->signal_group(SIGKILL);
  run.code = process->reap();
  return run;
}

}  // namespace tolvara::tools
