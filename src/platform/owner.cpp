#include "platform/owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <array>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tolvara::files {
namespace {

std::error_code sys_code(int err) { return {err, std::generic_category()}; }

// An open folder (O_PATH), closed when it goes.
struct FolderFd {
  int fd = -1;
  explicit FolderFd(int f) : fd(f) {}
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  ~FolderFd() { reset(-1); }
};

// Whether `path` names something inside `base` (not `base` itself); both are canonical.
bool strictly_below(const fs::path& path, const fs::path& base) {
  auto at = path.begin();
  for (const auto& part : base) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return at != path.end();
}

// Where the open folder really is, from /proc; `folder` where /proc does not say.
fs::path real_folder(int dir, const fs::path& folder) {
  const std::string self = "/proc/self/fd/" + std::to_string(dir);
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return folder;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace

OwnerFacts process_owner_facts() { return OwnerFacts{.euid = ::geteuid(), .home = paths::home_dir()}; }

std::optional<Owner> owner_for_new(const fs::path& path, const OwnerFacts& facts) {
  if (facts.euid != 0 || !facts.home) return std::nullopt;
  std::error_code ec;
  const fs::path home = fs::canonical(*facts.home, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return std::nullopt;
  const fs::path whole = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // The links on the way are followed: the place is where the thing is made.
  const fs::path real = fs::weakly_canonical(whole, ec);
  if (ec || !strictly_below(real, home)) return std::nullopt;
  return Owner{.uid = st.st_uid, .gid = st.st_gid};
}

std::optional<Owner> owner_for_new(const fs::path& path) {
  if (::geteuid() != 0) return std::nullopt;  // asks nothing more of a user's own process
  return owner_for_new(path, process_owner_facts());
}

std::optional<Owner> owner_for_new_in(int dir, const fs::path& folder, const fs::path& name) {
  if (::geteuid() != 0) return std::nullopt;
  return owner_for_new(real_folder(dir, folder) / name, process_owner_facts());
}

std::error_code hand_over_made(int dir, const fs::path& folder, const fs::path& name) {
  auto owner = owner_for_new_in(dir, folder, name);
  if (!owner) return {};
  if (::fchownat(dir, name.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW) != 0) return sys_code(errno);
  return {};
}

std::error_code hand_over_made(const fs::path& path) {
  if (::geteuid() != 0) return {};
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  FolderFd dir{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return sys_code(errno);
  struct stat st {};
  if (::fstatat(dir.fd, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_code(errno);
  if (st.st_uid != ::geteuid()) return {};  // not what this process made
  return hand_over_made(dir.fd, folder, path.filename());
}

std::error_code make_folders(const fs::path& folder, mode_t mode) {
  std::error_code ec;
  const fs::path whole = fs::absolute(folder, ec).lexically_normal();
  if (ec) return ec;
  if (struct stat st {}; ::stat(whole.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  FolderFd at{::open(whole.root_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (at.fd < 0) return sys_code(errno);
  fs::path so_far = whole.root_path();
  for (const auto& part : whole.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(at.fd, part.c_str(), mode) == 0) {
      if (auto given = hand_over_made(at.fd, so_far, part)) {
        // Nothing of root's stays in the user's home.
        ::unlinkat(at.fd, part.c_str(), AT_REMOVEDIR);
        return given;
      }
    } else if (errno != EEXIST) {
      // Some systems answer for an existing folder with another error (a read-only one).
      const int err = errno;
      if (struct stat st {}; ::fstatat(at.fd, part.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return sys_code(err);
    }
    // A link to a folder is used as fs::create_directories uses it.
    const int next = ::openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return sys_code(errno);
    at.reset(next);
    so_far /= part;
  }
  return {};
}

uid_t made_folder_uid(const fs::path& path) {
  auto owner = owner_for_new(path);
  return owner ? owner->uid : ::geteuid();
}

void make_owned_file(const fs::path& path, std::optional<fs::perms> mode) {
  if (!owner_for_new(path)) return;
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  // Written whole into a free name only: whatever appears at the path meanwhile stays.
  (void)write_atomic(path, "",
                     AtomicWrite{.mode = mode, .links = LinkPolicy::replace_link, .create_parents = false,
                                 .replace = false});
}

}  // namespace tolvara::files
