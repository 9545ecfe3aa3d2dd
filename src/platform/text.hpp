// UTF-8 text: characters, Unicode white space, validity. Bytes that are not valid UTF-8
// count as one character each (U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara::text {

// Unicode white space (the White_Space property).
bool is_white_space(char32_t c);
// Control characters: below U+0020, and U+007F to U+009F.
bool is_control(char32_t c);
// The text without its control characters.
std::string remove_controls(std::string_view text);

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

void append_utf8(std::string& out, char32_t code_point);

bool valid_utf8(std::string_view text);
// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The entries of a list of paths such as LD_LIBRARY_PATH (separated by ':'), in order; empty
// ones left out.
std::vector<std::string> path_list(std::string_view list);

template <class F>
void for_each_char(std::string_view text, F&& f) {
  while (!text.empty()) {
    CharAt c = char_at(text);
    f(text.substr(0, c.length), c.code_point);
    text.remove_prefix(c.length);
  }
}

}  // namespace tolvara::text
