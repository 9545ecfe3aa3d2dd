// The folders that variables of the environment name for the program and for the libraries
// and programs it starts: the XDG base folders, the runtime and temporary folders and the
// coding tools' own folders, and the files and folders where a library writes when a
// variable names one (the TLS key log, debug logs, dumps, caches). Such a place is followed
// only when it belongs to the user whose files the program makes (files::file_uid): root
// after `su` keeps the caller's XDG_CONFIG_HOME, CODEX_HOME, SSLKEYLOGFILE and the like, and
// following them would let that caller steer root's writes through links of theirs, or read
// what root writes. A variable that names another's place is taken out of the environment at
// the program's first step, before any library reads it, and the default (under HOME, or
// none) is used instead.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara::folder_vars {

// The variables judged.
std::span<const std::string_view> names();

// Whether the variable is one of the folders with a default of their own (XDG_CONFIG_HOME,
// CODEX_HOME and the like) rather than a place that a library writes in only when told to.
bool has_default(std::string_view name);

// Why the folder or file `value` of the variable `name` is not the place of user `uid`, or
// nothing when it is. Every folder and link on the way to it belongs to that user or to root,
// and the place itself (or, while it does not exist, the nearest folder above it that does)
// belongs to that user. No one else may write in those folders or that file (in a folder on
// the way, the sticky bit keeps others to their own names): a group counts as the user's only
// when some account has it and no account but theirs and root's does, as its primary group
// or as a member, as read_accounts() found them (before that, no group counts as theirs).
// For TMPDIR a shared folder of root's with the sticky bit (/tmp) is fine too, where it
// exists. A place the user cannot reach is not theirs.
//
// A variable may lead to more than one place: each folder of FONTCONFIG_PATH, each folder
// where a relative FONTCONFIG_FILE is looked up (FONTCONFIG_PATH's, then fontconfig's own;
// "~" is HOME), the folder of LD_DEBUG_OUTPUT's files, the socket of each local server of
// PULSE_SERVER (a server on the network is no one's place). `lookup` gives the other variables
// that this depends on. A place whose POSIX access list lets another account, or a group that
// is not the user's alone, write in it counts as open to others, and so does a folder whose
// default list gives them what is made in it.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> from_environment(std::string_view name);
std::optional<std::string> foreign(std::string_view name, std::string_view value, uid_t uid,
                                   const Lookup& lookup = from_environment);

// Reads which accounts have each group, for foreign(): one pass over the accounts and one
// over the groups, kept unchanged for the run. Accounts that the system's account services
// do not list are not seen. Call it while the process runs one thread (the passes share
// the process's place in the lists); later calls do nothing. take_first_step calls it when
// run as root.
void read_accounts();

// Run as root (where a name of another user's could steer what the program writes), why
// the variable's folder is not the place of the user whose files the program makes
// (files::file_uid); nothing for any other run, which the kernel already holds to its own.
// An empty value names no place, but for the loader's variables: run as root, they are left
// out whatever they hold, as every child would write the loader's output as root.
std::optional<std::string> foreign_to_files_owner(std::string_view name, std::string_view value,
                                                  const Lookup& lookup = from_environment);

// A variable left out, and why.
struct LeftOut {
  std::string name;
  std::string value;
  std::string why;
  // The line for the log.
  std::string text() const;
};

// Takes every judged variable that foreign_to_files_owner refuses out of the process's
// environment. Call it at the first step, while the process runs one thread. What it left
// out is kept for left_out().
std::vector<LeftOut> leave_out_foreign();

// Takes the variables that would open the program's page to a debugger (the web engine's
// inspector server, which any account of the machine may connect to) out of the process's
// environment, whoever runs it. Only a development build keeps them, when TVA_ALLOW_INSPECTOR
// is 1. Call it at the first step, while the process runs one thread; what it left out is
// kept for left_out().
std::vector<LeftOut> leave_out_debuggers();

// What the first step left out.
const std::vector<LeftOut>& left_out();

// Writes each of left_out() into the log as a warning.
void log_left_out();

// Writes each of left_out() to standard error as the log's lines: the log of the modes
// without a window.
void print_left_out();

// What a start needs of root's rights, run as root for another user's home.
enum class RootRights {
  none,      // it becomes the user wholly (ActingAsOwner::become_wholly)
  port,      // it keeps them for a port below 1024, acting with the user's file-system identity
  own_job,   // the job is root's own: it does not act for the home's owner at all
};

// The program's first step, while it runs one thread: run as root for another user's home,
// it acts as that user for the whole run (files::ActingAsOwner), unless the job is root's
// own; then leave_out_foreign(), judged for the identity it now has, and
// leave_out_debuggers(); then a start that needs none of root's rights becomes the user
// wholly, and may be debugged by them as their own run may. Run as root, it reads the
// accounts first (read_accounts). `last_as_root`, when given, runs while the process acts with
// the user's file-system identity and still has root's rights, right before it becomes the
// user wholly. Fails with the sentence for the user.
std::expected<void, std::string> take_first_step(RootRights needs, const std::function<void()>& last_as_root = {});

}  // namespace tolvara::folder_vars
