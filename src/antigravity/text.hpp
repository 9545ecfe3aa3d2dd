// Small UTF-8 text helpers for names and ids read from outside answers. Bytes that are not
// valid UTF-8 count as one character each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvara::antigravity {

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim_white_space(std::string_view text);

// The first `max_chars` characters (code points, not bytes).
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// Calls f(character bytes, code point) for each character; an invalid byte is passed on
// its own with the code point U+FFFD.
template <class F>
void for_each_char(std::string_view text, F&& f);

// Length of the character at the front of `text` and its code point.
struct CharAt {
  std::size_t length;
  char32_t code_point;
};
CharAt char_at(std::string_view text);

template <class F>
void for_each_char(std::string_view text, F&& f) {
  while (!text.empty()) {
    CharAt c = char_at(text);
    f(text.substr(0, c.length), c.code_point);
    text.remove_prefix(c.length);
  }
}

}  // namespace tolvara::antigravity
