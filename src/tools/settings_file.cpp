#include "tools/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "tools/environment.hpp"

namespace tolvara::tools {

using kernel::ApiResult;
using kernel::other_error;

namespace {

// More names than anyone keeps beside one file: the search for a free one stops there.
constexpr unsigned kMaxBackups = 1000;

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file system that offers neither a rename that never replaces nor hard links (many FUSE
// file systems, some network ones).
bool lacks_free_name_moves(const files::IoError& e) {
  return e.renaming && (e.code == std::errc::invalid_argument || e.code == std::errc::function_not_supported ||
                        e.code == std::errc::operation_not_permitted || e.code == std::errc::operation_not_supported);
}

ApiResult<void> backup_failed(const fs::path& path, const fs::path& backup, std::string_view why) {
  return std::unexpected(other_error("could not back up " + path_text(path) + " to " + path_text(backup) + " (" +
                                     std::string(why) + "); nothing was changed"));
}

enum class NameHolds { nothing, same_copy, other };

// What is at a backup name, links not followed and a fifo never opened: nothing, a regular
// file with exactly these bytes, or something else.
std::expected<NameHolds, std::string> what_name_holds(const fs::path& name, std::string_view bytes) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return NameHolds::nothing;
    return std::unexpected(system_text(errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size()) return NameHolds::other;
  auto held = files::read_regular_file(name, bytes.size());
  return held && *held == bytes ? NameHolds::same_copy : NameHolds::other;
}

}  // namespace

ApiResult<std::optional<SettingsBytes>> read_settings_file(const fs::path& path) {
  // Non-blocking: a fifo at the path opens at once, and is refused below.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::nullopt;  // a dangling link too
    return std::unexpected(other_error("could not read " + path_text(path) + ": " + system_text(errno)));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    return std::unexpected(other_error("could not read " + path_text(path) + ": " + system_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(other_error(path_text(path) + " is not a regular file; nothing was changed"));
  }
  SettingsBytes read;
  read.mode = static_cast<fs::perms>(st.st_mode) & fs::perms::mask;
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(other_error("could not read " + path_text(path) + ": " + system_text(errno)));
    if (n == 0) break;
    read.bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  return read;
}

fs::path settings_backup_path(const fs::path& path, unsigned number) {
  std::string extension = path.extension().string();
  std::string old = extension.empty() ? "json" : extension.substr(1);
  if (!text::valid_utf8(old)) old = "json";
  fs::path backup = path;
  backup.replace_extension(old + ".tolvara-backup");
  if (number > 0) backup += "." + std::to_string(number);
  return backup;
}

ApiResult<void> backup_settings_file(const fs::path& path, const SettingsBytes& copy) {
  if (copy.bytes.empty()) return {};  // nothing to keep
  // What a copy that was killed midway left goes first.
  files::remove_leftover_temporaries(settings_backup_path(path));
  // Owner-only until it is complete, then moved into a free name only: whole or not at all,
  // and never over anything that is there.
  files::AtomicWrite how{
      .mode = copy.mode, .links = files::LinkPolicy::replace_link, .create_parents = false, .replace = false};
  unsigned looks_again = 0;
  for (unsigned number = 0; number <= kMaxBackups; ++number) {
    const fs::path name = settings_backup_path(path, number);
    auto holds = what_name_holds(name, copy.bytes);
    if (!holds) return backup_failed(path, name, holds.error());
    if (*holds == NameHolds::same_copy) return {};
    if (*holds == NameHolds::other) continue;
    if (number > 0) files::remove_leftover_temporaries(name);
    how.replace = false;
    auto written = files::write_atomic(name, copy.bytes, how);
    if (!written && lacks_free_name_moves(written.error())) {
      // The name is free, and stays free up to the rename: every change of a settings file,
      // in any of this program's processes, holds the lock on the settings files.
      auto still = what_name_holds(name, copy.bytes);
      if (!still) return backup_failed(path, name, still.error());
      if (*still == NameHolds::same_copy) return {};
      if (*still == NameHolds::other) continue;
      how.replace = true;
      written = files::write_atomic(name, copy.bytes, how);
    }
    if (!written && written.error().renaming && written.error().code == std::errc::file_exists) {
      if (++looks_again <= 3) --number;  // taken meanwhile: look at it again
      continue;
    }
    if (!written) return backup_failed(path, name, written.error().message);
    return {};
  }
  return backup_failed(path, settings_backup_path(path, kMaxBackups), "every backup name is taken");
}

ApiResult<void> write_settings_atomically(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return std::unexpected(other_error("no folder for the settings file"));
  // Run as root for a user (a sudo that keeps HOME), the file the program replaces stays that
  // user's: owner-only is for its owner, not for root.
  auto written = files::write_atomic(path, bytes,
                                     files::AtomicWrite{.mode = fs::perms::owner_read | fs::perms::owner_write,
                                                        .links = files::LinkPolicy::write_target,
                                                        .create_parents = true,
                                                        .keep_owner = ::geteuid() == 0});
  if (!written && written.error().renaming) {
    return std::unexpected(other_error("failed to persist temporary file as " + path_text(path) + ": " +
                                       written.error().message + "; it was left as it was"));
  }
  if (!written) {
    return std::unexpected(
        other_error("could not write " + path_text(path) + ": " + written.error().message + "; it was left as it was"));
  }
  return {};
}

}  // namespace tolvara::tools
