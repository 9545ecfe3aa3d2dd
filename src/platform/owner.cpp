#include "platform/owner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <mutex>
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

// The identity taken, for the children, while the process keeps root's rights; and the user
// the run is for. Guarded, as children start on any thread.
std::mutex acting_mutex;
std::optional<Identity> acting_who;
std::optional<uid_t> run_for;

// The process's threads, as the kernel counts them.
int thread_count() {
  auto status = read_regular_file("/proc/self/status");
  if (!status) return -1;
  const auto at = status->find("\nThreads:");
  if (at == std::string::npos) return -1;
  return std::atoi(status->c_str() + at + 9);
}

std::vector<gid_t> saved_groups;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

OwnerFacts process_owner_facts() { return OwnerFacts{.euid = ::geteuid(), .home = paths::home_dir()}; }

std::optional<Identity> home_owner(const OwnerFacts& facts) {
  if (facts.euid != 0 || !facts.home) return std::nullopt;
  struct stat st {};
  if (::stat(facts.home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return std::nullopt;
  Identity who{.uid = st.st_uid, .gid = st.st_gid, .groups = {}};
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    who.gid = found->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0 && count > 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    who.groups = std::move(groups);
  }
  if (who.groups.empty()) who.groups.push_back(who.gid);
  return who;
}

std::expected<ActingAsOwner, std::string> ActingAsOwner::start(const OwnerFacts& facts) {
  auto who = home_owner(facts);
  if (!who) return ActingAsOwner{};
  const std::string whose = "the home folder of user " + std::to_string(who->uid);
  if (const int threads = thread_count(); threads != 1) {
    return std::unexpected("could not act as " + whose + ": the process already runs " +
                           (threads < 0 ? std::string("an unknown number of") : std::to_string(threads)) + " threads");
  }
  saved_groups = process_groups();
  if (::setgroups(who->groups.size(), who->groups.data()) != 0) {
    return std::unexpected("could not take the groups of " + whose + ": " + errno_text(errno));
  }
  // setfsgid and setfsuid answer the old value; the new one shows whether it was taken.
  ::setfsgid(who->gid);
  ::setfsuid(who->uid);
  if (file_gid() != who->gid || file_uid() != who->uid) {
    ::setfsuid(0);
    ::setfsgid(0);
    (void)::setgroups(saved_groups.size(), saved_groups.data());
    return std::unexpected("could not act as " + whose + ": the system refused its identity");
  }
  {
    std::lock_guard lock(acting_mutex);
    run_for = who->uid;
    acting_who = std::move(*who);
  }
  ActingAsOwner held;
  held.acting_ = true;
  return held;
}

ActingAsOwner::ActingAsOwner(ActingAsOwner&& other) noexcept : acting_(std::exchange(other.acting_, false)) {}

std::expected<void, std::string> ActingAsOwner::become_wholly() {
  if (!acting_) return {};
  Identity who;
  {
    std::lock_guard lock(acting_mutex);
    who = *acting_who;
  }
  const std::string whom = "user " + std::to_string(who.uid);
  if (const int threads = thread_count(); threads != 1) {
    return std::unexpected("could not become " + whom + ": the process already runs " +
                           (threads < 0 ? std::string("an unknown number of") : std::to_string(threads)) + " threads");
  }
  // The group first: without root's rights the process could not change it any more.
  if (::setresgid(who.gid, who.gid, who.gid) != 0 || ::setresuid(who.uid, who.uid, who.uid) != 0) {
    return std::unexpected("could not become " + whom + ": " + errno_text(errno));
  }
  // No capability of root's goes with it, also where root ran with bits that keep them across
  // a change of user.
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct none[2]{};
  ::syscall(SYS_capset, &header, none);
  __user_cap_data_struct left[2]{};
  const bool capable = ::syscall(SYS_capget, &header, left) != 0 || left[0].effective || left[0].permitted ||
                       left[0].inheritable || left[1].effective || left[1].permitted || left[1].inheritable;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (capable || ::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != who.uid ||
      euid != who.uid || suid != who.uid || rgid != who.gid || egid != who.gid || sgid != who.gid) {
    // Half a change of identity is no way to go on.
    std::fprintf(stderr, "could not become %s: the system kept another identity or a right of root's\n", whom.c_str());
    std::_Exit(1);
  }
  {
    std::lock_guard lock(acting_mutex);
    acting_who.reset();
  }
  acting_ = false;
  return {};
}

ActingAsOwner::~ActingAsOwner() {
  if (!acting_) return;
  {
    std::lock_guard lock(acting_mutex);
    acting_who.reset();
    run_for.reset();
  }
  ::setfsuid(0);
  ::setfsgid(0);
  (void)::setgroups(saved_groups.size(), saved_groups.data());
}

std::optional<Identity> acting_identity() {
  std::lock_guard lock(acting_mutex);
  return acting_who;
}

std::optional<std::string> acting_user() {
  std::optional<uid_t> uid;
  {
    std::lock_guard lock(acting_mutex);
    uid = run_for;
  }
  if (!uid) return std::nullopt;
  std::string text = "user " + std::to_string(*uid);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) == 0 && found && *found->pw_name) {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

std::vector<gid_t> process_groups() {
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0 && ::getgroups(n, groups.data()) != n) groups.clear();
  return groups;
}

// An invalid id changes nothing; the answer is the current one.
uid_t file_uid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t file_gid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

std::error_code make_folders(const fs::path& folder, mode_t mode) {
  std::error_code ec;
  const fs::path whole = fs::absolute(folder, ec).lexically_normal();
  if (ec) return ec;
  if (struct stat st {}; ::stat(whole.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  FolderFd at{::open(whole.root_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (at.fd < 0) return sys_code(errno);
  for (const auto& part : whole.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(at.fd, part.c_str(), mode) != 0 && errno != EEXIST) {
      // Some systems answer for an existing folder with another error (a read-only one).
      const int err = errno;
      if (struct stat st {}; ::fstatat(at.fd, part.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return sys_code(err);
    }
    // A link to a folder is used as fs::create_directories uses it.
    const int next = ::openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return sys_code(errno);
    at.reset(next);
  }
  return {};
}

}  // namespace tolvara::files
