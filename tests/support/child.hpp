// Child processes of a test. After a fork the child of a process with threads holds every
// lock as it was at that moment, the allocator's included, and one that another thread held
// stays taken in the child for good. So a child of a process with threads makes only
// async-signal-safe calls (dup2, open, chdir, exec), with everything it needs built before
// the fork; and a child that runs the program's own code is forked from a process that has
// only the one thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvara::test {

// The items as a null-terminated list for exec or posix_spawn; it points into `items`.
std::vector<char*> null_terminated(std::vector<std::string>& items);

// This process's environment without the variables named (and "NAME=" forms of them), with
// `added` ("NAME=value") after it.
std::vector<std::string> environment_with(const std::vector<std::string>& removed,
                                          const std::vector<std::string>& added);

// fork() for a child that runs the program's own code: only while this process has one
// thread, and a failure of the test (and -1) otherwise. The child is killed when this
// process ends, so a test killed at its limit leaves it behind neither.
pid_t fork_alone();

// What a program that a test started printed on its standard output, and its exit status
// (-1 when it did not exit, or did not start).
struct ProgramOutput {
  int status = -1;
  std::string text;
};

// Runs the program `argv` (argv[0] its path) with `environment` ("NAME=value"), its standard
// input and output pipes of the test's (its standard error stays the test's). Once it has
// printed the whole line `line` (and waits for a line on its standard input), `change` runs,
// then a line end lets the program go on; the answer holds all it printed until it ended.
// However this is left (`change` throws, an assertion in it fails, the test process ends),
// the program is killed before its standard input closes and is reaped: it never goes on
// without the test.
ProgramOutput run_changed_at_line(std::vector<std::string> argv, std::vector<std::string> environment,
                                  const std::string& line, const std::function<void()>& change);

}  // namespace tolvara::test
