// Starting the programs the program runs for its user (the login shell, the coding tools,
// setup scripts and installers, the IDE). Every child gets its three standard streams and
// nothing else of this process, starts in a session of its own, and runs as the user the
// program acts for (files::acting_identity: user, group and supplementary groups) when that
// is not the process's own; a child that cannot take that identity is not started.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/owner.hpp"

namespace tolvara::child {

struct Start {
  // The program: a path, or a name searched in the PATH of `environment` (or of this
  // process) when `search` is set and it holds no "/".
  std::string program;
  std::vector<std::string> args{};  // after the program's own name
  bool search = false;
  // "NAME=value" entries; unset: this process's environment.
  std::optional<std::vector<std::string>> environment{};
  // Descriptors for its standard streams; -1: /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
  std::optional<std::filesystem::path> folder{};  // where it starts; unset: here
  // Every signal at its default and none blocked (a script of the user's, not a child that
  // shares this program's choices).
  bool default_signals = false;
};

struct Failure {
  int err = 0;          // the system's error number (ENOENT: no such program)
  std::string message;  // "could not take the identity of user 1000 for /bin/sh: ..."
};

// The child's process id, or why it did not start.
std::expected<pid_t, Failure> start(const Start& what);

// Takes `who`'s supplementary groups, group and user for good, by system calls alone: for a
// new process between its fork and its exec. False when the kernel refuses one of them.
bool take_identity(const files::Identity& who);

// Marks every descriptor from 3 up to be closed when the process replaces itself (exec): for
// a new child, and for a restart of the program itself, which keeps none of its files. By
// system calls alone, so a fork's child may call it.
void close_others_on_exec();

}  // namespace tolvara::child
