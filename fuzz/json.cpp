// libFuzzer target: the JSON reader and its lean twin.
// What they read where the last of repeated names counts is what the JSON library's own
// reader reads, members in the same order. A value that reads writes out (compact and pretty) to text that reads as the same value.
// An error text never quotes the input: no run of more than 8 input bytes appears in it
// outside the reader's own wording and the repeated member's name, which it names on purpose.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"
#include "platform/json.hpp"

namespace {

using namespace tolvara;

constexpr std::size_t kLongestAllowedRun = 8;

// Everything the reader's error texts are made of that does not come from the input.
std::vector<std::string> reader_wording() {
  std::vector<std::string> words = {"syntax error while parsing ",
                                    "object separator",
                                    "object key",
                                    "object",
                                    "array",
                                    "value",
                                    " - ",
                                    "unexpected ",
                                    "; expected ",
                                    "true literal",
                                    "false literal",
                                    "null literal",
                                    "string literal",
                                    "number literal",
                                    "'[', '{', or a literal",
                                    "'['",
                                    "'{'",
                                    "']'",
                                    "'}'",
                                    "':'",
                                    "','",
                                    "<uninitialized>",
                                    "<parse error>",
                                    "end of input",
                                    "unknown token",
                                    "invalid BOM; must be 0xEF 0xBB 0xBF if given",
                                    "invalid literal",
                                    "invalid number; expected digit after '-'",
                                    "invalid number; expected digit after '.'",
                                    "invalid number; expected digit after exponent sign",
                                    "invalid number; expected '+', '-', or digit after exponent",
                                    "invalid comment; missing closing '*/'",
                                    "invalid comment; expecting '/' or '*' after '/'",
                                    "invalid string: '\\u' must be followed by 4 hex digits",
                                    "invalid string: forbidden character after backslash",
                                    "invalid string: ill-formed UTF-8 byte",
                                    "invalid string: missing closing quote",
                                    "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
                                    "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
                                    "EOF while parsing a value",
                                    "number out of range",
                                    "trailing characters",
                                    "recursion limit exceeded",
                                    "duplicate field `",
                                    "` at line ",
                                    " at line ",
                                    " column "};
  static constexpr const char* kControlNames[32] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
      "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};
  for (unsigned c = 0; c < 32; ++c) {
    words.push_back(fmt::format("invalid string: control character U+{:04X} ({}) must be escaped to \\u{:04X}", c,
                                kControlNames[c], c));
  }
  for (const char* short_form : {" or \\b", " or \\t", " or \\n", " or \\f", " or \\r"}) words.push_back(short_form);
  return words;
}

// The parts of the message that are neither the reader's wording nor the named member.
std::vector<std::string_view> free_text(std::string_view message) {
  static const std::vector<std::string> wording = reader_wording();
  std::vector<bool> fixed(message.size(), false);
  constexpr std::string_view duplicate = "duplicate field `";
  if (message.starts_with(duplicate)) {
    auto end = message.rfind("` at line ");
    if (end != std::string_view::npos) std::fill_n(fixed.begin(), end, true);
  }
  for (const auto& word : wording) {
    for (auto at = message.find(word); at != std::string_view::npos; at = message.find(word, at + 1)) {
      std::fill_n(fixed.begin() + static_cast<std::ptrdiff_t>(at), word.size(), true);
    }
  }
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < message.size();) {
    if (fixed[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < message.size() && !fixed[j]) ++j;
    parts.push_back(message.substr(i, j - i));
    i = j;
  }
  return parts;
}

bool quotes_input(std::string_view message, std::string_view input) {
  for (std::string_view part : free_text(message)) {
    for (std::size_t i = 0; i + kLongestAllowedRun < part.size(); ++i) {
      if (input.find(part.substr(i, kLongestAllowedRun + 1)) != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = tolvara::fuzz::text_of(data, size);
  // The lean reader reads what the reader reads, to the same value, and the exact compact
  // output is the compact output.
  for (auto repeated : {json::RepeatedMembers::refused, json::RepeatedMembers::last_counts}) {
    auto full = json::parse(text, repeated);
    auto lean = json::parse_lean(text, repeated);
    FUZZ_CHECK(full.has_value() == lean.has_value());
    if (full) {
      FUZZ_CHECK(*full == *lean);
      FUZZ_CHECK(json::compact_exact(*lean) == json::compact(*full));
    }
    // Where the last of repeated names counts, the value is the JSON library's own reading,
    // members in the same order.
    if (full && repeated == json::RepeatedMembers::last_counts) {
      json::Json library;
      try {
        library = json::Json::parse(text);
      } catch (const json::Json::exception&) {
        FUZZ_CHECK(false);
      }
      FUZZ_CHECK(library == *full);
    }
  }
  auto value = json::parse(text);
  if (!value) {
    FUZZ_CHECK(!quotes_input(value.error().message, text));
    return 0;
  }
  for (const std::string& written : {json::compact(*value), json::pretty(*value)}) {
    auto again = json::parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
  }
  return 0;
}
