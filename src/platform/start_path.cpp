#include "platform/start_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/image_check.hpp"
#include "platform/owner.hpp"
#include "platform/runtime.hpp"

namespace tolvara::start_path {

namespace fs = std::filesystem;

constexpr std::string_view kCannot = "TOLVARA Connect cannot name a path that starts it later: ";

struct Program::Found {
  fs::path path;  // where the check found it
  // The file held open since the check; none: the executable, which /proc/self/exe reaches.
  std::shared_ptr<const appimage::HeldFile> held;
  std::string what;  // for the user: "its AppImage" and the like
  // An executable of its own (no image, no unpacked folder): a package manager installs the
  // next version at its path.
  bool own_executable = false;
};

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What the program's own update installed: where, and the file it put there in the place of
// which file.
struct Update {
  struct stat replaced{};
  fs::path path;
  struct stat installed{};
};

std::mutex updates_mutex;
std::vector<Update> updates;

// Where the program's own updates put the next version of `file`, the last of them.
std::optional<Update> update_of(const struct stat& file) {
  std::lock_guard lock(updates_mutex);
  for (const auto& update : updates) {
    if (same_file(update.replaced, file)) return update;
  }
  return std::nullopt;
}

// A file that starts a program: an executable regular file (through links).
bool starts_a_program(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The user the program acts for cannot reach or run its file: the program lies where only
// root may go (under a folder only root may search, or a file only root may run).
std::string not_for_acting_user(const std::string& what, const fs::path& path, std::string_view how,
                                std::string_view why = {}) {
  const auto who = files::acting_user();
  return std::string(kCannot) + (who ? *who + ", whom it acts for," : std::string("its user")) + " cannot " +
         std::string(how) + " " + what + " " + path.string() + std::string(why) +
         "; put the program where that user can run it";
}

}  // namespace

std::expected<fs::path, std::string> Program::now() const {
  auto path = located();
  // The entries that name the path start it as the user they are for, who must be able to.
  if (path && files::acting_user() && ::faccessat(AT_FDCWD, path->c_str(), X_OK, AT_EACCESS) != 0 &&
      errno == EACCES) {
    return std::unexpected(not_for_acting_user(found_->what, *path, "run"));
  }
  return path;
}

std::expected<fs::path, std::string> Program::located() const {
  const fs::path link = found_->held ? found_->held->link() : fs::path("/proc/self/exe");
  // The held file itself (a link that the check held is reached as the link).
  struct stat file{}, at{};
  const bool reached = ::stat(link.c_str(), &file) == 0;
  const bool there = ::lstat(found_->path.c_str(), &at) == 0;
  if (reached && there && same_file(at, file)) return found_->path;
  if (found_->own_executable && starts_a_program(found_->path)) return found_->path;
  std::optional<Update> update;
  if (reached) {
    update = update_of(file);
    struct stat installed{};
    if (update && ::lstat(update->path.c_str(), &installed) == 0 && same_file(installed, update->installed)) {
      return update->path;
    }
    auto moved = appimage::path_now(link);
    if (moved) return std::move(*moved);
    if (!moved.error().closed.empty()) {
      // Moved where the user whose rights the program has cannot look (a folder only root
      // may search, run for another user).
      return std::unexpected(
          not_for_acting_user(found_->what, moved.error().closed, "reach", " (permission denied on the way)"));
    }
  }
  // What is at the path now tells what happened.
  const fs::path& path = update ? update->path : found_->path;
  const bool taken = ::lstat(path.c_str(), &at) == 0;
  if (!taken && errno == EACCES) {
    // The file is there, but a folder on the way is closed to the user whose rights the
    // program has (the program put under a folder only root may search, run for another user).
    return std::unexpected(not_for_acting_user(found_->what, path, "reach", " (permission denied on the way)"));
  }
  return std::unexpected(std::string(kCannot) + found_->what + " " + path.string() +
                         (taken ? " was replaced by another file since it started, not by its own update"
                                : " was removed since it started, or moved to another file system (which copies it), "
                                  "and no path names it now") +
                         "; start it again from where it is now");
}

const fs::path& Program::found_at() const { return found_->path; }

namespace {

using Answer = std::expected<Program, NoPath>;

// The image check's limits in milliseconds, as called and when asked in full; negative: its own.
std::atomic<std::chrono::milliseconds::rep> check_limit{-1};
std::atomic<std::chrono::milliseconds::rep> full_check_limit{-1};

std::chrono::milliseconds limit_of(const std::atomic<std::chrono::milliseconds::rep>& set) {
  const std::chrono::milliseconds limit(set.load());
  return limit.count() >= 0 ? limit : appimage::kImageCheckLimit;
}

struct Worked {
  Answer answer;
  bool settled = false;  // it cannot change while this process runs
};

Program found(fs::path path, std::shared_ptr<const appimage::HeldFile> held, std::string what,
              bool own_executable = false) {
  return Program(std::make_shared<const Program::Found>(Program::Found{
      .path = std::move(path), .held = std::move(held), .what = std::move(what), .own_executable = own_executable}));
}

// The program runs from a copy of its image unpacked into a folder: the folder's AppRun, as
// the image starts it (the AppRun itself, also when it is a link to the executable), or the
// executable itself when the AppRun cannot be started.
Worked unpacked(const fs::path& exe, const appimage::UnpackedImage& copy) {
  if (copy.temporary) {
    return {std::unexpected(NoPath{std::string(kCannot) +
                                   "it runs from a copy of its AppImage unpacked into the temporary folder " +
                                   copy.folder.string() +
                                   ", which goes when it ends; keep the AppImage and install FUSE, which its runtime "
                                   "needs to mount it, or unpack it into a lasting folder with --appimage-extract "
                                   "and start the AppRun there"}),
            true};
  }
  const fs::path app_run = copy.folder / "AppRun";
  auto held = std::make_shared<const appimage::HeldFile>(::open(app_run.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (held->fd() >= 0 && ::fstat(held->fd(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
      starts_a_program(app_run)) {
    return {found(app_run, std::move(held), "its AppRun"), true};
  }
  return {found(exe, nullptr, "its file"), true};
}

Worked work_out(std::chrono::milliseconds limit) {
  const fs::path& exe = executable();
  if (exe.empty()) return {std::unexpected(NoPath{std::string(kCannot) + "the system does not name its file"}), false};
  if (auto copy = appimage::unpacked_image(exe)) return unpacked(exe, *copy);
  auto image = appimage::running_image(exe, "/proc/self/exe", limit);
  if (!image) return {found(exe, nullptr, "its file", true), true};
  if (!*image) {
    const auto& why = image->error();
    // A check that ran out of its time may tell when it is given its time: the user tries again.
    return {std::unexpected(NoPath{std::string(kCannot) + why.reason +
                                       (why.cut_short ? "; try again" : "; start it from its AppImage file first"),
                                   why.cut_short}),
            false};
  }
  return {found((*image)->file, (*image)->held, "its AppImage"), true};
}

Answer checked(std::chrono::milliseconds limit) {
  static std::mutex at_work;
  static std::optional<Answer> settled;
  std::lock_guard lock(at_work);
  if (settled) return *settled;
  auto worked = work_out(limit);
  if (worked.settled) settled = worked.answer;
  return std::move(worked.answer);
}

}  // namespace

Answer program() { return checked(limit_of(check_limit)); }

Answer program_checked_in_full() { return checked(limit_of(full_check_limit)); }

std::expected<fs::path, std::string> path_now() {
  auto start = program();
  if (!start) return std::unexpected(std::move(start.error().sentence));
  return start->now();
}

const fs::path& executable() {
  static const fs::path kept = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
  }();
  return kept;
}

void prepare() {
  (void)executable();
  asio::post(runtime::blocking_pool(), [] { (void)program(); });
}

void updated(const struct stat& replaced, const fs::path& path, const struct stat& installed) {
  std::lock_guard lock(updates_mutex);
  // An update of a version that an update installed is the next version of the same program.
  for (auto& update : updates) {
    if (same_file(update.installed, replaced)) {
      update.path = path;
      update.installed = installed;
      return;
    }
  }
  updates.push_back(Update{.replaced = replaced, .path = path, .installed = installed});
}

void set_image_check_limit(std::optional<std::chrono::milliseconds> limit,
                           std::optional<std::chrono::milliseconds> in_full) {
  check_limit = limit ? limit->count() : -1;
  full_check_limit = in_full ? in_full->count() : -1;
}

}  // namespace tolvara::start_path
