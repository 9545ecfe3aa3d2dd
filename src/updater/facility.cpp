#include "updater/facility.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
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

// Whether the mount at the folder is a FUSE file system, as the one through which an
// AppImage's runtime serves the files of its image.
bool is_fuse_mount(const fs::path& folder) {
  struct statfs sf{};
  return ::statfs(folder.c_str(), &sf) == 0 && sf.f_type == FUSE_SUPER_MAGIC;
}

// The mark of a type-2 AppImage: an ELF file with 'A', 'I' and the type at offset 8.
bool has_appimage_mark(int fd) {
  unsigned char head[11]{};
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  static constexpr unsigned char kElf[] = {0x7f, 'E', 'L', 'F'};
  return std::memcmp(head, kElf, sizeof kElf) == 0 && head[8] == 'A' && head[9] == 'I' && head[10] == 2;
}

// An AppImage's runtime serves the files of its image through FUSE at a mount point of its
// own, sets APPDIR to that folder and APPIMAGE to the image's path, and starts the program
// inside it. Nothing when the variables do not say that the program runs so (one of them
// unset, or the program outside APPDIR: another AppImage's environment that reached it);
// the image when they do and it shows; otherwise why it does not show: the image was
// unpacked into the folder to run (no mount point there), the mount is of another kind, or
// APPIMAGE names no type-2 AppImage outside that mount. Only the image's own file is ever
// written over.
std::expected<std::optional<fs::path>, std::string> own_appimage(const fs::path& exe,
                                                                 const std::optional<std::string>& appdir,
                                                                 const std::optional<std::string>& image) {
  if (exe.empty() || !appdir || !image) return std::nullopt;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(*appdir, ec);
  if (ec || !lies_inside(exe, folder)) return std::nullopt;
  const fs::path file(*image);
  if (!file.is_absolute()) return std::unexpected(std::string("it is not an absolute path"));
  if (!is_mount_point(folder)) {
    return std::unexpected(
        fmt::format("{} is not a mount point, as when the image is unpacked to run", folder.string()));
  }
  if (!is_fuse_mount(folder)) {
    return std::unexpected(fmt::format("{} is not the FUSE mount of an AppImage's runtime", folder.string()));
  }
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(std::string("there is no such file"));
    return std::unexpected("it cannot be read: " + errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  if (lies_inside(fs::weakly_canonical(file, ec), folder)) {
    return std::unexpected(fmt::format("it lies inside {}", folder.string()));
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("it cannot be read: " + errno_text(errno));
  const bool marked = has_appimage_mark(fd);
  ::close(fd);
  if (!marked) return std::unexpected(std::string("it is not a type-2 AppImage"));
  return file;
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
  const auto image = paths::env("APPIMAGE");
  auto own_image = own_appimage(exe, paths::env("APPDIR"), image);
  if (!own_image) {
    return std::unexpected(
        fmt::format("the program does not update itself: it could not confirm that it runs from the AppImage {} ({})",
                    *image, own_image.error()));
  }
  if (*own_image) return Installation{"appimage", std::move(**own_image)};
  if (exe.empty()) return Installation{"bin", {}};
  auto owner = system_package_owning(exe, query_limit);
  if (!owner) {
    return std::unexpected(fmt::format(
        "the program does not update itself: the system's package manager did not say whether it owns {} ({})",
        exe.string(), owner.error()));
  }
  return Installation{owner->value_or("bin"), exe};
}

std::expected<Installation, std::string> detect_installation() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return detect_installation(ec ? fs::path() : exe);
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
