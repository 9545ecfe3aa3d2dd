// Writing files so that no reader ever meets a half-written one, and keeping secrets
// owner-only from the moment they exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolvara::runtime {
class WorkToKeep;
}

namespace tolvara::files {

namespace fs = std::filesystem;

// How long one write of a file may hold the end of the program (every write here is work
// to keep: the end waits for it).
inline constexpr std::chrono::seconds kWriteLimit{10};

struct IoError {
  std::error_code code;   // empty when the text is our own
  std::string message;    // the system's text, or our own ("no parent folder")
  bool renaming = false;  // the final rename of an atomic write failed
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
  // The new file takes the old file's owner and group when there is an old file and the
  // files' owner (file_uid) may give it those: root any, a user only themselves and a group
  // of theirs. Otherwise the new file is the files' owner's, as a file the user writes.
  bool keep_owner = false;
  // False: a file that is already at the path stays as it is and the write fails (EEXIST,
  // marked `renaming`); the new file appears there whole or not at all.
  bool replace = true;
};

// Replaces the file's whole content: temporary file in the same folder, fsync, rename,
// fsync of the folder. On failure the path holds what it held before and no temporary file
// remains; the temporary files of a writer that was killed are removed by the next write
// of the same file.
std::expected<void, IoError> write_atomic(const fs::path& path, std::string_view bytes, const AtomicWrite& how = {});

// Removes the temporary files that a killed writer of the path left beside it (the next
// write of the path does so too). Those of a live writer stay. A writer that gives its
// temporary file other names in the folder says which names those are (`also_named`): the
// ones that still name a removed temporary file go with it; any other file under them stays.
void remove_leftover_temporaries(const fs::path& path,
                                 const std::function<bool(std::string_view)>& also_named = {});

// A file's new content, complete in a temporary file beside it (locked, named as
// write_atomic names its own) until `commit` renames it over the file. Dropped without a
// commit, it removes the temporary file; one that a killed program left is removed by the
// next write of the same file. From its creation until the commit or the drop it is work
// to keep (kWriteLimit).
class PendingFile {
 public:
  static std::expected<PendingFile, IoError> create(const fs::path& path, std::string_view bytes,
                                                    const AtomicWrite& how = {});
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Where the new content can be read before the commit.
  fs::path temporary() const { return folder_ / name_; }
  // The rename over the file (into a free name only, for a write that replaces nothing),
  // then an fsync of its folder. On failure the file is as it was and the temporary file is
  // gone (the error is marked `renaming`).
  std::expected<void, IoError> commit();

 private:
  PendingFile(std::unique_ptr<runtime::WorkToKeep> keep, int dir, int fd, fs::path folder, std::string name,
              std::string target, bool replace);
  void discard();

  std::unique_ptr<runtime::WorkToKeep> keep_;

  int dir_ = -1;
  int fd_ = -1;  // holds the lock that marks the temporary file as in use
  fs::path folder_;
  std::string name_;
  std::string target_;
  bool replace_ = true;
};

// A private folder (0700, made by mkdtemp) in the system's temporary folder, named by the
// prefix and six letters or digits. It is locked while this object holds it and removed
// with its content by `remove` or when the object goes. Folders of the same prefix that a
// killed program left behind (this user's, unlocked) are removed when a new one is made, so
// that they never pile up.
class TempFolder {
 public:
  static std::expected<TempFolder, IoError> create(std::string_view prefix);
  TempFolder() = default;  // holds no folder
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;  // removes the folder it held
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { remove(); }

  const fs::path& path() const { return path_; }
  void remove();

 private:
  TempFolder(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;  // holds the lock
};

// Whether an error met on the way to a lock (making its folder, opening its file, flock)
// says that this place cannot hold a lock at all, so that the work goes on as a single
// process's would: the folder or the file is read-only or not permitted (EROFS, EACCES,
// EPERM), the folder is missing and cannot be made (ENOTDIR, EEXIST: something else stands
// in its place; ELOOP: links in the way), or the file system cannot lock (ENOLCK: a network
// file system without its lock service, EOPNOTSUPP, EINVAL). Any other error passes (no
// descriptors left, no memory, a failed read) and is an error of its own: going on
// unlocked then would let two processes change the same thing at once.
bool place_cannot_lock(int err);

// An exclusive lock that holds across processes: flock on a lock file of its own, which is
// made owner-only when missing and never removed (a removed lock file would let two holders
// lock two files). The kernel lets it go however the holder ends, also by kill -9.
//
// The lock only coordinates the program's processes; it never stops the work for its own
// sake where it cannot work. Another holder makes a caller wait, at most `limit` (zero:
// tries once); the end of that wait is an error naming the lock file (`held_elsewhere`).
// Where the place cannot hold a lock (`place_cannot_lock`, or a link, a folder, a fifo or
// anything else but a regular file at the path), the lock holds nothing and the work goes
// on as a single process's would: the reason is logged under `log_target`, once per lock
// file and reason in the process. Any other failure (descriptors used up, an I/O error) is
// an error naming the lock file, which the caller answers as it answers a wait that ended.
// An existing lock file that cannot be opened for writing (a read-only folder) is locked
// through a descriptor opened for reading. Nothing at the path is followed or opened in a
// way that can block.
class ProcessLock {
 public:
  static std::expected<ProcessLock, IoError> acquire(const fs::path& file, std::chrono::milliseconds limit,
                                                     std::string_view log_target);
  // There is no lock file to take: its folder cannot be had, for `why`. Where that says the
  // place cannot hold a lock (no system error number, as with no home folder or a folder
  // that is not this user's, or one that `place_cannot_lock` takes), the lock holds nothing
  // and the reason is logged under `log_target`, once per reason in the process; otherwise
  // `why` is the error.
  static std::expected<ProcessLock, IoError> without_file(IoError why, std::string_view log_target);
  // Whether an error of `acquire` is the end of a wait for another holder.
  static bool held_elsewhere(const IoError& error);
  ProcessLock() = default;  // holds nothing
  ProcessLock(ProcessLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), unlocked_reason_(std::move(other.unlocked_reason_)) {}
  ProcessLock& operator=(ProcessLock&& other) noexcept;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  ~ProcessLock() { release(); }

  bool held() const { return fd_ >= 0; }
  // Why the work goes on without the lock; empty when the lock is held (or was let go).
  const std::string& unlocked_reason() const { return unlocked_reason_; }
  void release();

 private:
  explicit ProcessLock(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string unlocked_reason_;
};

// A secret file: owner-only (0600) from creation, written atomically, replacing a link.
std::expected<void, IoError> write_private_file(const fs::path& path, std::string_view bytes);

// A secret file's whole text, or nothing when it is missing, unreadable, not a regular file
// at the path itself (a link, a folder, a fifo), over 1 MiB, not UTF-8, or a value
// protected by another system's data-protection service ("dpapi:").
std::optional<std::string> read_private_file(const fs::path& path);

// Whole content of a regular file at the path itself (no link followed, a fifo or folder
// gives nothing) of at most max_bytes.
std::optional<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes = 64u << 20);

// Whole content of a regular file, links followed, of at most 64 MiB: the one reader of the
// program's own files. Nothing when it cannot be read or is not a regular file (a fifo or a
// device at the name never stalls it).
std::optional<std::string> read_file(const fs::path& path);
// The same, or the system's error (ENOENT for a missing file, EINVAL for a fifo or other
// file that is not regular, EISDIR for a folder).
std::expected<std::string, IoError> read_file_or_error(const fs::path& path);

// The last max_bytes of a regular file (links followed, never waiting on a fifo), and
// whether anything before them was left out.
struct FileTail {
  std::string bytes;
  bool cut = false;
};
std::optional<FileTail> read_file_tail(const fs::path& path, std::uint64_t max_bytes);

// Moves a file we could not parse out of the way (name + ".bad") before the first write
// over it, and logs where it went under the caller's log target. Work to keep, as a write.
void set_aside_unreadable(const fs::path& path, std::string_view log_target);

}  // namespace tolvara::files
