// Writing files so that no reader ever meets a half-written one, and keeping secrets
// owner-only from the moment they exist.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvara::files {

namespace fs = std::filesystem;

struct IoError {
  std::error_code code;  // empty when the text is our own
  std::string message;   // the system's text, or our own ("no parent folder")
};

enum class LinkPolicy {
  replace_link,  // the path itself becomes a regular file
  write_target,  // a symbolic link keeps pointing where it did; the target is rewritten
};

struct AtomicWrite {
  // Permission bits of the new file. Unset: keep the old file's mode, or 0666 & ~umask
  // for a new file.
  std::optional<fs::perms> mode;
  LinkPolicy links = LinkPolicy::write_target;
  bool create_parents = true;
  // The new file takes the old file's owner and group (when there is an old file).
  bool keep_owner = false;
};

// Replaces the file's whole content: temporary file in the same folder, fsync, rename,
// fsync of the folder. On failure the path holds what it held before and no temporary file
// remains; the temporary files of a writer that was killed are removed by the next write
// of the same file.
std::expected<void, IoError> write_atomic(const fs::path& path, std::string_view bytes, const AtomicWrite& how = {});

// A secret file: owner-only (0600) from creation, written atomically, replacing a link.
std::expected<void, IoError> write_private_file(const fs::path& path, std::string_view bytes);

// A secret file's whole text, or nothing when it is missing, unreadable, not a regular file
// at the path itself (a link, a folder, a fifo), over 1 MiB, not UTF-8, or a value
// protected by another system's data-protection service ("dpapi:").
std::optional<std::string> read_private_file(const fs::path& path);

// Whole content of a regular file at the path itself (no link followed, a fifo or folder
// gives nothing) of at most max_bytes.
std::optional<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes = 64u << 20);

// Whole file as bytes; nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Moves a file we could not parse out of the way (name + ".bad") before the first write
// over it, and logs where it went under the caller's log target.
void set_aside_unreadable(const fs::path& path, std::string_view log_target);

}  // namespace tolvara::files
