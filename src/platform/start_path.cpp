#include "platform/start_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/image_check.hpp"
#include "platform/runtime.hpp"

namespace tolvara::start_path {

namespace fs = std::filesystem;

constexpr std::string_view kCannot = "TOLVARA Connect cannot name a path that starts it later: ";

struct Program::Found {
  fs::path path;  // where the check found it
  // The file held open since the check; none: the executable, which /proc/self/exe reaches.
  std::shared_ptr<const appimage::HeldFile> held;
  std::string what;  // for the user: "its AppImage" and the like
};

std::expected<fs::path, std::string> Program::now() const {
  const fs::path link = found_->held ? found_->held->link() : fs::path("/proc/self/exe");
  struct stat file{}, at{};
  if (::stat(link.c_str(), &file) == 0) {
    if (::stat(found_->path.c_str(), &at) == 0 && at.st_dev == file.st_dev && at.st_ino == file.st_ino) {
      return found_->path;
    }
    if (auto moved = appimage::path_now(link)) return std::move(*moved);
  }
  return std::unexpected(std::string(kCannot) + found_->what + " " + found_->path.string() +
                         " was moved or replaced since it started, and no path names that file now (as when it is "
                         "moved to another file system); start it again from where it is now");
}

namespace {

using Answer = std::expected<Program, std::string>;

// The image check's limit in milliseconds; negative: its own.
std::atomic<std::chrono::milliseconds::rep> check_limit{-1};

struct Worked {
  Answer answer;
  bool settled = false;  // it cannot change while this process runs
};

Program found(fs::path path, std::shared_ptr<const appimage::HeldFile> held, std::string what) {
  return Program(std::make_shared<const Program::Found>(
      Program::Found{.path = std::move(path), .held = std::move(held), .what = std::move(what)}));
}

// The program runs from a copy of its image unpacked into a folder: the folder's AppRun, as
// the image starts it, or the executable itself when the AppRun cannot be started.
Worked unpacked(const fs::path& exe, const appimage::UnpackedImage& copy) {
  if (copy.temporary) {
    return {std::unexpected(std::string(kCannot) + "it runs from a copy of its AppImage unpacked into the temporary "
                                                   "folder " +
                            copy.folder.string() +
                            ", which goes when it ends; keep the AppImage and install FUSE, which its runtime "
                            "needs to mount it, or unpack it into a lasting folder with --appimage-extract and start "
                            "the AppRun there"),
            true};
  }
  const fs::path app_run = copy.folder / "AppRun";
  auto held = std::make_shared<const appimage::HeldFile>(::open(app_run.c_str(), O_PATH | O_CLOEXEC));
  struct stat st{};
  if (held->fd() >= 0 && ::fstat(held->fd(), &st) == 0 && S_ISREG(st.st_mode) && ::access(app_run.c_str(), X_OK) == 0) {
    return {found(app_run, std::move(held), "its AppRun"), true};
  }
  return {found(exe, nullptr, "its file"), true};
}

Worked work_out() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {std::unexpected(ec.message()), false};
  if (auto copy = appimage::unpacked_image(exe)) return unpacked(exe, *copy);
  const std::chrono::milliseconds limit(check_limit.load());
  auto image = appimage::running_image(exe, "/proc/self/exe", limit.count() >= 0 ? limit : appimage::kImageCheckLimit);
  if (!image) return {found(exe, nullptr, "its file"), true};
  if (!*image) {
    return {std::unexpected(std::string(kCannot) + image->error() + "; start it from its AppImage file first"), false};
  }
  return {found((*image)->file, (*image)->held, "its AppImage"), true};
}

}  // namespace

Answer program() {
  static std::mutex at_work;
  static std::optional<Answer> settled;
  std::lock_guard lock(at_work);
  if (settled) return *settled;
  auto worked = work_out();
  if (worked.settled) settled = worked.answer;
  return std::move(worked.answer);
}

std::expected<fs::path, std::string> path_now() {
  auto start = program();
  if (!start) return std::unexpected(std::move(start.error()));
  return start->now();
}

void prepare() {
  asio::post(runtime::blocking_pool(), [] { (void)program(); });
}

void set_image_check_limit(std::optional<std::chrono::milliseconds> limit) { check_limit = limit ? limit->count() : -1; }

}  // namespace tolvara::start_path
