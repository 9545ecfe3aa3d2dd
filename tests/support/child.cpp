#include "support/child.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>

namespace tolvara::test {

std::vector<char*> null_terminated(std::vector<std::string>& items) {
  std::vector<char*> list;
  list.reserve(items.size() + 1);
  for (auto& item : items) list.push_back(item.data());
  list.push_back(nullptr);
  return list;
}

std::vector<std::string> environment_with(const std::vector<std::string>& removed,
                                          const std::vector<std::string>& added) {
  std::vector<std::string> vars;
  for (char** e = ::environ; *e; ++e) {
    const std::string_view var(*e);
    bool drop = false;
    for (const auto& name : removed) drop = drop || (var.starts_with(name) && var.substr(name.size()).starts_with('='));
    if (!drop) vars.emplace_back(var);
  }
  vars.insert(vars.end(), added.begin(), added.end());
  return vars;
}

namespace {

int thread_count() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

pid_t fork_alone() {
  const int threads = thread_count();
  if (threads != 1) {
    ADD_FAILURE() << "a child that runs the program's code is forked from a process of one thread; this one has "
                  << threads << " (run the test in a process of its own, as ctest does)";
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);  // the parent ended before the line above
  }
  return pid;
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A started program and the test's ends of its pipes. When it goes, a program not yet
// reaped is killed first, so that it cannot read the end of its input and go on.
struct Started {
  pid_t pid = -1;
  int in = -1;   // its standard input, to write
  int out = -1;  // its standard output, to read
  Started() = default;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      reap();
    }
    close_fd(in);
    close_fd(out);
  }
  int reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Reads what the program prints into `text`, until `line` is a whole line of it (or, with
// none, until it closes its output).
void read_output(int out, std::string& text, const std::string* line) {
  char buf[256];
  while (!line || !("\n" + text).contains("\n" + *line + "\n")) {
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ProgramOutput run_changed_at_line(std::vector<std::string> argv, std::vector<std::string> environment,
                                  const std::string& line, const std::function<void()>& change) {
  // Built before the fork: the child of a process with threads only dups and execs.
  const auto a = null_terminated(argv), e = null_terminated(environment);
  Started started;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for " << argv[0];
    return {};
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    ADD_FAILURE() << "no pipe for " << argv[0];
    return {};
  }
  started.in = in[1];
  started.out = out[0];
  const pid_t parent = ::getpid();
  started.pid = ::fork();
  if (started.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);  // the test ended before the line above
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (started.pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return {};
  }
  ProgramOutput answer;
  read_output(started.out, answer.text, &line);
  if (("\n" + answer.text).contains("\n" + line + "\n")) {
    change();
    if (::write(started.in, "\n", 1) != 1) ADD_FAILURE() << "cannot let " << argv[0] << " go on";
  }
  close_fd(started.in);
  read_output(started.out, answer.text, nullptr);
  answer.status = started.reap();
  return answer;
}

}  // namespace tolvara::test
