// libFuzzer target: one text message from the service to the supplier tunnel.
// Reading never fails; a welcome always yields limits within their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "supplier_tunnel/protocol.hpp"

using namespace tolvara::supplier_tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ServerMessage message = parse_server_message(text);
  if (const auto* welcome = std::get_if<Welcome>(&message)) {
    auto period = heartbeat_period(*welcome);
    if (period < min_heartbeat || period > max_heartbeat) std::abort();
    auto limit = request_limit(*welcome);
    if (limit == 0 || limit > websocket_max_message_bytes) std::abort();
    auto concurrency = concurrency_after_welcome(8, *welcome);
    if (concurrency == 0 || concurrency > max_concurrency_limit) std::abort();
  } else if (const auto* error = std::get_if<ServerError>(&message)) {
    (void)end_for_reason(error->code, error->message);
  } else if (const auto* notice = std::get_if<Notice>(&message)) {
    (void)end_for_reason(notice->code, notice->message);
  }
  return 0;
}
