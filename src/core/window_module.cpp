#include "core/window_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/owner.hpp"

// The module's bytes, placed in the executable by the build.
extern "C" const unsigned char tva_window_module_begin[];
extern "C" const unsigned char tva_window_module_end[];

namespace tolvara::core {

namespace {

[[noreturn]] void cannot_load(const std::string& why) {
  std::fprintf(stderr, "tolvara-connect: the window cannot be loaded: %s\n", why.c_str());
  std::exit(1);
}

// The module's file under the name that this process has in /proc: the loader keeps the
// name in its list of loaded objects, where a debugger or profiler reads it and opens the
// file in its own process ("/proc/self/..." would name that process's own descriptor
// there). /proc/self names this process as /proc counts it, which is not always as
// getpid() does (a /proc of another process namespace).
std::string module_path(int fd) {
  char pid[32];
  ssize_t n = ::readlink("/proc/self", pid, sizeof pid);
  std::string self = n > 0 && n < static_cast<ssize_t>(sizeof pid) ? std::string(pid, static_cast<std::size_t>(n))
                                                                    : std::to_string(::getpid());
  return "/proc/" + self + "/fd/" + std::to_string(fd);
}

}  // namespace

void run_window_module(int argc, char** argv) {
  // The module is loaded from a file in memory: the executable stays the program's one file.
  int fd = ::memfd_create("tolvara-connect-window", MFD_CLOEXEC);
  if (fd < 0) cannot_load(std::string("memfd_create: ") + std::strerror(errno));
  const unsigned char* at = tva_window_module_begin;
  while (at < tva_window_module_end) {
    ssize_t n = ::write(fd, at, static_cast<std::size_t>(tva_window_module_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) cannot_load(std::string("writing the module: ") + std::strerror(errno));
    at += n;
  }
  // The file stays open as long as the process: a debugger that attaches later reads the
  // module through that name.
  void* module = ::dlopen(module_path(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::string why = ::dlerror();
    // Run for another user, the libraries it needs are looked for with that user's rights.
    if (const auto who = files::acting_user()) {
      why += " (as " + *who + ", whom it acts for: put the program where that user can run it)";
    }
    cannot_load(why);
  }
  auto entry = reinterpret_cast<void (*)(int, char**)>(::dlsym(module, kWindowEntry));
  if (!entry) cannot_load(std::string("no ") + kWindowEntry);
  entry(argc, argv);
  std::exit(0);
}

}  // namespace tolvara::core
