#include "supplier_tunnel/protocol.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/random.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using json::Json;

// --- Reading records ------------------------------------------------------------------
// Error texts name the member and the expected type, never the value.

using ReadError = std::string;

std::string at(std::string_view member) { return fmt::format(" at `{}`", member); }

std::expected<std::string, ReadError> read_text(const Json& v, std::string_view member) {
  if (!v.is_string()) return std::unexpected(json::type_error(v, "a string") + at(member));
  return v.get<std::string>();
}

// An unsigned integer of at most max; `expected` names the type in error texts.
std::expected<std::uint64_t, ReadError> read_unsigned(const Json& v, std::string_view member, std::uint64_t max,
                                                      std::string_view expected) {
  if (!v.is_number_integer()) return std::unexpected(json::type_error(v, expected) + at(member));
  auto n = json::as_u64(v);
  if (!n || *n > max)
    return std::unexpected(fmt::format("invalid value: integer, expected {}{}", expected, at(member)));
  return *n;
}

std::expected<std::optional<std::uint64_t>, ReadError> read_optional_u64(const Json& v, std::string_view member) {
  if (v.is_null()) return std::nullopt;
  auto n = read_unsigned(v, member, UINT64_MAX, "u64");
  if (!n) return std::unexpected(n.error());
  return *n;
}

std::expected<std::vector<Header>, ReadError> read_headers(const Json& v, std::string_view member) {
  if (!v.is_array()) return std::unexpected(json::type_error(v, "a sequence") + at(member));
  std::vector<Header> out;
  out.reserve(v.size());
  std::size_t i = 0;
  for (const Json& pair : v) {
    std::string where = fmt::format("{}[{}]", member, i++);
    if (!pair.is_array()) return std::unexpected(json::type_error(pair, "a tuple of size 2") + at(where));
    if (pair.size() != 2) {
      return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2{}", pair.size(), at(where)));
    }
    auto name = read_text(pair[0], where + "[0]");
    if (!name) return std::unexpected(name.error());
    auto value = read_text(pair[1], where + "[1]");
    if (!value) return std::unexpected(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// A record given as an object (members by name, unknown ones ignored) or as an array of
// its fields in order. `fields` names the record's fields in order; get(i) returns the
// value of field i, or nullptr when an object lacks it.
struct RecordView {
  const Json& value;
  std::string_view record;  // "OpenHead"
  std::size_t field_count;

  std::expected<void, ReadError> check() const {
    if (value.is_object()) return {};
    if (value.is_array()) {
      if (value.size() == field_count) return {};
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, field_count));
    }
    return std::unexpected(json::type_error(value, fmt::format("struct {}", record)));
  }

  const Json* get(std::size_t index, std::string_view name) const {
    if (value.is_array()) return &value[index];
    return json::find_member(value, name);
  }
};

std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::expected<OpenHead, ReadError> read_open_head(const Json& v) {
  RecordView r{v, "OpenHead", 4};
  if (auto ok = r.check(); !ok) return std::unexpected(ok.error());
  OpenHead head;
  const Json* method = r.get(0, "method");
  if (!method) return std::unexpected(missing("method"));
  auto m = read_text(*method, "method");
  if (!m) return std::unexpected(m.error());
  head.method = std::move(*m);
  const Json* path = r.get(1, "path");
  if (!path) return std::unexpected(missing("path"));
  auto p = read_text(*path, "path");
  if (!p) return std::unexpected(p.error());
  head.path = std::move(*p);
  if (const Json* headers = r.get(2, "headers")) {
    auto h = read_headers(*headers, "headers");
    if (!h) return std::unexpected(h.error());
    head.headers = std::move(*h);
  }
  if (const Json* timeout = r.get(3, "timeout_ms")) {
    auto t = read_optional_u64(*timeout, "timeout_ms");
    if (!t) return std::unexpected(t.error());
    head.timeout_ms = *t;
  }
  return head;
}

std::expected<ResponseHead, ReadError> read_response_head(const Json& v) {
  RecordView r{v, "ResponseHead", 2};
  if (auto ok = r.check(); !ok) return std::unexpected(ok.error());
  ResponseHead head;
  const Json* status = r.get(0, "status");
  if (!status) return std::unexpected(missing("status"));
  auto s = read_unsigned(*status, "status", UINT16_MAX, "u16");
  if (!s) return std::unexpected(s.error());
  head.status = static_cast<std::uint16_t>(*s);
  const Json* headers = r.get(1, "headers");
  if (!headers) return std::unexpected(missing("headers"));
  auto h = read_headers(*headers, "headers");
  if (!h) return std::unexpected(h.error());
  head.headers = std::move(*h);
  return head;
}

std::expected<FailBody, ReadError> read_fail_body(const Json& v) {
  RecordView r{v, "FailBody", 2};
  if (auto ok = r.check(); !ok) return std::unexpected(ok.error());
  FailBody body;
  const Json* code = r.get(0, "code");
  if (!code) return std::unexpected(missing("code"));
  auto c = read_text(*code, "code");
  if (!c) return std::unexpected(c.error());
  body.code = std::move(*c);
  const Json* message = r.get(1, "message");
  if (!message) return std::unexpected(missing("message"));
  auto m = read_text(*message, "message");
  if (!m) return std::unexpected(m.error());
  body.message = std::move(*m);
  return body;
}

std::optional<Welcome> read_welcome(const Json& v) {
  Welcome w;
  auto text = [&](const char* name, std::string& into, bool required) {
    const Json* member = json::find_member(v, name);
    if (!member) return !required;
    if (!member->is_string()) return false;
    into = member->get<std::string>();
    return true;
  };
  auto number = [&](const char* name, std::uint64_t max, auto& into) {
    const Json* member = json::find_member(v, name);
    if (!member) return true;
    if (!member->is_number_integer()) return false;
    auto n = json::as_u64(*member);
    if (!n || *n > max) return false;
    into = static_cast<std::remove_reference_t<decltype(into)>>(*n);
    return true;
  };
  if (!text("source_id", w.source_id, true) || !text("source_name", w.source_name, false) ||
      !text("protocol", w.protocol, false) || !number("max_concurrency", UINT32_MAX, w.max_concurrency) ||
      !number("heartbeat_secs", UINT64_MAX, w.heartbeat_secs)) {
    return std::nullopt;
  }
  if (const Json* limit = json::find_member(v, "max_request_bytes"); limit && !limit->is_null()) {
    std::uint64_t n = 0;
    if (!number("max_request_bytes", UINT64_MAX, n)) return std::nullopt;
    w.max_request_bytes = n;
  }
  return w;
}

// --- Writing records ------------------------------------------------------------------

Json headers_json(const std::vector<Header>& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
  return out;
}

Json record_json(const OpenHead& h) {
  Json out = Json::object();
  out["method"] = h.method;
  out["path"] = h.path;
  out["headers"] = headers_json(h.headers);
  out["timeout_ms"] = json::or_null(h.timeout_ms);
  return out;
}

Json record_json(const ResponseHead& h) {
  Json out = Json::object();
  out["status"] = h.status;
  out["headers"] = headers_json(h.headers);
  return out;
}

Json record_json(const FailBody& b) {
  Json out = Json::object();
  out["code"] = b.code;
  out["message"] = b.message;
  return out;
}

constexpr FrameKind kinds_in_order[] = {
    FrameKind::open,          FrameKind::request_chunk,  FrameKind::request_end,  FrameKind::cancel,
    FrameKind::response_head, FrameKind::response_chunk, FrameKind::response_end, FrameKind::fail,
};
static_assert(std::size(kinds_in_order) == std::variant_size_v<FramePayload>);

void put_header(std::string& out, FrameKind kind, std::uint32_t stream) {
  auto h = frame_header(kind, stream);
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
}

template <class T>
std::expected<T, FrameError> from_json_payload(std::string_view payload,
                                               std::expected<T, ReadError> (*read)(const Json&)) {
  auto bad = [](std::string detail) {
    return std::unexpected(FrameError{FrameError::Kind::bad_json, 0, std::move(detail)});
  };
  auto v = json::parse(payload);
  if (!v) return bad(std::move(v.error().message));
  auto record = read(*v);
  if (!record) return bad(std::move(record.error()));
  return std::move(*record);
}

}  // namespace

// --- Text messages --------------------------------------------------------------------

std::string hello_message(std::string_view local_kind, std::uint32_t max_concurrency, bool paused) {
  Json out = Json::object();
  out["type"] = "hello";
  out["protocol"] = protocol_version;
  out["app_version"] = app_version;
  out["platform"] = platform_name;
  out["local_kind"] = local_kind;
  out["max_concurrency"] = max_concurrency;
  out["paused"] = paused;
  return json::compact(out);
}

std::string status_message(bool paused, std::uint32_t max_concurrency) {
  Json out = Json::object();
  out["type"] = "status";
  out["paused"] = paused;
  out["max_concurrency"] = max_concurrency;
  return json::compact(out);
}

std::uint32_t concurrency_after_welcome(std::uint32_t current, const Welcome& welcome) {
  if (welcome.max_concurrency == 0) return current;
  return std::min(welcome.max_concurrency, max_concurrency_limit);
}

std::chrono::seconds heartbeat_period(const Welcome& welcome) {
  if (welcome.heartbeat_secs == 0) return default_heartbeat;
  auto min = static_cast<std::uint64_t>(min_heartbeat.count());
  auto max = static_cast<std::uint64_t>(max_heartbeat.count());
  return std::chrono::seconds(std::clamp(welcome.heartbeat_secs, min, max));
}

std::uint64_t request_limit(const Welcome& welcome) {
  std::uint64_t n = welcome.max_request_bytes.value_or(0);
  if (n == 0) n = default_max_request_bytes;
  return std::min(n, websocket_max_message_bytes);
}

ServerMessage parse_server_message(std::string_view text) {
  // A repeated member makes a welcome unreadable; an error or notice is still acted on
  // (the later value counts), since it always ends the connection.
  bool repeated = false;
  Json v;
  if (auto strict = json::parse(text)) {
    v = std::move(*strict);
  } else if (auto lenient = json::parse(text, json::RepeatedMembers::last_counts)) {
    v = std::move(*lenient);
    repeated = true;
  } else {
    return Nothing{};
  }
  if (!v.is_object()) return Nothing{};
  auto type = json::text_member(v, "type");
  if (!type) return Nothing{};
  const std::string& t = *type;
  auto text_member = [&](const char* name) { return json::text_member(v, name).value_or(std::string()); };
  if (t == "error") return ServerError{text_member("code"), text_member("message")};
  if (t == "notice") return Notice{text_member("code"), text_member("message")};
  if (t == "welcome" && !repeated) {
    if (auto w = read_welcome(v)) return std::move(*w);
  }
  return Nothing{};
}

// --- Binary frames --------------------------------------------------------------------

FrameKind TunnelFrame::kind() const { return kinds_in_order[payload.index()]; }

std::array<unsigned char, frame_header_size> frame_header(FrameKind kind, std::uint32_t stream) {
  return {static_cast<unsigned char>(kind), static_cast<unsigned char>(stream >> 24),
          static_cast<unsigned char>(stream >> 16), static_cast<unsigned char>(stream >> 8),
          static_cast<unsigned char>(stream)};
}

void encode_frame(const TunnelFrame& frame, std::string& out) {
  out.clear();
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, RequestChunk> || std::is_same_v<P, ResponseChunk>) {
          out.reserve(frame_header_size + p.bytes.size());
          put_header(out, frame.kind(), frame.stream);
          out.append(p.bytes);
        } else if constexpr (std::is_same_v<P, Cancel>) {
          put_header(out, frame.kind(), frame.stream);
          out.append(p.reason);
        } else if constexpr (std::is_same_v<P, RequestEnd> || std::is_same_v<P, ResponseEnd>) {
          put_header(out, frame.kind(), frame.stream);
        } else {
          put_header(out, frame.kind(), frame.stream);
          out.append(json::compact(record_json(p)));
        }
      },
      frame.payload);
}

std::string encode_frame(const TunnelFrame& frame) {
  std::string out;
  encode_frame(frame, out);
  return out;
}

std::string frame_error_text(const FrameError& error) {
  switch (error.kind) {
    case FrameError::Kind::too_short: return "frame shorter than its header";
    case FrameError::Kind::unknown_kind: return fmt::format("unknown frame kind {}", error.kind_byte);
    case FrameError::Kind::bad_json: return "frame payload is not valid JSON: " + error.detail;
  }
  return {};
}

std::expected<TunnelFrame, FrameError> decode_frame(std::string_view bytes) {
  if (bytes.size() < frame_header_size) return std::unexpected(FrameError{FrameError::Kind::too_short, 0, {}});
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint8_t kind = byte(0);
  TunnelFrame frame;
  frame.stream = (std::uint32_t{byte(1)} << 24) | (std::uint32_t{byte(2)} << 16) | (std::uint32_t{byte(3)} << 8) |
                 std::uint32_t{byte(4)};
  std::string_view payload = bytes.substr(frame_header_size);
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::open: {
      auto head = from_json_payload<OpenHead>(payload, read_open_head);
      if (!head) return std::unexpected(std::move(head.error()));
      frame.payload = std::move(*head);
      return frame;
    }
    case FrameKind::request_chunk: frame.payload = RequestChunk{std::string(payload)}; return frame;
    case FrameKind::request_end: frame.payload = RequestEnd{}; return frame;
    case FrameKind::cancel: frame.payload = Cancel{text::utf8_lossy(payload)}; return frame;
    case FrameKind::response_head: {
      auto head = from_json_payload<ResponseHead>(payload, read_response_head);
      if (!head) return std::unexpected(std::move(head.error()));
      frame.payload = std::move(*head);
      return frame;
    }
    case FrameKind::response_chunk: frame.payload = ResponseChunk{std::string(payload)}; return frame;
    case FrameKind::response_end: frame.payload = ResponseEnd{}; return frame;
    case FrameKind::fail: {
      auto body = from_json_payload<FailBody>(payload, read_fail_body);
      if (!body) return std::unexpected(std::move(body.error()));
      frame.payload = std::move(*body);
      return frame;
    }
  }
  return std::unexpected(FrameError{FrameError::Kind::unknown_kind, kind, {}});
}

// --- How a connection attempt ends ----------------------------------------------------

TunnelEnd end_for_close_code(std::uint16_t code, std::string_view reason) {
  switch (code) {
    case close_token_rotated: return TunnelEnd::stop("token_rotated", std::string(reason));
    case close_source_inactive: return TunnelEnd::retry("source_inactive", std::string(reason), source_inactive_delay);
    case close_replaced: return TunnelEnd::stop("replaced", std::string(reason));
    case close_shutdown: return TunnelEnd::retry("shutdown", std::string(reason), shutdown_delay());
    default: return TunnelEnd::retry("closed", fmt::format("the server closed the tunnel ({})", code));
  }
}

TunnelEnd end_for_reason(std::string_view code, std::string_view message) {
  std::string c(code);
  std::string m(message);
  if (code == "shutdown") return TunnelEnd::retry(std::move(c), std::move(m), shutdown_delay());
  if (code == "replaced" || code == "suspended" || code == "token_rotated") {
    return TunnelEnd::stop(std::move(c), std::move(m));
  }
  if (code == "tunnel_disabled") return TunnelEnd::retry(std::move(c), std::move(m), tunnel_disabled_delay);
  return TunnelEnd::retry(std::move(c), std::move(m), source_inactive_delay);
}

Duration shutdown_delay(double r) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(2.0 + 3.0 * r));
}

Duration shutdown_delay() {
  std::uint64_t bits = 0;
  std::string b = random::bytes(sizeof bits);
  std::memcpy(&bits, b.data(), sizeof bits);
  double r = static_cast<double>(bits >> 11) * 0x1.0p-53;  // 53 random bits: [0, 1)
  return shutdown_delay(r);
}

}  // namespace tolvara::supplier_tunnel
