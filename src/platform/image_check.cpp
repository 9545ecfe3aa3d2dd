#include "platform/image_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tolvara::appimage {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string system_error_text(int err) { return std::strerror(err); }

// A definite answer that the check cannot tie the program to the image.
std::unexpected<CheckFailure> refused(std::string reason) { return std::unexpected(CheckFailure{std::move(reason)}); }

// Whether the path lies inside the folder (or is it), component by component.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() || (f->empty() && std::next(f) == folder.end());
}

template <class N>
bool parse_number(std::string_view text, N& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Whether the folder is the root of a mount, a bind mount included.
bool is_mount_point(const fs::path& folder) {
  struct statx sx{};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // A kernel before 5.8 does not say: another file system than its parent's.
  struct stat self {
  }, parent{};
  return ::stat(folder.c_str(), &self) == 0 && ::stat((folder / "..").c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

// A mount as a mountinfo file lists it.
struct Mount {
  std::uint64_t id = 0;
  unsigned major = 0, minor = 0;
  fs::path point;
  std::string type;
  std::string source;

  dev_t device() const { return makedev(major, minor); }
};

// A field of mountinfo with its escapes ("\040" for a space) undone.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4 &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mounts of a mountinfo text, in the kernel's order (a later one at the same point
// covers an earlier one).
std::vector<Mount> parse_mounts(std::string_view rest) {
  std::vector<Mount> mounts;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // id parent major:minor root point options [optional fields...] - type source super-options
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size();) {
      const auto space = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3) continue;
    Mount m;
    const std::string_view numbers = fields[2];
    const auto colon = numbers.find(':');
    if (colon == std::string_view::npos || !parse_number(fields[0], m.id) ||
        !parse_number(numbers.substr(0, colon), m.major) || !parse_number(numbers.substr(colon + 1), m.minor)) {
      continue;
    }
    m.point = unescaped(fields[4]);
    m.type = unescaped(dash[1]);
    m.source = unescaped(dash[2]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// The mount through which the running program's file was reached: the kernel names it by
// its id (5.8 and later); before, the last mount of the file's device whose point holds the
// path. Nothing when this process's mount namespace has no such mount.
std::optional<Mount> mount_of(const fs::path& exe, const fs::path& handle) {
  struct statx sx{};
  if (::statx(AT_FDCWD, handle.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  auto text = files::read_regular_file("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  std::optional<Mount> found;
  for (const auto& m : parse_mounts(*text)) {
    if (sx.stx_mask & STATX_MNT_ID) {
      if (m.id == sx.stx_mnt_id) found = m;
    } else if (m.major == sx.stx_dev_major && m.minor == sx.stx_dev_minor && lies_inside(exe, m.point) &&
               (!found || std::distance(m.point.begin(), m.point.end()) >=
                              std::distance(found->point.begin(), found->point.end()))) {
      found = m;
    }
  }
  return found;
}

// The file systems that an AppImage's runtime mounts: FUSE ("fuse", or "fuse." and the
// name the runtime gives), not the block-device kind.
bool is_fuse_type(std::string_view type) { return type == "fuse" || type.starts_with("fuse."); }

// The mark of a type-2 AppImage: an ELF file with 'A', 'I' and the type at offset 8.
bool has_appimage_mark(int fd) {
  unsigned char head[11]{};
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  static constexpr unsigned char kElf[] = {0x7f, 'E', 'L', 'F'};
  return std::memcmp(head, kElf, sizeof kElf) == 0 && head[8] == 'A' && head[9] == 'I' && head[10] == 2;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads an unsigned number of `size` bytes at `at`, in the byte order of the ELF file
// (`big`); nothing past the file's end.
std::optional<std::uint64_t> read_number(int fd, off_t at, std::size_t size, bool big) {
  unsigned char bytes[8]{};
  if (size > sizeof bytes || ::pread(fd, bytes, size, at) != static_cast<ssize_t>(size)) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < size; ++i) n |= std::uint64_t{bytes[big ? size - 1 - i : i]} << (8 * i);
  return n;
}

// Where the image's file system starts: after the runtime, an ELF file that its section
// header table ends, as the runtime finds it.
std::optional<std::uint64_t> file_system_offset(int fd) {
  unsigned char ident[6]{};
  if (::pread(fd, ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident)) return std::nullopt;
  const bool wide = ident[4] == 2, big = ident[5] == 2;
  const auto table = read_number(fd, wide ? 0x28 : 0x20, wide ? 8 : 4, big);
  const auto entry = read_number(fd, wide ? 0x3A : 0x2E, 2, big);
  const auto count = read_number(fd, wide ? 0x3C : 0x30, 2, big);
  if (!table || !entry || !count || *table > (1ull << 48)) return std::nullopt;
  return *table + *entry * *count;
}

// Whether the mount at the folder serves the squashfs file system of the image open at fd,
// as far as the mount tells of it: its block size, its size in blocks and its number of
// files are the image's.
bool serves_file_system_of(const fs::path& folder, int fd) {
  const auto at = file_system_offset(fd);
  if (!at) return false;
  const auto start = static_cast<off_t>(*at);
  const auto magic = read_number(fd, start, 4, false);
  const auto files = read_number(fd, start + 4, 4, false);
  const auto block = read_number(fd, start + 12, 4, false);
  const auto used = read_number(fd, start + 40, 8, false);
  struct statfs sf{};
  return magic == 0x73717368 /* "hsqs" */ && files && used && block && *block > 0 &&
         ::statfs(folder.c_str(), &sf) == 0 && static_cast<std::uint64_t>(sf.f_bsize) == *block &&
         static_cast<std::uint64_t>(sf.f_blocks) == (*used + *block - 1) / *block &&
         static_cast<std::uint64_t>(sf.f_files) == *files;
}

// ---- The search through /proc ----

// A file of /proc, whole (they tell no size); nothing when it cannot be read.
std::optional<std::string> read_proc_file(int at, const std::string& name) {
  HeldFile fd(::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.fd() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (16u << 20)) return std::nullopt;
  }
}

// A field of an fdinfo text ("name:\tvalue" lines).
std::optional<std::uint64_t> fdinfo_field(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    std::uint64_t value = 0;
    if (parse_number(line, value)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int> process_number(std::string_view name) {
  int pid = 0;
  if (!parse_number(name, pid) || pid <= 0) return std::nullopt;
  return pid;
}

// The parent of a process, from its stat line (the name in parentheses may hold anything).
std::optional<int> parent_of(int proc, int pid) {
  auto line = read_proc_file(proc, std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  const auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*line).substr(close + 1);  // " S ppid ..."
  const auto state_end = rest.find(' ', 1);
  if (state_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(state_end + 1);
  return process_number(rest.substr(0, rest.find(' ')));
}

// What the search learned of one process's descriptors.
struct Descriptors {
  std::vector<int> all;   // their numbers
  std::vector<int> fuse;  // those open on /dev/fuse
};

// Lists the descriptors of a process with one getdents64 call for many of them (no
// directory stream: this runs for every process) and reads where each link points.
Descriptors descriptors_of(int proc, int pid) {
  Descriptors d;
  char folder[32];
  std::snprintf(folder, sizeof folder, "%d/fd", pid);
  const HeldFile list(::openat(proc, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (list.fd() < 0) return d;  // gone, or another user's
  alignas(dirent64) char entries[8192];
  char target[16];
  for (;;) {
    const ssize_t size = ::getdents64(list.fd(), entries, sizeof entries);
    if (size <= 0) break;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      int number = 0;
      if (!parse_number(std::string_view(entry->d_name), number)) continue;
      d.all.push_back(number);
      // The link's text is made from the open file as the kernel holds it: reading it
      // never asks the file's file system anything.
      if (::readlinkat(list.fd(), entry->d_name, target, sizeof target) == 9 &&
          std::memcmp(target, "/dev/fuse", 9) == 0) {
        d.fuse.push_back(number);
      }
    }
  }
  return d;
}

// Whether the process holds the image open: a descriptor whose fdinfo names the image's
// inode, on a mount of the image's device as the process's own mount table lists it.
bool holds_image(int proc, int pid, const Descriptors& d, const ServedImage& image, Clock::time_point deadline) {
  const std::string base = std::to_string(pid);
  auto table = read_proc_file(proc, base + "/mountinfo");
  if (!table) return false;
  std::unordered_map<std::uint64_t, std::uint64_t> devices;
  for (const auto& m : parse_mounts(*table)) devices[m.id] = m.device();
  for (const int number : d.all) {
    if (Clock::now() >= deadline) return false;
    auto info = read_proc_file(proc, base + "/fdinfo/" + std::to_string(number));
    if (!info) continue;
    const auto inode = fdinfo_field(*info, "ino");
    const auto mount = fdinfo_field(*info, "mnt_id");
    if (!inode || !mount || *inode != image.inode) continue;
    if (auto device = devices.find(*mount); device != devices.end() && device->second == image.device) return true;
  }
  return false;
}

std::string served_from_elsewhere(const ServedImage& image) {
  return fmt::format(
      "the process that serves the mount at {} does not hold it open, as when it took the image's place after the "
      "mount was made",
      image.mount_point);
}

// APPDIR names a folder; the check of the image that APPIMAGE names, the mount that the
// program runs from at hand.
std::expected<RunningImage, CheckFailure> check_image(const fs::path& folder, const Mount& mount, const fs::path& file,
                                                      const struct stat& st, std::chrono::milliseconds limit) {
  auto held = std::make_shared<const HeldFile>(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const int fd = held->fd();
  if (fd < 0) return refused("it cannot be read: " + system_error_text(errno));
  // Every test below is of this file, as it is now: what the answer keeps, held open.
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !same_file(opened, st)) {
    return refused("it was replaced while it was being checked");
  }
  if (!has_appimage_mark(fd)) return refused("it is not a type-2 AppImage");
  const bool same_file_system = serves_file_system_of(folder, fd);

  const fs::path source(mount.source);
  struct stat listed{};
  const bool listed_as_source = source.is_absolute() ? ::stat(source.c_str(), &listed) == 0 && same_file(listed, opened)
                                                     : mount.source == file.filename().string();
  if (!listed_as_source && !same_file_system) {
    return refused(
        fmt::format("the mount at {} was not made from it: its source is {} and its file system is not the image's",
                    folder.string(), mount.source));
  }
  const ServedImage image{.connection = kernel_device_number(mount.major, mount.minor),
                          .device = opened.st_dev,
                          .inode = opened.st_ino,
                          .mount_point = folder.string()};
  if (auto served = find_image_server(image, {.limit = limit}); !served) return std::unexpected(served.error());
  return RunningImage{file, opened, std::move(held)};
}

// An AppImage's runtime serves the files of its image through FUSE at a mount point of its
// own, sets APPDIR to that folder and APPIMAGE to the image's path, and starts the program
// inside it. The program runs from `exe` (reached through `handle`), inside the folder that
// APPDIR names; the image that it was started from, when that shows from what the kernel
// says of the program's mount, otherwise why it does not show:
// - the mount that the program's file lies on is the one at APPDIR (not a folder the image
//   was unpacked into, not a folder above or below), in this process's mount namespace,
//   and a FUSE mount;
// - APPIMAGE names (also through a link or in another spelling) a type-2 AppImage outside
//   it;
// - the kernel lists that file as the mount's source, by its path or, as a FUSE mount
//   given no source of its own lists it, by its name (the runtime's way), or the mount
//   serves the file system of that image (a squashfs mount made of it);
// - the process that serves the mount's FUSE connection holds that file open: it is the
//   image being served, not one that took its path after the mount was made, nor a copy
//   that another server serves or another process holds.
// The image's own path is answered, links resolved, with the file as it was checked: only
// that file is ever written over.
std::expected<RunningImage, CheckFailure> own_appimage(const fs::path& exe, const fs::path& handle,
                                                       const fs::path& folder, const std::string& image,
                                                       std::chrono::milliseconds limit) {
  const fs::path given(image);
  if (!given.is_absolute()) return refused("it is not an absolute path");
  const auto mount = mount_of(exe, handle);
  if (!mount) return refused("the mount it runs from is not one of this process's mounts");
  if (mount->point != folder) {
    if (!is_mount_point(folder)) {
      return refused(
          fmt::format("{} is not a mount point, as when the image is unpacked to run", folder.string()));
    }
    return refused(fmt::format("{} is not the mount the program runs from", folder.string()));
  }
  if (!is_fuse_type(mount->type)) {
    return refused(fmt::format("{} is not the FUSE mount of an AppImage's runtime", folder.string()));
  }
  struct stat st{};
  if (::stat(given.c_str(), &st) != 0) {
    if (errno == ENOENT) return refused("there is no such file");
    return refused("it cannot be read: " + system_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return refused("it is not a regular file");
  std::error_code ec;
  fs::path file = fs::canonical(given, ec);
  if (ec) return refused("it cannot be read: " + ec.message());
  if (lies_inside(file, folder)) return refused(fmt::format("it lies inside {}", folder.string()));
  return check_image(folder, *mount, file, st, limit);
}

// The AppDir (a folder with an AppRun at its top, as an AppImage's files or an AppImage
// unpacked) that holds the executable, if one does.
std::optional<fs::path> enclosing_appdir(const fs::path& exe) {
  for (fs::path folder = exe.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct stat st{};
    if (::lstat((folder / "AppRun").c_str(), &st) == 0) return folder;
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

std::string inside_appdir(const fs::path& folder, std::string_view why) {
  return fmt::format("it runs inside the AppDir {} ({})", folder.string(), why);
}

}  // namespace

std::uint64_t kernel_device_number(unsigned major, unsigned minor) { return (std::uint64_t{major} << 20) | minor; }

std::expected<void, CheckFailure> find_image_server(const ServedImage& image, const ProcessTable& where) {
  const auto deadline = Clock::now() + where.limit;
  const HeldFile proc(::open(where.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.fd() < 0)
    return refused(fmt::format("{} cannot be read: {}", where.root.string(), system_error_text(errno)));
  const auto too_long = [&] {
    return CheckFailure{
        .reason = fmt::format(
            "the search for the process that serves the mount at {} took longer than {} s, the longest it may",
            image.mount_point, where.limit.count() / 1000.0),
        .cut_short = true};
  };

  bool kernel_names_connections = false;
  bool server_seen = false;
  std::vector<std::pair<int, Descriptors>> unnamed;  // /dev/fuse held, no connection named
  // Looks at one process: true when it is the mount's server and holds the image.
  const auto serves_image = [&](int pid) {
    Descriptors d = descriptors_of(proc.fd(), pid);
    if (d.fuse.empty()) return false;
    bool serves = false, names = false;
    for (const int number : d.fuse) {
      auto info = read_proc_file(proc.fd(), std::to_string(pid) + "/fdinfo/" + std::to_string(number));
      const auto connection = info ? fdinfo_field(*info, "fuse_connection") : std::nullopt;
      names = names || connection.has_value();
      serves = serves || connection == image.connection;
    }
    kernel_names_connections = kernel_names_connections || names;
    if (!names) {
      unnamed.emplace_back(pid, std::move(d));
      return false;
    }
    if (!serves) return false;
    server_seen = true;
    return holds_image(proc.fd(), pid, d, image, deadline);
  };

  // The runtime started this program: its parent chain first. This process is not its
  // own image's server, whatever it holds (the image, open to be checked; a /dev/fuse
  // descriptor that whoever made the mount left it).
  std::set<int> looked;
  char link[32]{};
  const ssize_t n = ::readlinkat(proc.fd(), "self", link, sizeof link - 1);
  const auto self = n > 0 ? process_number(std::string_view(link, static_cast<std::size_t>(n))) : std::nullopt;
  if (self) looked.insert(*self);
  for (auto pid = self ? parent_of(proc.fd(), *self) : std::nullopt; pid && *pid > 1 && looked.insert(*pid).second;
       pid = parent_of(proc.fd(), *pid)) {
    if (Clock::now() >= deadline) return std::unexpected(too_long());
    if (serves_image(*pid)) return {};
  }
  // Then every other process this user may look at.
  const int dup = ::dup(proc.fd());
  DIR* all = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!all) {
    if (dup >= 0) ::close(dup);
    return refused(fmt::format("{} cannot be read: {}", where.root.string(), system_error_text(errno)));
  }
  std::optional<CheckFailure> outcome;
  bool found = false;
  while (const dirent* entry = ::readdir(all)) {
    const auto pid = process_number(entry->d_name);
    if (!pid || looked.contains(*pid)) continue;
    if (Clock::now() >= deadline) {
      outcome = too_long();
      break;
    }
    if (serves_image(*pid)) {
      found = true;
      break;
    }
  }
  ::closedir(all);
  if (found) return {};
  if (outcome) return std::unexpected(*outcome);
  // A look at a process's descriptors stops at the limit too: what it did not see is unknown.
  if (Clock::now() >= deadline) return std::unexpected(too_long());
  if (server_seen) return refused(served_from_elsewhere(image));
  if (kernel_names_connections) {
    return refused(fmt::format("no process that this user can see serves the mount at {}", image.mount_point));
  }
  // A kernel that names no connection: a process that serves some FUSE mount holds it.
  for (const auto& [pid, d] : unnamed) {
    if (Clock::now() >= deadline) return std::unexpected(too_long());
    if (holds_image(proc.fd(), pid, d, image, deadline)) return {};
  }
  if (Clock::now() >= deadline) return std::unexpected(too_long());
  return refused(
      std::string("no FUSE server holds it open, as when it took the image's place after the mount was made"));
}

bool is_type2_image(const fs::path& path) {
  const HeldFile fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st{};
  return fd.fd() >= 0 && ::fstat(fd.fd(), &st) == 0 && S_ISREG(st.st_mode) && has_appimage_mark(fd.fd());
}

namespace {

// The folder that APPDIR names, in the spelling of the program's own path, when it holds the
// program's file `exe`.
std::optional<fs::path> appdir_holding(const fs::path& exe) {
  const auto appdir = paths::env("APPDIR");
  if (!appdir) return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(*appdir, ec);
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // a final "/"
  if (ec || !lies_inside(exe, folder)) return std::nullopt;
  return folder;
}

}  // namespace

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path HeldFile::link() const { return fs::path("/proc/self/fd") / std::to_string(fd_); }

std::expected<fs::path, NoPathNow> path_now(const fs::path& link) {
  // The link reaches the file itself: its device and inode are the file's, whatever its path.
  struct stat file{};
  if (::stat(link.c_str(), &file) != 0) return std::unexpected(NoPathNow{});
  std::error_code ec;
  fs::path named = fs::read_symlink(link, ec);
  // A removed file's name ends in " (deleted)", which names no file or another one. The name
  // is the file's own, not followed further: a held link is named as itself.
  if (ec || !named.is_absolute()) return std::unexpected(NoPathNow{});
  struct stat now{};
  if (::lstat(named.c_str(), &now) == 0) {
    if (!same_file(now, file)) return std::unexpected(NoPathNow{});
    return named;
  }
  // A folder on the way is closed to this process: the kernel's name is all there is to go
  // by, while the file has a name at all and that name is not a removed one's.
  if (errno == EACCES && file.st_nlink > 0 && !named.native().ends_with(" (deleted)")) {
    return std::unexpected(NoPathNow{std::move(named)});
  }
  return std::unexpected(NoPathNow{});
}

std::optional<UnpackedImage> unpacked_image(const fs::path& exe) {
  const auto folder = appdir_holding(exe);
  struct stat app_run{};
  if (!folder || is_mount_point(*folder) || ::lstat((*folder / "AppRun").c_str(), &app_run) != 0) return std::nullopt;
  // Where --appimage-extract-and-run unpacks: the temporary folder its runtime finds.
  const auto given = paths::env("TMPDIR");
  std::error_code ec;
  fs::path temporary = fs::weakly_canonical(given && fs::path(*given).is_absolute() ? *given : "/tmp", ec);
  if (!temporary.has_filename() && temporary.has_relative_path()) temporary = temporary.parent_path();
  return UnpackedImage{*folder, !ec && lies_inside(*folder, temporary)};
}

std::optional<std::expected<RunningImage, CheckFailure>> running_image(const fs::path& exe, const fs::path& handle,
                                                                       std::chrono::milliseconds limit) {
  if (const auto folder = appdir_holding(exe)) {
    // An AppImage's files or an AppDir: only the image that the program was started from
    // is ever replaced, never the program's file inside.
    const auto image = paths::env("APPIMAGE");
    if (!image) return refused(inside_appdir(*folder, "APPIMAGE names no AppImage that it was started from"));
    auto own = own_appimage(exe, handle, *folder, *image, limit);
    if (!own) {
      const auto& why = own.error();
      return std::unexpected(CheckFailure{
          .reason = fmt::format("it could not confirm that it runs from the AppImage {} ({})", *image, why.reason),
          .cut_short = why.cut_short});
    }
    return std::move(*own);
  }
  // Started inside an AppDir without APPDIR naming it.
  if (auto enclosing = enclosing_appdir(exe)) return refused(inside_appdir(*enclosing, "it holds an AppRun"));
  return std::nullopt;
}

}  // namespace tolvara::appimage
