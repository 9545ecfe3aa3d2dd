// What this program did to another program's settings file that the file cannot tell by
// itself: that it ended the file's last line to set its own table after it, so that a
// removal takes that line end out again. Kept in "mcp-files.json" in the program's data
// folder. A note names its file by its identity on disk (device and inode) and by its real
// path, so that another spelling of the path, a folder moved away and back, or a folder
// name that is not text still finds it; a note that is lost costs that line end only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace tolvara::tools {

// One read-modify-write of the notes, made while a SettingsFilesLock is held.
class SettingsNotes {
 public:
  // The notes in the data folder; none when the file is missing or does not read.
  static SettingsNotes load();
  // The notes in `file` (for tests); none when it is missing or does not read.
  static SettingsNotes load(std::optional<std::filesystem::path> file);

  // Whether the program added the line end before its table in the file at `settings`.
  bool line_end_added(const std::filesystem::path& settings) const;
  // Notes that it did (or with false, forgets it) for the file at `settings` as it is on
  // disk now, in place of the notes of the file there when last looked at: called again
  // after each write, which gives the file a new identity.
  void set_line_end_added(const std::filesystem::path& settings, bool added);

  // Writes the notes (owner-only, whole or not at all) when they changed; the error names
  // the file and says why.
  std::expected<void, std::string> save();

  struct Note {
    std::optional<std::uint64_t> device;
    std::optional<std::uint64_t> inode;
    std::optional<std::string> path;  // the real path, when it is UTF-8 text

    bool operator==(const Note&) const = default;
  };

 private:
  std::optional<std::filesystem::path> file_;
  std::vector<Note> notes_;  // oldest first
  // The file at each path as last looked at here: once it is written anew, its notes are
  // found through this.
  mutable std::map<std::string, Note> seen_;
  bool unreadable_ = false;
  bool changed_ = false;
};

// Held around each change of an MCP settings file, so that the read, the notes, the backup
// and the write form one step, also between this program's processes: a lock on one lock
// file that the system lets go when the process ends, however it ends. The lock file is
// "settings-files.lock" in the data folder; when there is no data folder or it cannot be
// made, in this user's own private folder in the system's temporary folder
// ("com.tolvara.connect-<uid>", 0700), which every process of the user finds in the same
// place whatever its environment.
class SettingsFilesLock {
 public:
  static constexpr std::chrono::milliseconds kWaitLimit{10000};
  // Waits at most `limit` for another holder. Where the place cannot hold a lock (no folder
  // for the lock file, a read-only one, a file system that cannot lock) the change goes on
  // unlocked, the reason logged once; the end of the wait and any other failure (no
  // descriptors left, an I/O error) are errors naming the lock file, and nothing should be
  // changed then.
  static std::expected<SettingsFilesLock, std::string> acquire(std::chrono::milliseconds limit = kWaitLimit);
  // Where the lock file is: the data folder's, else (where the data folder cannot hold a
  // lock) the private temporary folder's.
  static std::expected<std::filesystem::path, files::IoError> lock_file();
  // Whether the lock is held: false where the place cannot hold one.
  bool held() const { return lock_.held(); }
  // Why the change goes on without the lock (logged only once in the process); empty when
  // it is held.
  const std::string& unlocked_reason() const { return lock_.unlocked_reason(); }

 private:
  explicit SettingsFilesLock(files::ProcessLock lock) : lock_(std::move(lock)) {}
  files::ProcessLock lock_;
};

}  // namespace tolvara::tools
