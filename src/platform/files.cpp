#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/random.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace tolvara::files {
namespace {

IoError sys_error(int err) {
  std::error_code ec(err, std::generic_category());
  return IoError{ec, ec.message()};
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Follows a chain of symbolic links to the file they finally name (which may not exist).
fs::path final_target(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

// Temporary files of one target: "." + the target's name (at most 200 bytes of it) + ".tmp"
// + six letters or digits, in the target's folder.
std::string temp_prefix(const fs::path& target) { return "." + target.filename().string().substr(0, 200) + ".tmp"; }
constexpr std::size_t kTempSuffix = 6;

bool is_temp_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempSuffix) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A writer holds an exclusive lock on its temporary file from before the file has its
// name until it is renamed over the target. One nobody holds belongs to a writer that was
// killed: it is removed, so that such files never pile up, and so are the other names of
// the same file among those that `also_named` takes.
void remove_stale_temporaries(int dir, const fs::path& folder, const std::string& prefix,
                              const std::function<bool(std::string_view)>& also_named = {}) {
  std::vector<std::string> temporaries, others;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_temp_of(name, prefix)) {
      temporaries.push_back(std::move(name));
    } else if (also_named && also_named(name)) {
      others.push_back(std::move(name));
    }
  }
  for (const auto& name : temporaries) {
    Fd f{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) f.fd = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) continue;
    struct stat held {
    }, named{};
    if (::fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode) || ::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file we locked: a live writer that lost its name to us would see that and start over.
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) continue;
    for (const auto& other : others) {
      if (struct stat st {}; ::fstatat(dir, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, st)) {
        ::unlinkat(dir, other.c_str(), 0);
      }
    }
    ::unlinkat(dir, name.c_str(), 0);
  }
}

// Moves the temporary file into a name that nothing holds; EEXIST when something does.
int rename_into_free_name(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link never replaces a name either.
  if (::linkat(dir, from, dir, to, 0) != 0) return -1;
  ::unlinkat(dir, from, 0);
  return 0;
}

std::string temp_name(const std::string& prefix) { return prefix + random::alnum(kTempSuffix); }

}  // namespace

bool place_cannot_lock(int err) {
  switch (err) {
    case EROFS:
    case EACCES:
    case EPERM:
    case ENOTDIR:
    case EEXIST:
    case ELOOP:
    case ENOLCK:
    case EOPNOTSUPP:
    case EINVAL:
      return true;
    default:
      return false;
  }
}

namespace {

// Locks a writer's own temporary file, which tells the next writer that it is not a killed
// writer's. Where the file system cannot lock, the write goes on all the same: the next
// writer cannot lock a temporary either, so it removes none. Any other failure fails the
// write, as it fails the program's locks.
bool lock_own_temporary(int fd) {
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return locked == 0 || place_cannot_lock(errno);
}

// An unnamed file in the folder: killed before it is named, the writer leaves nothing.
// Nothing when the folder's file system or the kernel does not offer them.
Fd unnamed_temporary(int dir, mode_t create_mode) {
  Fd f{::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode)};
  if (f.fd >= 0 && !lock_own_temporary(f.fd)) {
    ::close(f.fd);
    f.fd = -1;
  }
  return f;
}

// Gives the unnamed file a temporary name, or answers the system's error number (ENOENT:
// no /proc to name it through).
std::expected<std::string, int> name_unnamed(int fd, int dir, const std::string& prefix) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name(prefix);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// A named temporary file, locked, whose name is still its own once the lock is held.
std::expected<std::pair<Fd, std::string>, IoError> named_temporary(int dir, const std::string& prefix,
                                                                   mode_t create_mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name(prefix);
    Fd f{::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode)};
    if (f.fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(sys_error(errno));
    }
    if (!lock_own_temporary(f.fd)) {
      int err = errno;
      ::unlinkat(dir, name.c_str(), 0);
      return std::unexpected(sys_error(err));
    }
    struct stat held {
    }, named{};
    if (::fstat(f.fd, &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, named)) {
      return std::pair{std::move(f), std::move(name)};
    }
    // Another writer took it for a killed writer's file between creation and lock.
  }
  return std::unexpected(IoError{{}, "too many temporary files exist"});
}

}  // namespace

namespace {

// Whether the files' owner may give a file that owner and group: root any; a user only
// themselves, and a group of theirs.
bool may_give(uid_t uid, gid_t gid) {
  if (file_uid() == 0) return true;
  if (uid != file_uid()) return false;
  if (gid == file_gid()) return true;
  const auto groups = process_groups();
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace

void remove_leftover_temporaries(const fs::path& path, const std::function<bool(std::string_view)>& also_named) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) remove_stale_temporaries(dir.fd, folder, temp_prefix(path), also_named);
}

PendingFile::PendingFile(std::unique_ptr<runtime::WorkToKeep> keep, int dir, int fd, fs::path folder,
                         std::string name, std::string target, bool replace)
    : keep_(std::move(keep)),
      dir_(dir),
      fd_(fd),
      folder_(std::move(folder)),
      name_(std::move(name)),
      target_(std::move(target)),
      replace_(replace) {}

std::expected<PendingFile, IoError> PendingFile::create(const fs::path& given, std::string_view bytes,
                                                       const AtomicWrite& how) {
  // A file being written is kept: the end of the program waits for it.
  auto keep = std::make_unique<runtime::WorkToKeep>(kWriteLimit, "a file write");
  fs::path path = how.links == LinkPolicy::write_target ? final_target(given) : given;
  fs::path parent = path.parent_path();
  if (path.empty() || !path.has_filename() || (parent.empty() && path.is_absolute())) {
    return std::unexpected(IoError{{}, "no parent folder"});
  }
  if (parent.empty()) parent = ".";
  std::error_code ec;
  if (how.create_parents) {
    ec = make_folders(parent);
    if (ec) return std::unexpected(IoError{ec, ec.message()});
  }
  Fd dir{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return std::unexpected(sys_error(errno));
  const std::string target = path.filename().string();
  const std::string prefix = temp_prefix(path);

  std::optional<fs::perms> mode = how.mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (struct stat st {}; (!mode || how.keep_owner) && ::fstatat(dir.fd, target.c_str(), &st, 0) == 0) {
    if (!mode) mode = static_cast<fs::perms>(st.st_mode & 07777);
    if (how.keep_owner && (st.st_uid != file_uid() || st.st_gid != file_gid()) && may_give(st.st_uid, st.st_gid)) {
      owner = {st.st_uid, st.st_gid};
    }
  }
  // With a mode of its own the content may be a secret: owner-only until it is complete.
  const mode_t create_mode = mode ? 0600 : 0666;

  remove_stale_temporaries(dir.fd, parent, prefix);

  auto fill = [&](int fd) -> std::expected<void, IoError> {
    if (auto w = write_all(fd, bytes); !w) return std::unexpected(w.error());
    if (owner && ::fchown(fd, owner->first, owner->second) != 0) return std::unexpected(sys_error(errno));
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) return std::unexpected(sys_error(errno));
    if (::fsync(fd) != 0) return std::unexpected(sys_error(errno));
    return {};
  };

  Fd tmp = unnamed_temporary(dir.fd, create_mode);
  std::string tmp_name;
  if (tmp.fd >= 0) {
    if (auto f = fill(tmp.fd); !f) return std::unexpected(f.error());
    auto named = name_unnamed(tmp.fd, dir.fd, prefix);
    if (named) {
      tmp_name = std::move(*named);
    } else if (named.error() != ENOENT) {
      return std::unexpected(sys_error(named.error()));
    } else {
      ::close(tmp.fd);  // no /proc: written again under a name below
      tmp.fd = -1;
    }
  }
  if (tmp.fd < 0) {
    auto named = named_temporary(dir.fd, prefix, create_mode);
    if (!named) return std::unexpected(named.error());
    std::swap(tmp.fd, named->first.fd);
    tmp_name = std::move(named->second);
    if (auto f = fill(tmp.fd); !f) {
      ::unlinkat(dir.fd, tmp_name.c_str(), 0);
      return std::unexpected(f.error());
    }
  }
  return PendingFile(std::move(keep), std::exchange(dir.fd, -1), std::exchange(tmp.fd, -1), parent,
                     std::move(tmp_name), target, how.replace);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : keep_(std::move(other.keep_)),
      dir_(std::exchange(other.dir_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      replace_(other.replace_) {}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (dir_ >= 0 && !name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  name_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (dir_ >= 0) ::close(std::exchange(dir_, -1));
  keep_.reset();
}

std::expected<void, IoError> PendingFile::commit() {
  if (dir_ < 0 || name_.empty()) return std::unexpected(IoError{{}, "nothing to commit"});
  const int moved = replace_ ? ::renameat(dir_, name_.c_str(), dir_, target_.c_str())
                             : rename_into_free_name(dir_, name_.c_str(), target_.c_str());
  if (moved != 0) {
    IoError error = sys_error(errno);
    error.renaming = true;
    discard();
    return std::unexpected(std::move(error));
  }
  name_.clear();
  // The new name itself must survive a power cut; the content is on disk already. The file
  // is in place whatever this answers.
  ::fsync(dir_);
  discard();
  return {};
}

std::expected<void, IoError> write_atomic(const fs::path& given, std::string_view bytes, const AtomicWrite& how) {
  auto pending = PendingFile::create(given, bytes, how);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return pending->commit();
}

namespace {

// Folders of a killed program: this user's own real folders of the prefix that nobody holds.
void remove_stale_folders(const fs::path& base, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_temp_of(path.filename().string(), prefix)) continue;
    Fd f{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat held {
    }, named{};
    if (f.fd < 0 || ::fstat(f.fd, &held) != 0 || held.st_uid != file_uid()) continue;
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (::lstat(path.c_str(), &named) == 0 && same_file(held, named)) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
}

}  // namespace

namespace {

// Says once per lock file and reason (or per reason without a lock file) in the process why
// a lock is not taken: every later caller for the same reason goes on the same way, quietly.
void log_unlocked_once(const std::string& file, std::string_view reason, std::string_view log_target) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> said;
  {
    std::lock_guard lock(mutex);
    if (!said.emplace(file, std::string(reason)).second) return;
  }
  log::warn(log_target, "{}; going on without locking out the program's other processes", reason);
}

}  // namespace

std::expected<ProcessLock, IoError> ProcessLock::without_file(IoError why, std::string_view log_target) {
  if (why.code && !place_cannot_lock(why.code.value())) return std::unexpected(std::move(why));
  log_unlocked_once({}, why.message, log_target);
  ProcessLock none;
  none.unlocked_reason_ = std::move(why.message);
  return none;
}

bool ProcessLock::held_elsewhere(const IoError& error) { return error.code == std::errc::operation_would_block; }

std::expected<ProcessLock, IoError> ProcessLock::acquire(const fs::path& file, std::chrono::milliseconds limit,
                                                         std::string_view log_target) {
  auto without_lock = [&file, log_target](std::string reason) {
    log_unlocked_once(file.string(), reason, log_target);
    ProcessLock none;
    none.unlocked_reason_ = std::move(reason);
    return none;
  };
  auto sys_reason = [&file](std::string_view what, int err) {
    return std::string(what) + " " + file.string() + ": " + std::error_code(err, std::generic_category()).message();
  };
  // Unlocked where the place cannot hold a lock; any other failure is the caller's error.
  auto failed = [&](std::string_view what, int err) -> std::expected<ProcessLock, IoError> {
    if (place_cannot_lock(err)) return without_lock(sys_reason(what, err));
    return std::unexpected(IoError{std::error_code(err, std::generic_category()), sys_reason(what, err)});
  };
  // O_NONBLOCK: a fifo put at the path must not hold the open.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  Fd f{::open(file.c_str(), O_RDWR | O_CREAT | kFlags, 0600)};
  // flock needs no write access: an existing lock file in a folder that cannot be written
  // still coordinates.
  const int open_error = f.fd < 0 ? errno : 0;
  int read_error = 0;
  if (f.fd < 0 && open_error != ELOOP) {
    f = Fd{::open(file.c_str(), O_RDONLY | kFlags)};
    read_error = f.fd < 0 ? errno : 0;
  }
  if (f.fd < 0) {
    // A link, a socket or anything else that is not a file at the path cannot be a lock file.
    if (struct stat st {}; ::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      if (S_ISLNK(st.st_mode)) return without_lock("the lock file is a link: " + file.string());
      return without_lock("the lock file is not a regular file: " + file.string());
    }
    // No file to open for reading: why it could not be made counts.
    return failed("could not open the lock file", read_error == 0 || read_error == ENOENT ? open_error : read_error);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failed("could not read the lock file", errno);
  if (!S_ISREG(st.st_mode)) return without_lock("the lock file is not a regular file: " + file.string());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(f.fd, LOCK_EX | LOCK_NB) == 0) return ProcessLock(std::exchange(f.fd, -1));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed("could not lock", errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(IoError{std::make_error_code(std::errc::operation_would_block),
                                     "another process held the lock for too long: " + file.string()});
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    unlocked_reason_ = std::move(other.unlocked_reason_);
  }
  return *this;
}

void ProcessLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // closing lets go of the lock
}

std::expected<TempFolder, IoError> TempFolder::create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(IoError{ec, ec.message()});
  remove_stale_folders(base, prefix);
  std::string name = (base / (std::string(prefix) + "XXXXXX")).native();
  if (!::mkdtemp(name.data())) return std::unexpected(sys_error(errno));
  Fd f{::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  // Where the file system cannot lock, nobody can take the folder for a killed program's.
  if (f.fd < 0 || (::flock(f.fd, LOCK_EX) != 0 && !place_cannot_lock(errno))) {
    IoError error = sys_error(errno);
    fs::remove_all(name, ec);
    return std::unexpected(std::move(error));
  }
  return TempFolder(fs::path(name), std::exchange(f.fd, -1));
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TempFolder::remove() {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, IoError> write_private_file(const fs::path& path, std::string_view bytes) {
  return write_atomic(path, bytes,
                      AtomicWrite{.mode = fs::perms::owner_read | fs::perms::owner_write,
                                  .links = LinkPolicy::replace_link,
                                  .create_parents = true});
}

namespace {
constexpr std::uint64_t kMaxPrivateFile = 1 << 20;

// Everything up to the end, or nothing when there is more than max_bytes.
std::optional<std::string> read_fd(int fd, std::uint64_t max_bytes = UINT64_MAX) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    if (out.size() > max_bytes) return std::nullopt;
    // One byte past the bound tells a file that is too long.
    const std::uint64_t room = max_bytes - out.size();
    const std::size_t want = room >= buf.size() ? buf.size() : static_cast<std::size_t>(room) + 1;
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // EISDIR lands here too
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = read_file_or_error(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {

// A regular file's whole content, at most max_bytes. The open never waits (a fifo put at the
// name cannot stall the reader) and anything but a regular file is refused (EINVAL; EISDIR
// for a folder; EFBIG past the bound).
std::expected<std::pair<Fd, std::uint64_t>, IoError> open_regular(const fs::path& path, bool follow) {
  Fd guard{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW))};
  if (guard.fd < 0) return std::unexpected(sys_error(errno));
  struct stat st {};
  if (::fstat(guard.fd, &st) != 0) return std::unexpected(sys_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(sys_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return std::pair{std::move(guard), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, IoError> read_regular(const fs::path& path, bool follow, std::uint64_t max_bytes) {
  auto opened = open_regular(path, follow);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [guard, size] = *opened;
  if (size > max_bytes) return std::unexpected(sys_error(EFBIG));
  // The size may change while it is read: the bound holds for what is read.
  errno = 0;
  auto bytes = read_fd(guard.fd, max_bytes);
  if (!bytes) return std::unexpected(sys_error(errno ? errno : EFBIG));
  return std::move(*bytes);
}

constexpr std::uint64_t kMaxReadFile = 64u << 20;

}  // namespace

std::expected<std::string, IoError> read_file_or_error(const fs::path& path) {
  return read_regular(path, true, kMaxReadFile);
}

std::optional<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_regular(path, false, max_bytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<FileTail> read_file_tail(const fs::path& path, std::uint64_t max_bytes) {
  auto opened = open_regular(path, true);
  if (!opened) return std::nullopt;
  auto& [guard, size] = *opened;
  const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
  // A log grows while it is read: what came after the size was taken is left for later.
  FileTail tail{std::string(static_cast<std::size_t>(size - start), '\0'), start > 0};
  std::size_t got = 0;
  while (got < tail.bytes.size()) {
    const ssize_t n = ::pread(guard.fd, tail.bytes.data() + got, tail.bytes.size() - got,
                              static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // cut shorter meanwhile
    got += static_cast<std::size_t>(n);
  }
  tail.bytes.resize(got);
  return tail;
}

std::optional<std::string> read_private_file(const fs::path& path) {
  auto text = read_regular_file(path, kMaxPrivateFile);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  if (text->starts_with("dpapi:")) return std::nullopt;
  return text;
}

void set_aside_unreadable(const fs::path& path, std::string_view log_target) {
  runtime::WorkToKeep keep(kWriteLimit, "a file set aside");
  fs::path aside = path;
  aside += ".bad";
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log::warn(log_target, "could not set aside {}: {}", path.string(), ec.message());
  } else {
    log::warn(log_target, "{} could not be read; kept it as {}", path.string(), aside.string());
  }
}

}  // namespace tolvara::files
