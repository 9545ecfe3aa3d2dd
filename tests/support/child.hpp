// Child processes of a test. After a fork the child of a process with threads holds every
// lock as it was at that moment, the allocator's included, and one that another thread held
// stays taken in the child for good. So a child of a process with threads makes only
// async-signal-safe calls (dup2, open, chdir, exec), with everything it needs built before
// the fork; and a child that runs the program's own code is forked from a process that has
// only the one thread.
#pragma once

#include <sys/types.h>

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

}  // namespace tolvara::test
