// libFuzzer target: one binary WebSocket message of the supplier tunnel.
// Whatever decodes must encode again and decode to the same frame; whatever does not must
// give one of the three error texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supplier_tunnel/protocol.hpp"

using namespace tolvara::supplier_tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = decode_frame(bytes);
  if (!frame) {
    std::string text = frame_error_text(frame.error());
    if (!text.starts_with("frame shorter than its header") && !text.starts_with("unknown frame kind ") &&
        !text.starts_with("frame payload is not valid JSON: ")) {
      std::abort();
    }
    return 0;
  }
  std::string encoded = encode_frame(*frame);
  auto again = decode_frame(encoded);
  if (!again || !(*again == *frame)) std::abort();
  if (encode_frame(*again) != encoded) std::abort();
  return 0;
}
