#include "updater/facility.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/semver.hpp"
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

// The whole content written to fd.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Installation detect_installation() {
  if (auto image = paths::env("APPIMAGE"); image && !image->empty() && (*image)[0] == '/') {
    std::error_code ec;
    if (fs::is_regular_file(*image, ec)) return {"appimage", fs::path(*image)};
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {"bin", {}};
  if (exe.string().starts_with("/usr/")) return {fs::exists("/var/lib/dpkg/status", ec) ? "deb" : "rpm", exe};
  return {"bin", exe};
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
  auto manifest = json::parse(answer->body);
  if (!manifest) co_return std::unexpected("the manifest is not valid JSON: " + manifest.error().message);
  if (!manifest->is_object()) co_return std::unexpected(std::string("the manifest is not a JSON object"));

  auto version_text = json::text_member(*manifest, "version");
  if (!version_text) co_return std::unexpected(std::string("the manifest has no version"));
  auto version = semver::parse(*version_text);
  if (!version) co_return std::unexpected(std::string("the manifest's version is not a version"));
  if (semver::compare(*version, *semver::parse(TVA_VERSION)) <= 0) co_return std::nullopt;

  std::optional<std::string> problem;
  Offer offer;
  offer.version = *version_text;
  offer.notes = optional_text(*manifest, "notes", problem);
  auto date = optional_text(*manifest, "pub_date", problem);
  if (problem) co_return std::unexpected(*problem);
  if (date) {
    offer.pub_date = format_pub_date(*date);
    if (!offer.pub_date) co_return std::unexpected(std::string("the manifest's pub_date is not an RFC 3339 date"));
  }
  auto url = json::text_member(*manifest, "url");
  if (!url) co_return std::unexpected(std::string("the manifest has no package address"));
  offer.url = *url;
  auto signature_b64 = json::text_member(*manifest, "signature");
  if (!signature_b64) co_return std::unexpected(std::string("the manifest has no package signature"));
  auto signature_text = encoding::base64_decode(*signature_b64);
  if (!signature_text) co_return std::unexpected(std::string("the package signature is malformed"));
  auto signature = parse_signature(*signature_text);
  if (!signature) co_return std::unexpected(signature.error());
  // A signature from another key or with an altered trusted comment is refused before
  // anything is downloaded.
  if (auto ok = check_signature_record(key_, *signature); !ok) co_return std::unexpected(ok.error());
  offer.signature = *signature;
  offer.manifest = std::move(*manifest);
  co_return offer;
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
  request.timeout = 0ms;  // no limit on the whole transfer: a slow link may take long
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
  std::string name = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  std::vector<char> tmp(name.begin(), name.end());
  tmp.push_back('\0');
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected("cannot install the update: " + errno_text(errno));
  const std::string tmp_path(tmp.data());
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp_path.c_str());
    return std::unexpected(fmt::format("cannot install the update: {}: {}", what, errno_text(err)));
  };
  if (!write_all(fd, package)) return fail("writing the new file failed");
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    return fail("the new file cannot keep the program's owner");
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("the new file cannot keep the program's mode");
  if (::fsync(fd) != 0) return fail("writing the new file failed");
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail("writing the new file failed");
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) return fail("replacing the program failed");
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  log::info("tolvara_connect_lib::updater", "restarting into the installed update");
  log::flush();
  ::execv(installation.executable.c_str(), argv.data());
  return "the program could not start again: " + errno_text(errno);
}

}  // namespace tolvara::updater
