#include "core/window_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A value of type T at `offset` of the module's bytes, when they hold it whole.
template <class T>
std::optional<T> module_value(std::size_t offset) {
  const auto size = static_cast<std::size_t>(tva_window_module_end - tva_window_module_begin);
  if (offset > size || size - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, tva_window_module_begin + offset, sizeof(T));
  return value;
}

// The folders that the module's RUNPATH (or RPATH) names, where the loader looks for the
// libraries it needs, read from its ELF headers.
std::vector<std::string> module_runpath() {
  const auto header = module_value<ElfW(Ehdr)>(0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_phentsize != sizeof(ElfW(Phdr))) {
    return {};
  }
  std::vector<ElfW(Phdr)> segments;
  for (std::size_t i = 0; i < header->e_phnum; ++i) {
    const auto segment = module_value<ElfW(Phdr)>(header->e_phoff + i * sizeof(ElfW(Phdr)));
    if (!segment) return {};
    segments.push_back(*segment);
  }
  std::optional<ElfW(Addr)> strings;
  std::optional<std::size_t> runpath;
  for (const auto& segment : segments) {
    if (segment.p_type != PT_DYNAMIC) continue;
    for (std::size_t at = 0; at + sizeof(ElfW(Dyn)) <= segment.p_filesz; at += sizeof(ElfW(Dyn))) {
      const auto entry = module_value<ElfW(Dyn)>(segment.p_offset + at);
      if (!entry || entry->d_tag == DT_NULL) break;
      if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
      if (entry->d_tag == DT_RUNPATH || (entry->d_tag == DT_RPATH && !runpath)) runpath = entry->d_un.d_val;
    }
  }
  if (!strings || !runpath) return {};
  // The string table's address, as the file places it.
  std::optional<std::size_t> table;
  for (const auto& segment : segments) {
    if (segment.p_type == PT_LOAD && *strings >= segment.p_vaddr && *strings - segment.p_vaddr < segment.p_filesz) {
      table = segment.p_offset + (*strings - segment.p_vaddr);
    }
  }
  const auto size = static_cast<std::size_t>(tva_window_module_end - tva_window_module_begin);
  if (!table || *table > size || size - *table <= *runpath) return {};
  const auto* text = reinterpret_cast<const char*>(tva_window_module_begin) + *table + *runpath;
  const std::string_view folders(text, ::strnlen(text, size - *table - *runpath));
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', at), folders.size());
    if (end > at) out.emplace_back(folders.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Where the library that the loader could not open (its message: "<name>: cannot open
// shared object file: ...") lies out of reach of this process's file identity: that name
// when it is a path, otherwise the first place the loader looks for it (LD_LIBRARY_PATH,
// then the module's RUNPATH) where a folder on the way or the file itself is closed to it.
// Nothing when the failure is another or no such place holds it (the library is missing).
std::optional<std::string> unreachable_library(std::string_view error) {
  const auto end = error.find(": cannot open shared object file");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string name(error.substr(0, end));
  std::vector<std::string> candidates;
  if (name.find('/') != std::string::npos) {
    candidates.push_back(name);
  } else {
    std::vector<std::string> folders;
    if (const char* search = std::getenv("LD_LIBRARY_PATH")) {
      const std::string_view list(search);
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t stop = std::min(list.find(':', at), list.size());
        if (stop > at) folders.emplace_back(list.substr(at, stop - at));
        at = stop + 1;
      }
    }
    for (auto& folder : module_runpath()) folders.push_back(std::move(folder));
    for (const auto& folder : folders) candidates.push_back(folder + "/" + name);
  }
  for (const auto& path : candidates) {
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES) return path;
  }
  return std::nullopt;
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
    // Run for another user, the libraries it needs are looked for with that user's rights:
    // a library that lies where that user cannot reach it is named with them. (The loader's
    // own message does not tell: after a folder closed to it, it goes on to the system's
    // folders and reports what it found there.)
    if (const auto who = files::acting_user()) {
      if (const auto closed = unreachable_library(why)) {
        why += " (" + *who + ", whom it acts for, cannot reach " + *closed +
               ": put the program where that user can run it)";
      }
    }
    cannot_load(why);
  }
  auto entry = reinterpret_cast<void (*)(int, char**)>(::dlsym(module, kWindowEntry));
  if (!entry) cannot_load(std::string("no ") + kWindowEntry);
  entry(argc, argv);
  std::exit(0);
}

}  // namespace tolvara::core
