#include "core/window_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <dirent.h>
#include <link.h>
#include <sys/fsuid.h>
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
#include "platform/text.hpp"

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

// The folders that the module names for the loader to look for the libraries it needs,
// read from its ELF headers: its RPATH, which the loader searches before LD_LIBRARY_PATH
// and only when there is no RUNPATH, and its RUNPATH, searched after LD_LIBRARY_PATH.
struct ModuleSearch {
  std::vector<std::string> rpath;
  std::vector<std::string> runpath;
};

ModuleSearch module_search() {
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
  std::optional<std::size_t> rpath, runpath;
  for (const auto& segment : segments) {
    if (segment.p_type != PT_DYNAMIC) continue;
    for (std::size_t at = 0; at + sizeof(ElfW(Dyn)) <= segment.p_filesz; at += sizeof(ElfW(Dyn))) {
      const auto entry = module_value<ElfW(Dyn)>(segment.p_offset + at);
      if (!entry || entry->d_tag == DT_NULL) break;
      if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
      if (entry->d_tag == DT_RPATH) rpath = entry->d_un.d_val;
      if (entry->d_tag == DT_RUNPATH) runpath = entry->d_un.d_val;
    }
  }
  if (!strings) return {};
  // The string table's address, as the file places it.
  std::optional<std::size_t> table;
  for (const auto& segment : segments) {
    if (segment.p_type == PT_LOAD && *strings >= segment.p_vaddr && *strings - segment.p_vaddr < segment.p_filesz) {
      table = segment.p_offset + (*strings - segment.p_vaddr);
    }
  }
  const auto size = static_cast<std::size_t>(tva_window_module_end - tva_window_module_begin);
  const auto folders = [&](std::optional<std::size_t> offset) -> std::vector<std::string> {
    if (!offset || !table || *table > size || size - *table <= *offset) return {};
    const auto* text = reinterpret_cast<const char*>(tva_window_module_begin) + *table + *offset;
    return text::path_list(std::string_view(text, ::strnlen(text, size - *table - *offset)));
  };
  ModuleSearch search;
  if (runpath) {
    search.runpath = folders(runpath);
  } else {
    search.rpath = folders(rpath);
  }
  return search;
}

// The folders where the loader looks for a library the module needs, in its order: the
// module's RPATH, LD_LIBRARY_PATH, the module's RUNPATH.
std::vector<std::string> module_folders() {
  ModuleSearch module = module_search();
  std::vector<std::string> folders = std::move(module.rpath);
  if (const char* search = std::getenv("LD_LIBRARY_PATH")) {
    for (auto& folder : text::path_list(search)) folders.push_back(std::move(folder));
  }
  for (auto& folder : module.runpath) folders.push_back(std::move(folder));
  return folders;
}

// A folder of those that the user the program runs for cannot search, with the names it
// holds, as root saw them before the process became that user.
struct ClosedFolder {
  std::string path;
  std::vector<std::string> names;
};
std::vector<ClosedFolder>& closed_folders() {
  static std::vector<ClosedFolder> folders;
  return folders;
}

// Where the library that the loader could not open (its message: "<name>: cannot open
// shared object file: ...") lies out of reach of the user: that name when it is a path the
// user is denied, otherwise the first place the loader looks for it that holds it and that
// the user is denied (a closed folder on the way, noted before, or the file itself). Nothing
// when the failure is another or no such place holds it (the library is missing).
std::optional<std::string> unreachable_library(std::string_view error) {
  const auto end = error.find(": cannot open shared object file");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string name(error.substr(0, end));
  // Opened as the loader opens it (not blocked by a fifo in the library's place).
  const auto denied = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EACCES;
  };
  if (name.find('/') != std::string::npos) return denied(name) ? std::optional(name) : std::nullopt;
  for (const auto& folder : module_folders()) {
    const auto closed = std::ranges::find(closed_folders(), folder, &ClosedFolder::path);
    if (closed != closed_folders().end()) {
      if (std::ranges::find(closed->names, name) != closed->names.end()) return folder + "/" + name;
      continue;
    }
    if (denied(folder + "/" + name)) return folder + "/" + name;
  }
  return std::nullopt;
}

}  // namespace

void note_folders_closed_to_user() {
  const auto who = files::acting_identity();
  if (!who) return;
  for (const auto& folder : module_folders()) {
    // Searching the folder itself, with the user's file identity.
    const int fd = ::open((folder + "/.").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (fd >= 0 || errno != EACCES) continue;
    ClosedFolder closed{.path = folder, .names = {}};
    // Read with root's file identity for the moment; the process runs one thread.
    ::setfsuid(0);
    ::setfsgid(0);
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) closed.names.emplace_back(entry->d_name);
      ::closedir(dir);
    }
    ::setfsgid(who->gid);
    ::setfsuid(who->uid);
    closed_folders().push_back(std::move(closed));
  }
}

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
