#include "platform/text.hpp"

#include <algorithm>

namespace tolvara::text {
namespace {

// Start of the character that ends at `end` (exclusive).
std::size_t last_char_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  // Step back over up to three continuation bytes, then check that they form one character.
  std::size_t back = 0;
  while (start > 0 && back < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start, ++back;
  if (char_at(text.substr(start, end - start)).length == end - start) return start;
  return end - 1;
}

}  // namespace

CharAt char_at(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const CharAt invalid{1, 0xFFFD};
  unsigned char c = b(0);
  if (c < 0x80) return {1, c};
  std::size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return invalid;
  if (s.size() < n) return invalid;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {n, cp};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string remove_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](std::string_view bytes, char32_t c) {
    if (!is_control(c)) out += bytes;
  });
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    CharAt c = char_at(text);
    if (!is_white_space(c.code_point)) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    std::size_t start = last_char_start(text, text.size());
    if (!is_white_space(char_at(text.substr(start)).code_point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) at += char_at(text.substr(at)).length;
  return text.substr(0, at);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {
// An invalid byte reads as U+FFFD with length 1; a real U+FFFD is three bytes long.
bool invalid(CharAt c) { return c.code_point == 0xFFFD && c.length == 1; }
}  // namespace

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    CharAt c = char_at(text);
    if (invalid(c)) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    CharAt c = char_at(bytes);
    if (invalid(c))
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(0, c.length));
    bytes.remove_prefix(c.length);
  }
  return out;
}

std::vector<std::string> path_list(std::string_view list) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(':', at), list.size());
    if (end > at) out.emplace_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace tolvara::text
