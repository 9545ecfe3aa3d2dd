// libFuzzer target: a setup script's output turned into the lines the page and the history
// get. However the bytes arrive and wherever a long line is cut, every piece is within the
// limit, whole UTF-8 and free of the control bytes that cleaning takes out, and the pieces
// join to what the whole line gives at once. A key the script printed whole shows nowhere,
// not one character of it, whatever control sequences stand around it; a key printed in
// two halves never shows whole.
//
// Input: a byte choosing how the rest arrives, a byte choosing the limit, then the output.
// In the output, byte 1 stands for the key, 2 and 3 for its first and second half; bytes
// that are characters of the key are taken as ".", so that only those stand-ins print it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "platform/text.hpp"
#include "tools/setup_runner.hpp"

namespace {

const std::string kKey = "Qj7X-zV9qJ-x7Zv-9XjQ";

// Feeds the input in chunks of 1 to 64 bytes chosen by `state`, or at once when it is 0.
void feed(std::string_view input, std::size_t limit, unsigned state, const tolvara::tools::OutputLines::Sink& sink) {
  tolvara::tools::OutputLines lines(kKey, limit);
  for (std::string_view rest = input; !rest.empty();) {
    std::size_t chunk = rest.size();
    if (state != 0) {
      state = state * 1103515245u + 12345u;
      chunk = 1 + (state >> 16) % 64;
    }
    lines.add(rest.substr(0, chunk), sink);
    rest.remove_prefix(std::min(chunk, rest.size()));
  }
  lines.end(sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned state = data[0] | 0x100u;  // never 0: 0 feeds the whole input at once
  const std::size_t limit = kKey.size() + 4 + data[1] % 48;
  const std::string_view raw = tolvara::fuzz::text_of(data + 2, size - 2);

  std::string input;
  bool halves = false;
  for (char c : raw) {
    if (c == '\x01') {
      input += kKey;
    } else if (c == '\x02' || c == '\x03') {
      input += c == '\x02' ? kKey.substr(0, kKey.size() / 2) : kKey.substr(kKey.size() / 2);
      halves = true;
    } else if (kKey.find(c) != std::string::npos) {
      input += '.';
    } else {
      input += c;
    }
  }

  std::string streamed;
  const tolvara::tools::OutputLines::Sink piece = [&](std::string text) {
    FUZZ_CHECK(text.size() <= limit);
    FUZZ_CHECK(tolvara::text::valid_utf8(text));
    FUZZ_CHECK(text.find_first_of("\n\r\x1b") == std::string::npos);
    streamed += text;
  };
  feed(input, limit, state, piece);

  // At once and without a limit, each line comes whole: the key shows in none of them.
  std::string whole;
  const tolvara::tools::OutputLines::Sink line = [&](std::string text) {
    FUZZ_CHECK(text.find(kKey) == std::string::npos);
    if (!halves) FUZZ_CHECK(text.find_first_of(kKey) == std::string::npos);
    whole += text;
  };
  feed(input, std::string::npos, 0, line);
  FUZZ_CHECK(streamed == whole);
  return 0;
}
