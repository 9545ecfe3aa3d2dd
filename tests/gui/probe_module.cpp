// A library that notes each process that loads it: "loaded by: <name>, uid <real> <effective>"
// is added to the file named as the library with ".loads" after it, which the test makes
// beforehand (the library makes nothing). It is put where a user's own modules go (GTK's
// modules, GStreamer's plugins, PKCS#11 modules), and stands for code that user placed.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

__attribute__((constructor)) void note_loader() {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&note_loader), &self) == 0 || !self.dli_fname) return;
  char notes[4096];
  std::snprintf(notes, sizeof notes, "%s.loads", self.dli_fname);
  const int out = ::open(notes, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) return;
  char name[64] = "?";
  if (const int comm = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); comm >= 0) {
    const ssize_t n = ::read(comm, name, sizeof name - 1);
    name[n > 0 ? n : 0] = '\0';
    if (char* end = std::strchr(name, '\n')) *end = '\0';
    ::close(comm);
  }
  char line[256];
  const int size = std::snprintf(line, sizeof line, "loaded by: %s, uid %u %u\n", name, ::getuid(), ::geteuid());
  if (size > 0) {
    const ssize_t written = ::write(out, line, static_cast<std::size_t>(size));
    (void)written;
  }
  ::close(out);
}

}  // namespace

// What GTK looks for in a module; the constructor has done the probe's work.
extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {}
