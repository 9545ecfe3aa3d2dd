#include "updater/facility.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/desktop_entry.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/semver.hpp"
#include "platform/shell_env.hpp"
#include "updater/version.hpp"

namespace tolvara::updater {

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::optional<std::string> optional_text(const json::Json& manifest, std::string_view key,
                                         std::optional<std::string>& problem) {
  const json::Json* v = json::find_member(manifest, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    problem = fmt::format("the manifest's {} is not a text", key);
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

namespace {

// Whether the path lies inside the folder (or is it), component by component.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() || (f->empty() && std::next(f) == folder.end());
}

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

// Asks a package manager (searched on PATH, its output thrown away) whether it owns a file:
// true for exit status 0, false for 1 (no package owns it) and when it is not installed;
// otherwise why it gave no answer. One that takes longer than the limit is killed.
std::expected<bool, std::string> ask_package_manager(std::vector<std::string> args, std::chrono::milliseconds limit) {
  const std::string name = args.front();
  auto started = shell_env::spawn_quietly(std::move(args));
  if (!started && started.error() == ENOENT) return false;
  if (!started) return std::unexpected(fmt::format("{} could not start: {}", name, errno_text(started.error())));
  const pid_t pid = *started;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) <= 1) return WEXITSTATUS(status) == 0;
      if (WIFEXITED(status)) return std::unexpected(fmt::format("{} ended with status {}", name, WEXITSTATUS(status)));
      return std::unexpected(fmt::format("{} was ended by signal {}", name, WTERMSIG(status)));
    }
    if (w < 0 && errno != EINTR) return std::unexpected(fmt::format("{} was lost: {}", name, errno_text(errno)));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::unexpected(fmt::format("{} did not answer within {}", name, duration_text(limit)));
}

// Whether the folder is the root of a mount, a bind mount included.
bool is_mount_point(const fs::path& folder) {
  struct statx sx{};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // A kernel before 5.8 does not say: another file system than its parent's.
  struct stat self{}, parent{};
  return ::stat(folder.c_str(), &self) == 0 && ::stat((folder / "..").c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

// A mount as /proc/self/mountinfo lists it.
struct Mount {
  std::uint64_t id = 0;
  dev_t device = 0;
  fs::path point;
  std::string type;
  std::string source;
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

// The mounts of this process's mount namespace, in the kernel's order (a later one at the
// same point covers an earlier one).
std::vector<Mount> this_process_mounts() {
  std::vector<Mount> mounts;
  auto text = files::read_regular_file("/proc/self/mountinfo");
  if (!text) return mounts;
  std::string_view rest = *text;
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
    unsigned major = 0, minor = 0;
    const std::string_view numbers = fields[2];
    const auto colon = numbers.find(':');
    if (colon == std::string_view::npos ||
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), m.id).ec != std::errc() ||
        std::from_chars(numbers.data(), numbers.data() + colon, major).ec != std::errc() ||
        std::from_chars(numbers.data() + colon + 1, numbers.data() + numbers.size(), minor).ec != std::errc()) {
      continue;
    }
    m.device = makedev(major, minor);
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
  const auto mounts = this_process_mounts();
  std::optional<Mount> found;
  for (const auto& m : mounts) {
    if (sx.stx_mask & STATX_MNT_ID) {
      if (m.id == sx.stx_mnt_id) found = m;
    } else if (m.device == makedev(sx.stx_dev_major, sx.stx_dev_minor) && lies_inside(exe, m.point) &&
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

// Whether a process that serves a FUSE file system (it holds /dev/fuse open) holds the file
// open, as an AppImage's runtime holds its image while it serves the image's files. The
// kernel does not say which process serves which mount; a file put at the image's path
// after the mount was made is held by none.
bool held_by_fuse_server(const struct stat& file) {
  const dev_t fuse_device = makedev(10, 229);  // /dev/fuse, a fixed misc device
  DIR* processes = ::opendir("/proc");
  if (!processes) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(processes);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int fds =
        ::openat(::dirfd(processes), (std::string(name) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;  // gone, or another user's
    DIR* list = ::fdopendir(fds);
    if (!list) {
      ::close(fds);
      continue;
    }
    bool serves = false, holds = false;
    while (const dirent* fd = ::readdir(list)) {
      struct stat st{};
      if (fd->d_name[0] == '.' || ::fstatat(fds, fd->d_name, &st, 0) != 0) continue;
      serves = serves || (S_ISCHR(st.st_mode) && st.st_rdev == fuse_device);
      holds = holds || (S_ISREG(st.st_mode) && same_file(st, file));
    }
    ::closedir(list);
    found = serves && holds;
  }
  ::closedir(processes);
  return found;
}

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
// - a FUSE server holds that file open: it is the image being served, not one that took
//   its path after the mount was made.
// The image's own path is answered, links resolved: only that file is ever written over.
std::expected<fs::path, std::string> own_appimage(const fs::path& exe, const fs::path& handle, const fs::path& folder,
                                                  const std::string& image) {
  const fs::path given(image);
  if (!given.is_absolute()) return std::unexpected(std::string("it is not an absolute path"));
  const auto mount = mount_of(exe, handle);
  if (!mount) return std::unexpected(std::string("the mount it runs from is not one of this process's mounts"));
  if (mount->point != folder) {
    if (!is_mount_point(folder)) {
      return std::unexpected(
          fmt::format("{} is not a mount point, as when the image is unpacked to run", folder.string()));
    }
    return std::unexpected(fmt::format("{} is not the mount the program runs from", folder.string()));
  }
  if (!is_fuse_type(mount->type)) {
    return std::unexpected(fmt::format("{} is not the FUSE mount of an AppImage's runtime", folder.string()));
  }
  struct stat st{};
  if (::stat(given.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(std::string("there is no such file"));
    return std::unexpected("it cannot be read: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  std::error_code ec;
  const fs::path file = fs::canonical(given, ec);
  if (ec) return std::unexpected("it cannot be read: " + ec.message());
  if (lies_inside(file, folder)) return std::unexpected(fmt::format("it lies inside {}", folder.string()));
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("it cannot be read: " + errno_text(errno));
  struct stat opened{};
  const bool marked = ::fstat(fd, &opened) == 0 && same_file(opened, st) && has_appimage_mark(fd);
  const bool same_file_system = marked && serves_file_system_of(folder, fd);
  ::close(fd);
  if (!marked) return std::unexpected(std::string("it is not a type-2 AppImage"));

  const fs::path source(mount->source);
  struct stat listed{};
  const bool listed_as_source = source.is_absolute() ? ::stat(source.c_str(), &listed) == 0 && same_file(listed, st)
                                                     : mount->source == file.filename().string();
  if (!listed_as_source && !same_file_system) {
    return std::unexpected(fmt::format(
        "the mount at {} was not made from it: its source is {} and its file system is not the image's",
        folder.string(), mount->source));
  }
  if (!held_by_fuse_server(st)) {
    return std::unexpected(
        std::string("no FUSE server holds it open, as when it took the image's place after the mount was made"));
  }
  return file;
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
  return fmt::format("the program does not update itself: it runs inside the AppDir {} ({})", folder.string(), why);
}

// What the running program was installed as. `handle` reaches the program's file as the
// kernel holds it (/proc/self/exe), `exe` is its path.
std::expected<Installation, std::string> detect(const fs::path& exe, const fs::path& handle,
                                                std::chrono::milliseconds query_limit) {
  if (!exe.empty()) {
    std::error_code ec;
    const auto appdir = paths::env("APPDIR");
    fs::path folder = appdir ? fs::weakly_canonical(*appdir, ec) : fs::path();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // a final "/"
    if (appdir && !ec && lies_inside(exe, folder)) {
      // An AppImage's files or an AppDir: only the image that the program was started from
      // is ever replaced, never the program's file inside.
      const auto image = paths::env("APPIMAGE");
      if (!image) return std::unexpected(inside_appdir(folder, "APPIMAGE names no AppImage that it was started from"));
      auto own = own_appimage(exe, handle, folder, *image);
      if (!own) {
        return std::unexpected(fmt::format(
            "the program does not update itself: it could not confirm that it runs from the AppImage {} ({})", *image,
            own.error()));
      }
      return Installation{"appimage", std::move(*own)};
    }
    // Started inside an AppDir without APPDIR naming it.
    if (auto enclosing = enclosing_appdir(exe)) return std::unexpected(inside_appdir(*enclosing, "it holds an AppRun"));
  }
  if (exe.empty()) return Installation{"bin", {}};
  auto owner = system_package_owning(exe, query_limit);
  if (!owner) {
    return std::unexpected(fmt::format(
        "the program does not update itself: the system's package manager did not say whether it owns {} ({})",
        exe.string(), owner.error()));
  }
  return Installation{owner->value_or("bin"), exe};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> system_package_owning(const fs::path& file,
                                                                             std::chrono::milliseconds limit) {
  auto deb = ask_package_manager({"dpkg-query", "--search", file.string()}, limit);
  if (deb && *deb) return "deb";
  auto rpm = ask_package_manager({"rpm", "--query", "--file", file.string()}, limit);
  if (rpm && *rpm) return "rpm";
  if (!deb) return std::unexpected(deb.error());
  if (!rpm) return std::unexpected(rpm.error());
  return std::nullopt;
}

std::expected<Installation, std::string> detect_installation(const fs::path& exe, std::chrono::milliseconds query_limit) {
  return detect(exe, exe, query_limit);
}

std::expected<Installation, std::string> detect_installation() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return detect(ec ? fs::path() : exe, "/proc/self/exe", kPackageQueryLimit);
}

std::string architecture() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

Updater::Updater(PublicKey key, std::string address, Limits limits)
    : key_(key), address_(std::move(address)), limits_(limits) {
  http::ClientOptions opt;
  opt.user_agent = http::user_agent();
  opt.connect_timeout = limits_.request;
  opt.timeout = limits_.request;
  opt.max_body = limits_.max_manifest;
  opt.decompress = false;  // the package's bytes are signed as they travel
  opt.proxy = http::ProxySettings::from_environment();
  client_ = std::make_shared<const http::Client>(std::move(opt));
}

std::expected<Updater, std::string> Updater::build(std::string_view public_key, std::string endpoint,
                                                   Installation installation, Limits limits) {
  auto key = parse_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  replace_all(endpoint, "{{target}}", "linux");
  replace_all(endpoint, "{{arch}}", architecture());
  replace_all(endpoint, "{{bundle_type}}", installation.package_type);
  replace_all(endpoint, "{{current_version}}", TVA_VERSION);
  return Updater(*key, std::move(endpoint), limits);
}

Task<std::expected<std::optional<Offer>, std::string>> Updater::check() const {
  http::Request request{.url = address_};
  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return std::unexpected(answer.error().message);
  if (answer->status == 204) co_return std::nullopt;
  if (answer->status != 200) {
    co_return std::unexpected(fmt::format("the update server answered with status {}", answer->status));
  }
  co_return read_manifest(answer->body, key_);
}

std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text, const PublicKey& key) {
  auto manifest = json::parse(text);
  if (!manifest) return std::unexpected("the manifest is not valid JSON: " + manifest.error().message);
  if (!manifest->is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));

  auto version_text = json::text_member(*manifest, "version");
  if (!version_text) return std::unexpected(std::string("the manifest has no version"));
  auto version = semver::parse(*version_text);
  if (!version) return std::unexpected(std::string("the manifest's version is not a version"));
  if (semver::compare(*version, *semver::parse(TVA_VERSION)) <= 0) return std::nullopt;

  std::optional<std::string> problem;
  Offer offer;
  offer.version = *version_text;
  offer.notes = optional_text(*manifest, "notes", problem);
  auto date = optional_text(*manifest, "pub_date", problem);
  if (problem) return std::unexpected(*problem);
  if (date) {
    offer.pub_date = format_pub_date(*date);
    if (!offer.pub_date) return std::unexpected(std::string("the manifest's pub_date is not an RFC 3339 date"));
  }
  auto url = json::text_member(*manifest, "url");
  if (!url) return std::unexpected(std::string("the manifest has no package address"));
  offer.url = *url;
  auto signature_b64 = json::text_member(*manifest, "signature");
  if (!signature_b64) return std::unexpected(std::string("the manifest has no package signature"));
  auto signature_text = encoding::base64_decode(*signature_b64);
  if (!signature_text) return std::unexpected(std::string("the package signature is malformed"));
  auto signature = parse_signature(*signature_text);
  if (!signature) return std::unexpected(signature.error());
  // A signature from another key or with an altered trusted comment is refused before
  // anything is downloaded.
  if (auto ok = check_signature_record(key, *signature); !ok) return std::unexpected(ok.error());
  offer.signature = *signature;
  offer.manifest = std::move(*manifest);
  return offer;
}

Task<std::expected<std::string, std::string>> Updater::download(const Offer& offer, Progress progress) const {
  struct Body {
    int status = 0;
    std::optional<std::uint64_t> total;
    std::string bytes;
    bool too_large = false;
  };
  auto body = std::make_shared<Body>();
  const std::uint64_t max = limits_.max_package;
  http::Request request{.url = offer.url};
  request.timeout = limits_.total;  // generous: a slow link may take long, a trickle not for ever
  request.connect_timeout = limits_.request;
  request.stall_timeout = limits_.stall;
  request.on_head = [body](int status, const std::vector<http::Header>& headers) {
    body->status = status;
    for (const auto& h : headers) {
      if (h.name.size() != 14 || strncasecmp(h.name.c_str(), "Content-Length", 14) != 0) continue;
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
      if (ec == std::errc() && end == h.value.data() + h.value.size()) body->total = n;
    }
  };
  const auto started = std::chrono::steady_clock::now();
  request.on_body = [body, max, progress](std::string_view piece) {
    if (body->status != 200) return false;
    if ((body->total && *body->total > max) || body->bytes.size() + piece.size() > max) {
      body->too_large = true;
      return false;
    }
    body->bytes.append(piece);
    if (progress) progress(piece.size(), body->total);
    return true;
  };
  auto answer = co_await client_->send(std::move(request));
  if (body->too_large) co_return std::unexpected(fmt::format("the package is larger than {} bytes", max));
  if (!answer) {
    if (answer.error().kind == http::ErrorKind::timeout) {
      // The transfer's clock started a moment after this one and may round: a time-out in
      // the last tenth of a second is the total limit's.
      if (std::chrono::steady_clock::now() - started + 100ms >= limits_.total) {
        co_return std::unexpected(fmt::format("the package download took longer than {} s, the longest it may take",
                                              limits_.total.count() / 1000));
      }
      co_return std::unexpected(
          fmt::format("the package download stalled: nothing arrived for {} s", limits_.stall.count() / 1000));
    }
    co_return std::unexpected(answer.error().message);
  }
  if (answer->status != 200) {
    co_return std::unexpected(fmt::format("the update server answered with status {}", answer->status));
  }
  if (body->total && body->bytes.size() != *body->total) {
    co_return std::unexpected(std::string("the package download ended early"));
  }
  if (auto ok = verify(key_, offer.signature, body->bytes); !ok) co_return std::unexpected(ok.error());
  co_return std::move(body->bytes);
}

std::expected<void, std::string> install_package(const Installation& installation, std::string_view package) {
  if (installation.package_type == "deb" || installation.package_type == "rpm") {
    return std::unexpected(fmt::format("cannot install the update: the {} package is updated by the system's package manager",
                                       installation.package_type));
  }
  const fs::path& target = installation.executable;
  if (target.empty()) return std::unexpected(std::string("cannot install the update: the program's file is unknown"));
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("cannot install the update: {} is not a file", target.string()));
  }
  fs::path folder = target.parent_path();
  if (::access(folder.c_str(), W_OK) != 0) {
    return std::unexpected(fmt::format("cannot install the update: the folder {} is not writable", folder.string()));
  }
  auto written = files::write_atomic(target, package,
                                     files::AtomicWrite{.mode = static_cast<fs::perms>(st.st_mode & 07777),
                                                        .links = files::LinkPolicy::replace_link,
                                                        .create_parents = false,
                                                        .keep_owner = true});
  if (!written) return std::unexpected("cannot install the update: " + written.error().message);
  return {};
}

std::vector<std::string> restart_arguments(std::vector<std::string> args) {
  if (args.size() > 1) {
    args.erase(std::remove_if(args.begin() + 1, args.end(), [](const std::string& a) { return desktop::is_scheme_link(a); }),
               args.end());
  }
  return args;
}

std::string restart_in_place(const Installation& installation) {
  std::vector<std::string> args;
  if (auto cmdline = files::read_regular_file("/proc/self/cmdline")) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      args.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (args.empty()) args.push_back(installation.executable.string());
  args = restart_arguments(std::move(args));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  log::info("tolvara_connect_lib::updater", "restarting into the installed update");
  log::flush();
  ::execv(installation.executable.c_str(), argv.data());
  return "the program could not start again: " + errno_text(errno);
}

}  // namespace tolvara::updater
