#include "support/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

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

}  // namespace tolvara::test
