// Another program's settings file, read and changed the one way this program changes every
// such file: it is read only when it is a regular file (never opened in a way that waits),
// what the user wrote is copied beside it before a change could drop it, and the new
// content replaces the file whole, never half-written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/api_error.hpp"

namespace tolvara::tools {

namespace fs = std::filesystem;

struct SettingsBytes {
  std::string bytes;
  fs::perms mode = fs::perms::none;  // the file's permission bits
};

// The file's bytes, or nothing when there is no file (a dangling link too). A link is
// followed; anything but a regular file at its end (a folder, a fifo, a device) is refused
// at once with an error that names the path, and a fifo is never waited on.
kernel::ApiResult<std::optional<SettingsBytes>> read_settings_file(const fs::path& path);

// "<file>.tolvara-backup" beside the file; with a number n > 0, "<file>.tolvara-backup.n".
fs::path settings_backup_path(const fs::path& path, unsigned number = 0);

// Keeps `copy` (the file as it was read before a change) beside the file at the path:
// under the backup name when nothing is there, else under the next numbered name that is
// free. Only a regular file takes a name: a folder, a link (never followed) or a fifo there
// is left alone and passed over, and so is a regular file with other content. When one of
// those regular files holds these very bytes already, no other copy is made. Each copy is
// made whole in a temporary file and moved into a free name only (on a file system without
// such a move, through a plain rename under the settings files' lock), so it never
// replaces anything and is whole or absent. An empty file needs no copy. The error names
// the file and the name tried, and says why.
kernel::ApiResult<void> backup_settings_file(const fs::path& path, const SettingsBytes& copy);

// Owner-only, atomic; a symbolic link keeps pointing where it did and its target is
// rewritten. Run as root, a file that is replaced keeps its owner and group. The error names
// the file.
kernel::ApiResult<void> write_settings_atomically(const fs::path& path, std::string_view bytes);

}  // namespace tolvara::tools
