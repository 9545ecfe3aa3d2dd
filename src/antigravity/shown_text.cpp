#include "antigravity/shown_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace tolvara::antigravity {

namespace {

constexpr std::size_t kShownChars = 200;

}  // namespace

std::string shown_text(std::string_view text) {
  std::string_view kept = text::cut_chars(text, kShownChars);
  std::string out;
  text::for_each_char(kept, [&out](std::string_view bytes, char32_t c) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (text::is_control(c)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      out += bytes;
    }
  });
  if (kept.size() < text.size()) out += "\u2026";
  return out;
}

}  // namespace tolvara::antigravity
