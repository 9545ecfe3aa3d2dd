#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace tolvara::files {
namespace {

IoError sys_error(int err) {
  std::error_code ec(err, std::generic_category());
  return IoError{ec, ec.message()};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Follows a chain of symbolic links to the file they finally name (which may not exist).
fs::path final_target(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace

std::expected<void, IoError> write_atomic(const fs::path& given, std::string_view bytes, const AtomicWrite& how) {
  fs::path path = how.links == LinkPolicy::write_target ? final_target(given) : given;
  fs::path parent = path.parent_path();
  if (path.empty() || !path.has_filename() || (parent.empty() && path.is_absolute())) {
    return std::unexpected(IoError{{}, "no parent folder"});
  }
  if (parent.empty()) parent = ".";
  std::error_code ec;
  if (how.create_parents) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError{ec, ec.message()});
  }
  parent = fs::absolute(parent, ec);
  if (ec) return std::unexpected(IoError{ec, ec.message()});

  std::optional<fs::perms> mode = how.mode;
  if (!mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = static_cast<fs::perms>(st.st_mode & 07777);
  }

  Fd tmp;
  fs::path tmp_path;
  const mode_t create_mode = how.mode ? 0600 : 0666;
  for (int attempt = 0; attempt < 65536 && tmp.fd < 0; ++attempt) {
    tmp_path = parent / (".tmp" + random::alnum(6));
    tmp.fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (tmp.fd < 0 && errno != EEXIST) return std::unexpected(sys_error(errno));
  }
  if (tmp.fd < 0) return std::unexpected(IoError{{}, "too many temporary files exist"});

  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    ::unlink(tmp_path.c_str());
    return std::unexpected(std::move(e));
  };
  if (mode && ::fchmod(tmp.fd, static_cast<mode_t>(*mode)) != 0) return fail(sys_error(errno));
  if (auto w = write_all(tmp.fd, bytes); !w) return fail(w.error());
  if (::fsync(tmp.fd) != 0) return fail(sys_error(errno));
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return fail(sys_error(errno));
  return {};
}

std::expected<void, IoError> write_private_file(const fs::path& path, std::string_view bytes) {
  return write_atomic(path, bytes, AtomicWrite{.mode = fs::perms::owner_read | fs::perms::owner_write,
                                               .links = LinkPolicy::replace_link,
                                               .create_parents = true});
}

namespace {
constexpr std::uint64_t kMaxPrivateFile = 1 << 20;

std::optional<std::string> read_fd(int fd) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // EISDIR lands here too
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd guard{fd};
  return read_fd(fd);
}

std::optional<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  // No link is followed and a fifo cannot stall the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  Fd guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  return read_fd(fd);
}

std::optional<std::string> read_private_file(const fs::path& path) {
  auto text = read_regular_file(path, kMaxPrivateFile);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  if (text->starts_with("dpapi:")) return std::nullopt;
  return text;
}

void set_aside_unreadable(const fs::path& path, std::string_view log_target) {
  fs::path aside = path;
  aside += ".bad";
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log::warn(log_target, "could not set aside {}: {}", path.string(), ec.message());
  } else {
    log::warn(log_target, "{} could not be read; kept it as {}", path.string(), aside.string());
  }
}

}  // namespace tolvara::files
