#include "support/lock_fault.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {
std::atomic<int> g_flock_error{0};
// The one path whose open fails, written before its error is set and read after.
char g_open_path[PATH_MAX];
std::atomic<int> g_open_error{0};
}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
  if (const int error = g_flock_error.load()) {
    errno = error;
    return -1;
  }
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if (const int error = g_open_error.load(std::memory_order_acquire); error && std::strcmp(path, g_open_path) == 0) {
    errno = error;
    return -1;
  }
  using Open = int (*)(const char*, int, ...);
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  return real(path, flags, mode);
}

namespace tolvara::test {

FlockFault::FlockFault(int error) { g_flock_error.store(error); }
FlockFault::~FlockFault() { g_flock_error.store(0); }

OpenFault::OpenFault(const std::filesystem::path& file, int error) {
  if (file.native().size() >= sizeof g_open_path) throw std::length_error("path too long for an open fault");
  std::strcpy(g_open_path, file.c_str());
  g_open_error.store(error, std::memory_order_release);
}
OpenFault::~OpenFault() { g_open_error.store(0, std::memory_order_release); }

UnlockableAt::UnlockableAt(const UnlockablePlace& place, const std::filesystem::path& lock_file)
    : user_file_(lock_file.parent_path() / "user-data.txt"), nowhere_(lock_file.parent_path() / "nowhere") {
  switch (place.kind) {
    case UnlockablePlace::Kind::link_to_file:
      write_text(user_file_, "user data");
      fs::create_symlink(user_file_, lock_file);
      break;
    case UnlockablePlace::Kind::link_to_nothing:
      fs::create_symlink(nowhere_, lock_file);
      break;
    case UnlockablePlace::Kind::folder:
      fs::create_directory(lock_file);
      break;
    case UnlockablePlace::Kind::fifo:
      if (::mkfifo(lock_file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + lock_file.string());
      break;
    case UnlockablePlace::Kind::flock_fails:
      fault_.emplace(place.flock_error);
      break;
  }
}

bool UnlockableAt::links_untouched() const {
  std::error_code ec;
  if (fs::exists(nowhere_, ec) || fs::is_symlink(fs::symlink_status(nowhere_, ec))) return false;
  return !fs::exists(user_file_, ec) || read_text(user_file_) == "user data";
}

}  // namespace tolvara::test
