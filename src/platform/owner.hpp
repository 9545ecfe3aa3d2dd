// Who owns what the program makes. Run as root for a user (a sudo that keeps HOME), the
// files and folders it makes in that user's home are the user's, as if the user had made
// them: their owner can read its own backups and its tools can use their settings. Every
// place that makes a file or folder asks here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace tolvara::files {

namespace fs = std::filesystem;

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owner&) const = default;
};

// What the decision looks at: the process's effective user and its home folder as the
// program finds it (paths::home_dir).
struct OwnerFacts {
  uid_t euid = 0;
  std::optional<fs::path> home;
};
OwnerFacts process_owner_facts();

// The owner for a file or folder about to be made at `path` when it is not the process's
// own: the home folder's owner (its uid and gid) when the process runs as root, the home
// folder is a folder that root does not own, and `path` lies below it once the links in both
// are followed (a link that leads out of the home leads to a place that is not the user's).
// Nothing otherwise: what is made stays the process's, as always.
std::optional<Owner> owner_for_new(const fs::path& path, const OwnerFacts& facts);
std::optional<Owner> owner_for_new(const fs::path& path);

// The same for `name` made in the open folder `dir` (where the folder really is, whatever
// link led to it; `folder` is its path, for a system without /proc).
std::optional<Owner> owner_for_new_in(int dir, const fs::path& folder, const fs::path& name);

// Gives the file or folder `name` that the program has just made in the open folder `dir`
// to its owner, without following a link at the name.
std::error_code hand_over_made(int dir, const fs::path& folder, const fs::path& name);

// Gives what the program has just made at `path` (by a call that gave it no descriptor) to
// its owner, without following a link at the path; what is no longer the process's own is
// left alone.
std::error_code hand_over_made(const fs::path& path);

// The folder and the missing folders above it, as fs::create_directories makes them
// (mode & ~umask), each folder it makes given to its owner before a folder is made in it.
// Existing folders, and links to folders, are used as they are.
std::error_code make_folders(const fs::path& folder, mode_t mode = 0777);

// The uid that a folder the program made itself at `path` has: its owner's, or the
// process's own.
uid_t made_folder_uid(const fs::path& path);

// Files that are opened in place (lock files, logs): when a file made at `path` goes to
// another owner and nothing is there, makes it empty, already that owner's when it appears
// (mode unset: 0666 & ~umask). Otherwise does nothing: the caller's own open makes it.
void make_owned_file(const fs::path& path, std::optional<fs::perms> mode);

}  // namespace tolvara::files
