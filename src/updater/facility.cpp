#include "updater/facility.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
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

#include "platform/child_process.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/image_check.hpp"
#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/runtime.hpp"
#include "platform/semver.hpp"
#include "platform/shell_env.hpp"
#include "platform/start_path.hpp"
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

// What the exchange takes out of the program's place keeps a name of its own beside it until
// it is put back or shown to be the confirmed file: "." + the file's name + ".moved-aside",
// numbered from 2 on when that is taken. Nothing the program does removes a file under such
// a name, except the new file's own second name of an install that was killed.
std::string aside_name(const std::string& name, int number) {
  return "." + name + ".moved-aside" + (number > 1 ? "-" + std::to_string(number) : "");
}

bool is_aside_name(std::string_view candidate, const std::string& name) {
  const std::string base = aside_name(name, 1);
  if (!candidate.starts_with(base)) return false;
  candidate.remove_prefix(base.size());
  if (candidate.empty()) return true;
  return candidate.size() > 1 && candidate.front() == '-' &&
         std::all_of(candidate.begin() + 1, candidate.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The temporaries of an install that was killed, with the second names their new files had.
void remove_install_leftovers(const fs::path& target) {
  const std::string name = target.filename().string();
  files::remove_leftover_temporaries(target, [&name](std::string_view n) { return is_aside_name(n, name); });
}

}  // namespace

std::vector<fs::path> files_set_aside(const fs::path& installed) {
  std::vector<fs::path> found;
  const std::string name = installed.filename().string();
  if (name.empty()) return found;
  std::error_code ec;
  for (fs::directory_iterator it(installed.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_aside_name(it->path().filename().string(), name)) continue;
    if (std::error_code type_ec; it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

namespace {

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

// Asks a package manager (searched on PATH, its output thrown away) whether it owns a file:
// true for exit status 0, false for 1 (no package owns it) and when it is not installed;
// otherwise why it gave no answer. One that takes longer than the limit is killed.
std::expected<bool, std::string> ask_package_manager(std::vector<std::string> args, std::chrono::milliseconds limit) {
  const std::string name = args.front();
  auto started = shell_env::spawn_quietly(std::move(args));
  if (!started && started.error().err == ENOENT) return false;
  if (!started) return std::unexpected(fmt::format("{} could not start: {}", name, started.error().message));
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

// What the running program was installed as. `handle` reaches the program's file as the
// kernel holds it (/proc/self/exe), `exe` is its path.
std::expected<Installation, std::string> detect(const fs::path& exe, const fs::path& handle,
                                                std::chrono::milliseconds query_limit) {
  if (!exe.empty()) {
    if (auto image = appimage::running_image(exe, handle)) {
      if (!*image) return std::unexpected("the program does not update itself: " + image->error().reason);
      Installation found{"appimage", (*image)->file, FileIdentity::of((*image)->checked)};
      // The image is confirmed: what a killed install left beside it goes.
      remove_install_leftovers(found.executable);
      // Removing a second name of the image changed its state, not which file it is.
      if (struct stat st{}; found.confirmed && ::lstat(found.executable.c_str(), &st) == 0 &&
                            found.confirmed->same_file(st)) {
        found.confirmed = FileIdentity::of(st);
      }
      return found;
    }
  }
  if (exe.empty()) return Installation{"bin", {}};
  auto owner = system_package_owning(exe, query_limit);
  if (!owner) {
    return std::unexpected(fmt::format(
        "the program does not update itself: the system's package manager did not say whether it owns {} ({})",
        exe.string(), owner.error()));
  }
  // The file as it is now is the one an install may replace.
  if (!*owner) remove_install_leftovers(exe);
  std::optional<FileIdentity> confirmed;
  if (struct stat st{}; ::lstat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) confirmed = FileIdentity::of(st);
  return Installation{owner->value_or("bin"), exe, confirmed};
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

FileIdentity FileIdentity::of(const struct stat& st) {
  return {.device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .changed_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool FileIdentity::same_file(const struct stat& st) const { return device == st.st_dev && inode == st.st_ino; }

bool FileIdentity::unchanged(const struct stat& st) const { return *this == of(st); }

namespace {

std::string changed_since_check(const fs::path& target, std::string_view how) {
  return fmt::format("{} ({} {})", kChangedSinceCheck, target.string(), how);
}

// Where the file system cannot exchange names (or give a file a second name): a look right
// before the rename leaves the moment between the two steps open.
std::expected<void, std::string> look_then_rename(int dir, files::PendingFile& pending, const fs::path& target,
                                                  const FileIdentity& confirmed) {
  struct stat st{};
  if (::fstatat(dir, target.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !confirmed.same_file(st)) {
    return std::unexpected(changed_since_check(target, "is another file now"));
  }
  if (auto moved = pending.commit(); !moved)
    return std::unexpected("cannot install the update: " + moved.error().message);
  return {};
}

// A file system that gives a file no second name, or that exchanges no names.
bool no_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }
bool no_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Puts the new file (the pending temporary in the folder open at `dir`) in the place of the
// confirmed file `target`, and only of that file. The new file first gets a second name of
// its own, and the exchange of that name with the file's is one step of the kernel's: what
// it took out of the place sits under that name, which no sweep takes, and is compared
// after it. The confirmed file is removed then; another file (put there since the last
// look) goes back, untouched, and nothing is replaced. One that cannot be put back stays
// under its name, which the failure names.
std::expected<void, std::string> replace_confirmed(int dir, files::PendingFile& pending, const fs::path& target,
                                                   const FileIdentity& confirmed) {
  const std::string name = target.filename().string();
  const std::string fresh = pending.temporary().filename().string();
  std::string aside;
  int err = EEXIST;
  for (int number = 1; number < 100 && err == EEXIST; ++number) {
    aside = aside_name(name, number);
    err = ::linkat(dir, fresh.c_str(), dir, aside.c_str(), 0) == 0 ? 0 : errno;
  }
  if (err != 0) {
    if (no_links(err)) return look_then_rename(dir, pending, target, confirmed);
    return std::unexpected("cannot install the update: " + errno_text(err));
  }
  if (::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    err = errno;
    ::unlinkat(dir, aside.c_str(), 0);  // nothing moved: the new file's second name
    if (no_exchange(err)) return look_then_rename(dir, pending, target, confirmed);
    return std::unexpected("cannot install the update: " + errno_text(err));
  }
  struct stat st{};
  if (::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && confirmed.same_file(st)) {
    ::fsync(dir);
    ::unlinkat(dir, aside.c_str(), 0);  // the old file; the temporary name of the new one goes with the pending file
    return {};
  }
  if (::renameat2(dir, aside.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(
        changed_since_check(target, "and was moved aside to " + (target.parent_path() / aside).string()));
  }
  ::unlinkat(dir, aside.c_str(), 0);  // back in place: the new file's second name again
  return std::unexpected(changed_since_check(target, "is another file now"));
}

// Run for another user, the rights are that user's (a folder of root's is not theirs): a
// refusal for want of them names the user.
std::string for_acting_user() {
  const auto who = files::acting_user();
  return who ? " for " + *who + ", whom the program acts for" : std::string();
}

}  // namespace

std::expected<void, std::string> install_package(const Installation& installation, std::string_view package) {
  if (installation.package_type == "deb" || installation.package_type == "rpm") {
    return std::unexpected(
        fmt::format("cannot install the update: the {} package is updated by the system's package manager",
                    installation.package_type));
  }
  const fs::path& target = installation.executable;
  if (target.empty() || !target.has_filename()) {
    return std::unexpected(std::string("cannot install the update: the program's file is unknown"));
  }
  // An install that has begun is finished before the program ends.
  runtime::WorkToKeep keep(kInstallLimit);
  const fs::path folder = target.parent_path();
  const appimage::HeldFile dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) {
    const int err = errno;
    return std::unexpected(fmt::format("cannot install the update: the folder {} cannot be opened{}: {}",
                                       folder.string(), err == EACCES ? for_acting_user() : std::string(),
                                       errno_text(err)));
  }
  // First, as removing a second name of the file changes its state.
  remove_install_leftovers(target);
  // The confirmed file is opened as itself, never through a link put in its place.
  const int no_follow = installation.confirmed ? O_NOFOLLOW : 0;
  const appimage::HeldFile old(
      ::openat(dir.fd(), target.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow));
  struct stat st{};
  if (old.fd() < 0 && errno == ELOOP && installation.confirmed) {
    return std::unexpected(changed_since_check(target, "is a link now"));
  }
  if (old.fd() < 0 || ::fstat(old.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("cannot install the update: {} is not a file", target.string()));
  }
  const auto unchanged = [&] {
    return !installation.confirmed || (::fstat(old.fd(), &st) == 0 && installation.confirmed->unchanged(st));
  };
  if (!unchanged()) {
    return std::unexpected(
        changed_since_check(target, installation.confirmed->same_file(st) ? "was written to" : "is another file now"));
  }
  if (::faccessat(dir.fd(), ".", W_OK, AT_EACCESS) != 0) {
    return std::unexpected(
        fmt::format("cannot install the update: the folder {} is not writable{}", folder.string(), for_acting_user()));
  }
  auto pending = files::PendingFile::create(target, package,
                                            files::AtomicWrite{.mode = static_cast<fs::perms>(st.st_mode & 07777),
                                                               .links = files::LinkPolicy::replace_link,
                                                               .create_parents = false,
                                                               .keep_owner = true});
  if (!pending) return std::unexpected("cannot install the update: " + pending.error().message);
  // The file replaced and the new one: what starts the program later is the new one.
  const struct stat replaced = st;
  struct stat installed{};
  const bool seen = ::lstat(pending->temporary().c_str(), &installed) == 0;
  std::expected<void, std::string> done;
  if (!installation.confirmed) {
    if (auto moved = pending->commit(); !moved)
      done = std::unexpected("cannot install the update: " + moved.error().message);
  } else if (!unchanged()) {
    // Written to while the package was being written beside it.
    done = std::unexpected(changed_since_check(target, "was written to"));
  } else {
    done = replace_confirmed(dir.fd(), *pending, target, *installation.confirmed);
  }
  if (done && seen) start_path::updated(replaced, target, installed);
  return done;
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
  // The program starts anew: none of its open files (the log among them) goes with it.
  child::close_others_on_exec();
  ::execv(installation.executable.c_str(), argv.data());
  return "the program could not start again: " + errno_text(errno);
}

}  // namespace tolvara::updater
