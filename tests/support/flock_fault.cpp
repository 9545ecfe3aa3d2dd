#include "support/flock_fault.hpp"

#include <dlfcn.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> g_fault{0};
}

extern "C" int flock(int fd, int operation) noexcept {
  if (const int error = g_fault.load()) {
    errno = error;
    return -1;
  }
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

namespace tolvara::test {

FlockFault::FlockFault(int error) { g_fault.store(error); }
FlockFault::~FlockFault() { g_fault.store(0); }

}  // namespace tolvara::test
