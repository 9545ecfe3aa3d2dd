#include "tools/config_text.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/origins.hpp"
#include "platform/files.hpp"

namespace tolvara::tools {

std::optional<std::string> read_config_text(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so that a fifo in the file's place cannot hold the scan at open().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  // The file may grow while it is read: read up to one byte past the limit to notice.
  for (;;) {
    if (have == text.size()) {
      if (text.size() > max_bytes) return std::nullopt;
      text.resize(std::min(max_bytes + 1, std::max<std::size_t>(text.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  if (!text::valid_utf8(text)) return std::nullopt;
  return text;
}

std::string strip_json_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (in_string) {
      if (c == '\\' && i + 1 < text.size()) {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      auto end = text.find('\n', i + 2);
      i = end == std::string_view::npos ? text.size() : end;  // the line feed stays
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string dotenv_value(std::string_view v) {
  if (v.starts_with('"')) {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 == v.size()) break;
        char next = v[++i];
        out.push_back(next == 'n' ? '\n' : next);
        continue;
      }
      out.push_back(c);
    }
    return out;
  }
  if (v.starts_with('\'')) {
    v.remove_prefix(1);
    return std::string(v.substr(0, v.find('\'')));
  }
  return std::string(text::trim_white_space(v.substr(0, v.find(" #"))));
}

std::string_view drop_byte_order_marks(std::string_view line) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (line.starts_with(bom)) line.remove_prefix(bom.size());
  return line;
}

std::optional<EnvPair> parse_env_line(std::string_view line) {
  line = text::trim_white_space(drop_byte_order_marks(line));
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  if (line.starts_with("export ")) line.remove_prefix(7);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return EnvPair{std::string(text::trim_white_space(line.substr(0, eq))),
                 dotenv_value(text::trim_white_space(line.substr(eq + 1)))};
}

std::vector<EnvPair> parse_env_file(std::string_view text) {
  std::vector<EnvPair> pairs;
  for (auto line : split_lines(text)) {
    if (auto pair = parse_env_line(line)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace tolvara::tools
