// libFuzzer target: the MCP bridge's standard input cut into message lines.
// However the bytes arrive, the lines are those of the whole input: each one without its
// line feed, one longer than the bound reported as too long (once) and skipped, one that is
// not UTF-8 reported as such; a last line without a line feed counts when it is not empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "platform/text.hpp"
#include "tools/mcp_bridge.hpp"

using tolvara::tools::BridgeLines;
using Kind = BridgeLines::Line::Kind;

namespace {

constexpr std::size_t kMaxLine = 64;

struct Seen {
  Kind kind;
  std::string text;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> expected(std::string_view input) {
  std::vector<Seen> out;
  auto add = [&](std::string_view line) {
    if (line.size() > kMaxLine) {
      out.push_back({Kind::too_long, {}});
    } else if (!tolvara::text::valid_utf8(line)) {
      out.push_back({Kind::not_text, std::string(line)});
    } else {
      out.push_back({Kind::text, std::string(line)});
    }
  };
  for (auto at = input.find('\n'); at != std::string_view::npos; at = input.find('\n')) {
    add(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  if (!input.empty()) add(input);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest arrives: chunks of 1 to 16 bytes.
  unsigned state = data[0];
  std::string_view input = tolvara::fuzz::text_of(data + 1, size - 1);
  BridgeLines lines(kMaxLine);
  std::vector<Seen> got;
  auto drain = [&] {
    while (auto line = lines.next()) {
      FUZZ_CHECK(line->text.size() <= kMaxLine);
      FUZZ_CHECK(line->text.find('\n') == std::string::npos);
      got.push_back({line->kind, line->text});
    }
  };
  for (std::string_view rest = input; !rest.empty();) {
    state = state * 1103515245u + 12345u;
    std::size_t chunk = 1 + (state >> 16) % 16;
    lines.feed(rest.substr(0, chunk));
    rest.remove_prefix(std::min(chunk, rest.size()));
    drain();
  }
  lines.end();
  drain();
  FUZZ_CHECK(got == expected(input));
  return 0;
}
