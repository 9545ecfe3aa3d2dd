// The supplier tunnel's wire protocol: the JSON text messages (hello, status, welcome,
// error, notice), the binary frames that carry the requests and answers of many streams
// over one WebSocket, and how the service's close codes and error codes end a connection
// attempt.
//
// A binary frame is one WebSocket binary message: byte 0 the kind, bytes 1-4 the stream id
// (big-endian), then the payload. Open, response-head and fail payloads are compact JSON.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvara::supplier_tunnel {

using Duration = std::chrono::steady_clock::duration;

// --- Constants ------------------------------------------------------------------------

inline constexpr int protocol_version = 1;
inline constexpr std::string_view app_version = TVA_VERSION;
inline constexpr std::string_view platform_name = "linux-x64";

// Largest request body accepted when the welcome names none.
inline constexpr std::uint64_t default_max_request_bytes = 67'108'864;
// Largest WebSocket message and frame; the welcome's request limit never goes above it,
// since a larger body could not be carried anyway.
inline constexpr std::uint64_t websocket_max_message_bytes = 83'886'080;
// Largest payload of one response chunk frame.
inline constexpr std::size_t max_response_chunk = 65'536;

inline constexpr std::uint32_t max_concurrency_limit = 64;

inline constexpr std::chrono::seconds default_heartbeat{20};
inline constexpr std::chrono::seconds min_heartbeat{5};
inline constexpr std::chrono::seconds max_heartbeat{50};

inline constexpr std::uint16_t close_token_rotated = 4001;
inline constexpr std::uint16_t close_source_inactive = 4003;
inline constexpr std::uint16_t close_replaced = 4009;
inline constexpr std::uint16_t close_shutdown = 4010;

inline constexpr std::chrono::seconds source_inactive_delay{60};
inline constexpr std::chrono::seconds tunnel_disabled_delay{300};

// --- Text messages --------------------------------------------------------------------

// {"type":"hello","protocol":1,"app_version":…,"platform":…,"local_kind":…,"max_concurrency":…,"paused":…}
// local_kind is the canonical kind id; max_concurrency the run's current limit.
std::string hello_message(std::string_view local_kind, std::uint32_t max_concurrency, bool paused);

// {"type":"status","paused":…,"max_concurrency":…}
std::string status_message(bool paused, std::uint32_t max_concurrency);

// The service's answer to hello. Unknown members are ignored; a member of the wrong type
// or given twice makes the whole welcome unreadable.
struct Welcome {
  std::string source_id;                           // required
  std::string source_name;                         // "" when absent
  std::string protocol;                            // "" when absent
  std::uint32_t max_concurrency = 0;               // 0: keep the run's own limit
  std::uint64_t heartbeat_secs = 0;                // 0: 20 s
  std::optional<std::uint64_t> max_request_bytes;  // absent, null or 0: 64 MiB

  bool operator==(const Welcome&) const = default;
};

// The run's limit after the welcome: unchanged for 0, else min(value, 64).
std::uint32_t concurrency_after_welcome(std::uint32_t current, const Welcome& welcome);
// 20 s for 0, else heartbeat_secs clamped to 5-50 s.
std::chrono::seconds heartbeat_period(const Welcome& welcome);
// The welcome's value, 64 MiB for none or 0, never above the WebSocket message limit.
std::uint64_t request_limit(const Welcome& welcome);

struct Notice {
  std::string code;
  std::string message;
  bool operator==(const Notice&) const = default;
};
struct ServerError {
  std::string code;
  std::string message;
  bool operator==(const ServerError&) const = default;
};
// A text message the program does not act on.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
using ServerMessage = std::variant<Welcome, Notice, ServerError, Nothing>;

// Reads one text message of the service. Not JSON, not an object, no text "type", an
// unknown type or an unreadable welcome: Nothing. Error and notice read a missing or
// non-text code or message as "".
ServerMessage parse_server_message(std::string_view text);

// --- Binary frames --------------------------------------------------------------------

enum class FrameKind : std::uint8_t {
  open = 0x01,
  request_chunk = 0x02,
  request_end = 0x03,
  cancel = 0x04,
  response_head = 0x11,
  response_chunk = 0x12,
  response_end = 0x13,
  fail = 0x14,
};

using Header = std::pair<std::string, std::string>;

struct OpenHead {
  std::string method;
  std::string path;  // path and query, beginning with "/"
  std::vector<Header> headers;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const OpenHead&) const = default;
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  bool operator==(const ResponseHead&) const = default;
};

struct FailBody {
  std::string code;
  std::string message;
  bool operator==(const FailBody&) const = default;
};

struct RequestChunk {
  std::string bytes;
  bool operator==(const RequestChunk&) const = default;
};
struct RequestEnd {
  bool operator==(const RequestEnd&) const = default;
};
struct Cancel {
  std::string reason;  // UTF-8; invalid input bytes read as U+FFFD
  bool operator==(const Cancel&) const = default;
};
struct ResponseChunk {
  std::string bytes;
  bool operator==(const ResponseChunk&) const = default;
};
struct ResponseEnd {
  bool operator==(const ResponseEnd&) const = default;
};

// The alternatives in the order of their kinds: 0x01-0x04, then 0x11-0x14.
using FramePayload =
    std::variant<OpenHead, RequestChunk, RequestEnd, Cancel, ResponseHead, ResponseChunk, ResponseEnd, FailBody>;

struct TunnelFrame {
  std::uint32_t stream = 0;
  FramePayload payload;

  FrameKind kind() const;
  bool operator==(const TunnelFrame&) const = default;
};

inline constexpr std::size_t frame_header_size = 5;

// The frame's bytes: kind, stream id, payload.
std::string encode_frame(const TunnelFrame& frame);
// The same into a buffer the caller reuses (cleared first).
void encode_frame(const TunnelFrame& frame, std::string& out);
// The five header bytes alone, for a writer that sends a chunk's bytes from where they
// already are (a buffer sequence of header and payload) instead of copying them.
std::array<unsigned char, frame_header_size> frame_header(FrameKind kind, std::uint32_t stream);

struct FrameError {
  enum class Kind { too_short, unknown_kind, bad_json };
  Kind kind = Kind::too_short;
  std::uint8_t kind_byte = 0;  // unknown_kind
  std::string detail;          // bad_json: the JSON reader's text
  bool operator==(const FrameError&) const = default;
};

// "frame shorter than its header", "unknown frame kind {decimal}" or
// "frame payload is not valid JSON: {reader's text}".
std::string frame_error_text(const FrameError& error);

// Reads the bytes of one binary message.
std::expected<TunnelFrame, FrameError> decode_frame(std::string_view bytes);

// --- How a connection attempt ends ----------------------------------------------------

struct TunnelEnd {
  // Try again: after delay when given, else after the supervisor's back-off. long_lived:
  // the connection had been online for at least 30 s.
  struct Retry {
    std::string code;
    std::string message;
    std::optional<Duration> delay;
    bool long_lived = false;
    bool operator==(const Retry&) const = default;
  };
  // The service refused this source for good.
  struct Stop {
    std::string code;
    std::string message;
    bool operator==(const Stop&) const = default;
  };
  // The run was told to stop.
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };

  std::variant<Retry, Stop, Stopped> value;

  static TunnelEnd retry(std::string code, std::string message, std::optional<Duration> delay = std::nullopt,
                         bool long_lived = false) {
    return {Retry{std::move(code), std::move(message), delay, long_lived}};
  }
  static TunnelEnd stop(std::string code, std::string message) { return {Stop{std::move(code), std::move(message)}}; }
  static TunnelEnd stopped() { return {Stopped{}}; }

  bool operator==(const TunnelEnd&) const = default;
};

// For a close frame from the service; a close without a status code counts as 1005.
TunnelEnd end_for_close_code(std::uint16_t code, std::string_view reason);
// For an error or notice message; codes are compared exactly.
TunnelEnd end_for_reason(std::string_view code, std::string_view message);

// 2 + 3·r seconds, r uniform in [0, 1).
Duration shutdown_delay();
Duration shutdown_delay(double r);

}  // namespace tolvara::supplier_tunnel
