// libFuzzer target: one text message from the service to the supplier tunnel.
// Reading never fails; a welcome always yields limits within their ranges.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "harness.hpp"
#include "supplier_tunnel/protocol.hpp"

using namespace tolvara::supplier_tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ServerMessage message = parse_server_message(tolvara::fuzz::text_of(data, size));
  if (const auto* welcome = std::get_if<Welcome>(&message)) {
    auto period = heartbeat_period(*welcome);
    FUZZ_CHECK(period >= min_heartbeat && period <= max_heartbeat);
    auto limit = request_limit(*welcome);
    FUZZ_CHECK(limit > 0 && limit <= websocket_max_message_bytes);
    auto concurrency = concurrency_after_welcome(8, *welcome);
    FUZZ_CHECK(concurrency > 0 && concurrency <= max_concurrency_limit);
  } else if (const auto* error = std::get_if<ServerError>(&message)) {
    (void)end_for_reason(error->code, error->message);
  } else if (const auto* notice = std::get_if<Notice>(&message)) {
    (void)end_for_reason(notice->code, notice->message);
  }
  return 0;
}
