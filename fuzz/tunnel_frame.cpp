// libFuzzer target: one binary WebSocket message of the supplier tunnel.
// Whatever decodes must encode again and decode to the same frame; whatever does not must
// give one of the three error texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "supplier_tunnel/protocol.hpp"

using namespace tolvara::supplier_tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = decode_frame(tolvara::fuzz::text_of(data, size));
  if (!frame) {
    std::string text = frame_error_text(frame.error());
    FUZZ_CHECK(text.starts_with("frame shorter than its header") || text.starts_with("unknown frame kind ") ||
               text.starts_with("frame payload is not valid JSON: "));
    return 0;
  }
  std::string encoded = encode_frame(*frame);
  auto again = decode_frame(encoded);
  FUZZ_CHECK(again && *again == *frame);
  FUZZ_CHECK(encode_frame(*again) == encoded);
  return 0;
}
