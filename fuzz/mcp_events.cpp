// libFuzzer target: an event stream of the MCP bridge's answers, cut into events as its
// bytes arrive. However the bytes arrive, the events carry the values that the whole text
// carries, in the same order; each event that is handed out ends at a blank line, and none
// is longer than the bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "platform/json.hpp"
#include "tools/mcp_bridge.hpp"

using tolvara::tools::EventSplitter;
using tolvara::tools::parse_sse_events;

namespace {

void add_values(std::vector<std::string>& into, std::string_view text) {
  for (const auto& value : parse_sse_events(text)) into.push_back(tolvara::json::compact(value));
}

bool ends_with_blank_line(std::string_view event) {
  auto drop_line_end = [](std::string_view& text) {
    if (text.ends_with("\r\n")) {
      text.remove_suffix(2);
    } else if (text.ends_with('\n') || text.ends_with('\r')) {
      text.remove_suffix(1);
    } else {
      return false;
    }
    return true;
  };
  if (!drop_line_end(event)) return false;
  // The blank line is the whole event, or a line end comes right before it.
  return event.empty() || event.ends_with('\n') || event.ends_with('\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned state = data[0];
  std::string_view input = tolvara::fuzz::text_of(data + 1, size - 1);

  std::vector<std::string> whole;
  add_values(whole, input);

  constexpr std::size_t kBound = 48;
  EventSplitter splitter(input.size() + 1);
  EventSplitter bounded(kBound);
  bool bounded_open = true;
  std::vector<std::string> chunks;
  for (std::string_view rest = input; !rest.empty();) {
    state = state * 1103515245u + 12345u;
    std::size_t chunk = 1 + (state >> 16) % 16;
    std::string_view bytes = rest.substr(0, chunk);
    rest.remove_prefix(bytes.size());
    FUZZ_CHECK(splitter.feed(bytes, [&](std::string_view event) {
      FUZZ_CHECK(ends_with_blank_line(event));
      add_values(chunks, event);
    }));
    if (bounded_open) {
      bounded_open = bounded.feed(bytes, [&](std::string_view event) { FUZZ_CHECK(event.size() <= kBound); });
    }
  }
  add_values(chunks, splitter.take_rest());
  FUZZ_CHECK(chunks == whole);
  return 0;
}
