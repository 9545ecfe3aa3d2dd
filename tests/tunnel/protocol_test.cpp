// The tunnel's wire protocol: frames, text messages and how a connection attempt ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "supplier_tunnel/protocol.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;

std::string frame_bytes(std::uint8_t kind, std::uint32_t stream, std::string_view payload = {}) {
  std::string out;
  out += static_cast<char>(kind);
  out += static_cast<char>(stream >> 24);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  out += payload;
  return out;
}

std::string decode_error(std::string_view bytes) {
  auto frame = decode_frame(bytes);
  if (frame) return "(decoded)";
  return frame_error_text(frame.error());
}

// --- Frames ---------------------------------------------------------------------------

TEST(TunnelFrames, HeaderIsKindThenBigEndianStreamId) {
  auto bytes = encode_frame({1, RequestEnd{}});
  EXPECT_EQ(bytes, "\x03\x00\x00\x00\x01"s);
  EXPECT_EQ(encode_frame({0x01020304, ResponseEnd{}}), "\x13\x01\x02\x03\x04"s);
  EXPECT_EQ(encode_frame({0xFFFFFFFF, ResponseChunk{"ab"}}), "\x12\xFF\xFF\xFF\xFF"s + "ab");
  auto header = frame_header(FrameKind::response_chunk, 1);
  EXPECT_EQ(std::string(header.begin(), header.end()), "\x12\x00\x00\x00\x01"s);
}

TEST(TunnelFrames, ShortFramesAreHeaderErrors) {
  for (std::string_view bytes : {""sv, "\x03"sv, "\x03\x00\x00\x00"sv}) {
    EXPECT_EQ(decode_error(bytes), "frame shorter than its header") << bytes.size();
  }
}

TEST(TunnelFrames, FiveByteFramesCarryEmptyPayloads) {
  auto end = decode_frame(frame_bytes(0x03, 7));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (TunnelFrame{7, RequestEnd{}}));
  auto chunk = decode_frame(frame_bytes(0x02, 7));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (TunnelFrame{7, RequestChunk{""}}));
  auto cancel = decode_frame(frame_bytes(0x04, 7));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, (TunnelFrame{7, Cancel{""}}));
}

TEST(TunnelFrames, UnknownKindsNameTheByteInDecimal) {
  struct Case {
    std::uint8_t kind;
    const char* text;
  } cases[] = {
      {0x00, "unknown frame kind 0"},  {0x05, "unknown frame kind 5"},   {0x10, "unknown frame kind 16"},
      {0x15, "unknown frame kind 21"}, {0xFF, "unknown frame kind 255"}, {0x0F, "unknown frame kind 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(frame_bytes(c.kind, 1, "{}")), c.text);
}

TEST(TunnelFrames, RequestEndIgnoresItsPayload) {
  auto frame = decode_frame(frame_bytes(0x03, 9, "anything"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (TunnelFrame{9, RequestEnd{}}));
}

TEST(TunnelFrames, OpenHeadDefaults) {
  auto frame = decode_frame(frame_bytes(0x01, 1, R"({"method":"GET","path":"/v1/models"})"));
  ASSERT_TRUE(frame) << frame_error_text(frame.error());
  const auto& head = std::get<OpenHead>(frame->payload);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.path, "/v1/models");
  EXPECT_TRUE(head.headers.empty());
  EXPECT_FALSE(head.timeout_ms);
  EXPECT_EQ(frame->kind(), FrameKind::open);
}

TEST(TunnelFrames, OpenHeadFullAndUnknownKeysIgnored) {
  auto frame = decode_frame(frame_bytes(
      0x01, 2,
      R"( {"method":"POST","path":"/v1/chat/completions?x=1","headers":[["content-type","application/json"],["x-a","1"],["x-a","2"]],"timeout_ms":120000,"extra":{"k":[1,2]}} )"));
  ASSERT_TRUE(frame) << frame_error_text(frame.error());
  OpenHead expected{
      "POST", "/v1/chat/completions?x=1", {{"content-type", "application/json"}, {"x-a", "1"}, {"x-a", "2"}}, 120000};
  EXPECT_EQ(std::get<OpenHead>(frame->payload), expected);
}

TEST(TunnelFrames, OpenHeadNullTimeoutAndLargestTimeout) {
  auto a = decode_frame(frame_bytes(0x01, 1, R"({"method":"GET","path":"/","timeout_ms":null})"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(std::get<OpenHead>(a->payload).timeout_ms);
  auto b = decode_frame(frame_bytes(0x01, 1, R"({"method":"GET","path":"/","timeout_ms":18446744073709551615})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<OpenHead>(b->payload).timeout_ms, UINT64_MAX);
}

TEST(TunnelFrames, RecordsAlsoReadAsArrays) {
  auto open = decode_frame(frame_bytes(0x01, 1, R"(["POST","/v1/x",[["a","b"]],5])"));
  ASSERT_TRUE(open) << frame_error_text(open.error());
  EXPECT_EQ(std::get<OpenHead>(open->payload), (OpenHead{"POST", "/v1/x", {{"a", "b"}}, 5}));
  auto head = decode_frame(frame_bytes(0x11, 1, R"([200,[]])"));
  ASSERT_TRUE(head);
  EXPECT_EQ(std::get<ResponseHead>(head->payload), (ResponseHead{200, {}}));
  auto fail = decode_frame(frame_bytes(0x14, 1, R"(["busy","2 requests already running"])"));
  ASSERT_TRUE(fail);
  EXPECT_EQ(std::get<FailBody>(fail->payload), (FailBody{"busy", "2 requests already running"}));
}

TEST(TunnelFrames, DecodeErrorTexts) {
  const std::string bad = "frame payload is not valid JSON: ";
  struct Case {
    std::uint8_t kind;
    const char* payload;
    std::string text;
  } cases[] = {
      {0x01, R"({"path":"/"})", bad + "missing field `method`"},
      {0x01, R"({"method":"GET"})", bad + "missing field `path`"},
      {0x01, R"({"method":1,"path":"/"})", bad + "invalid type: integer, expected a string at `method`"},
      {0x01, R"({"method":"GET","path":"/","headers":null})",
       bad + "invalid type: null, expected a sequence at `headers`"},
      {0x01, R"({"method":"GET","path":"/","headers":[["a"]]})",
       bad + "invalid length 1, expected a tuple of size 2 at `headers[0]`"},
      {0x01, R"({"method":"GET","path":"/","headers":[["a","b"],"c"]})",
       bad + "invalid type: string, expected a tuple of size 2 at `headers[1]`"},
      {0x01, R"({"method":"GET","path":"/","headers":[["a",2]]})",
       bad + "invalid type: integer, expected a string at `headers[0][1]`"},
      {0x01, R"({"method":"GET","path":"/","timeout_ms":-1})",
       bad + "invalid value: integer, expected u64 at `timeout_ms`"},
      {0x01, R"({"method":"GET","path":"/","timeout_ms":1.5})",
       bad + "invalid type: floating point, expected u64 at `timeout_ms`"},
      {0x01, R"(["GET","/",[]])", bad + "invalid length 3, expected struct OpenHead with 4 elements"},
      {0x01, R"(["GET","/",[],null,1])", bad + "invalid length 5, expected struct OpenHead with 4 elements"},
      {0x01, R"("GET")", bad + "invalid type: string, expected struct OpenHead"},
      {0x11, R"([200])", bad + "invalid length 1, expected struct ResponseHead with 2 elements"},
      {0x11, R"({"status":70000,"headers":[]})", bad + "invalid value: integer, expected u16 at `status`"},
      {0x11, R"({"status":200})", bad + "missing field `headers`"},
      {0x11, R"({"headers":[]})", bad + "missing field `status`"},
      {0x14, R"(["busy"])", bad + "invalid length 1, expected struct FailBody with 2 elements"},
      {0x14, R"({"code":"busy"})", bad + "missing field `message`"},
      {0x14, R"({"code":"a","code":"b","message":"m"})", bad + "duplicate field `code` at line 1 column 18"},
      {0x14, "", bad + "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(frame_bytes(c.kind, 1, c.payload)), c.text) << c.payload;
  }
}

TEST(TunnelFrames, SyntaxErrorsAreJsonReaderTexts) {
  for (const char* payload : {"{", "{\"method\":}", "{} x", "nul"}) {
    auto text = decode_error(frame_bytes(0x01, 1, payload));
    EXPECT_TRUE(text.starts_with("frame payload is not valid JSON: ")) << text;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
}

TEST(TunnelFrames, DecodeErrorsNeverQuoteValues) {
  const char* secret = "sk-live-do-not-print";
  for (std::string payload : {R"({"method":"sk-live-do-not-print","path":7})"s,
                              R"({"method":"GET","path":"/","headers":[["authorization","sk-live-do-not-print",3]]})"s,
                              R"({"method":"sk-live-do-not-print" "path":"/"})"s,
                              R"({"method":"GET","path":"/","timeout_ms":"sk-live-do-not-print"})"s}) {
    auto text = decode_error(frame_bytes(0x01, 1, payload));
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(TunnelFrames, CancelReasonIsReadLossily) {
  auto frame = decode_frame(frame_bytes(0x04, 3, "client \xFF gone"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<Cancel>(frame->payload).reason, "client \xEF\xBF\xBD gone");
  auto ok = decode_frame(frame_bytes(0x04, 3, "d\xC3\xA9j\xC3\xA0 vu"));
  EXPECT_EQ(std::get<Cancel>(ok->payload).reason, "d\xC3\xA9j\xC3\xA0 vu");
}

TEST(TunnelFrames, JsonPayloadsAreCompactWithKeysInOrder) {
  EXPECT_EQ(encode_frame({1, OpenHead{"POST", "/v1/x", {{"a", "b"}}, std::nullopt}}),
            frame_bytes(0x01, 1, R"({"method":"POST","path":"/v1/x","headers":[["a","b"]],"timeout_ms":null})"));
  EXPECT_EQ(encode_frame({1, OpenHead{"GET", "/", {}, 1000}}),
            frame_bytes(0x01, 1, R"({"method":"GET","path":"/","headers":[],"timeout_ms":1000})"));
  EXPECT_EQ(encode_frame({2, ResponseHead{200, {{"content-type", "text/event-stream"}}}}),
            frame_bytes(0x11, 2, R"({"status":200,"headers":[["content-type","text/event-stream"]]})"));
  EXPECT_EQ(encode_frame({3, FailBody{"busy", "2 requests already running"}}),
            frame_bytes(0x14, 3, R"({"code":"busy","message":"2 requests already running"})"));
  EXPECT_EQ(encode_frame({4, FailBody{"local_error", "quote \" and \\ and \n"}}),
            frame_bytes(0x14, 4, R"({"code":"local_error","message":"quote \" and \\ and \n"})"));
  EXPECT_EQ(encode_frame({5, Cancel{"gone"}}), frame_bytes(0x04, 5, "gone"));
  EXPECT_EQ(encode_frame({6, ResponseEnd{}}), frame_bytes(0x13, 6));
}

TEST(TunnelFrames, EveryKindRoundTrips) {
  std::string binary(300, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i);
  TunnelFrame frames[] = {
      {0, OpenHead{"POST", "/v1beta/models/x:generateContent?alt=sse", {{"x", "y"}, {"x", "z"}}, 30000}},
      {1, RequestChunk{binary}},
      {2, RequestEnd{}},
      {3, Cancel{"the client went away"}},
      {0x7FFFFFFF, ResponseHead{503, {{"retry-after", "1"}}}},
      {0x80000000, ResponseChunk{binary}},
      {0xFFFFFFFE, ResponseEnd{}},
      {0xFFFFFFFF, FailBody{"timeout", "the local tool did not answer in time"}},
  };
  std::string reused;
  for (const auto& frame : frames) {
    auto bytes = encode_frame(frame);
    encode_frame(frame, reused);
    EXPECT_EQ(bytes, reused);
    auto back = decode_frame(bytes);
    ASSERT_TRUE(back) << frame_error_text(back.error());
    EXPECT_EQ(*back, frame);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), static_cast<std::uint8_t>(frame.kind()));
  }
}

TEST(TunnelFrames, LargestResponseChunkRoundTrips) {
  std::string chunk(max_response_chunk, 'x');
  auto bytes = encode_frame({11, ResponseChunk{chunk}});
  EXPECT_EQ(bytes.size(), max_response_chunk + frame_header_size);
  auto back = decode_frame(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ResponseChunk>(back->payload).bytes, chunk);
}

// --- Text messages --------------------------------------------------------------------

TEST(TunnelMessages, HelloAndStatusAreCompactInOrder) {
  EXPECT_EQ(
      hello_message("ollama", 4, false),
      R"({"type":"hello","protocol":1,"app_version":"1.3.9","platform":"linux-x64","local_kind":"ollama","max_concurrency":4,"paused":false})");
  EXPECT_EQ(status_message(false, 1), R"({"type":"status","paused":false,"max_concurrency":1})");
  EXPECT_EQ(status_message(true, 64), R"({"type":"status","paused":true,"max_concurrency":64})");
}

TEST(TunnelMessages, WelcomeReadsEveryField) {
  auto m = parse_server_message(
      R"({"type":"welcome","source_id":"s1","source_name":"Desk","protocol":"anthropic","max_concurrency":8,"heartbeat_secs":30,"max_request_bytes":1000,"news":[1]})");
  ASSERT_TRUE(std::holds_alternative<Welcome>(m));
  EXPECT_EQ(std::get<Welcome>(m), (Welcome{"s1", "Desk", "anthropic", 8, 30, 1000}));
}

TEST(TunnelMessages, WelcomeDefaults) {
  auto m = parse_server_message(R"({"type":"welcome","source_id":"s1"})");
  ASSERT_TRUE(std::holds_alternative<Welcome>(m));
  const auto& w = std::get<Welcome>(m);
  EXPECT_EQ(w, (Welcome{"s1", "", "", 0, 0, std::nullopt}));
  EXPECT_EQ(concurrency_after_welcome(4, w), 4u);
  EXPECT_EQ(heartbeat_period(w), 20s);
  EXPECT_EQ(request_limit(w), 67'108'864u);
}

TEST(TunnelMessages, WelcomeLimits) {
  Welcome w{"s", "", "", 100, 1, 0};
  EXPECT_EQ(concurrency_after_welcome(4, w), 64u);
  EXPECT_EQ(heartbeat_period(w), 5s);
  EXPECT_EQ(request_limit(w), 67'108'864u);
  w.max_concurrency = 2;
  w.heartbeat_secs = 90;
  w.max_request_bytes = 1'000'000;
  EXPECT_EQ(concurrency_after_welcome(4, w), 2u);
  EXPECT_EQ(heartbeat_period(w), 50s);
  EXPECT_EQ(request_limit(w), 1'000'000u);
  w.heartbeat_secs = 50;
  EXPECT_EQ(heartbeat_period(w), 50s);
  w.heartbeat_secs = UINT64_MAX;
  EXPECT_EQ(heartbeat_period(w), 50s);
  // Never above what one WebSocket message can carry.
  w.max_request_bytes = 200'000'000;
  EXPECT_EQ(request_limit(w), 83'886'080u);
  w.max_request_bytes = std::nullopt;
  EXPECT_EQ(request_limit(w), 67'108'864u);
}

TEST(TunnelMessages, UnreadableWelcomesAreNothing) {
  for (const char* text : {
           R"({"type":"welcome"})",
           R"({"type":"welcome","source_id":null})",
           R"({"type":"welcome","source_id":7})",
           R"({"type":"welcome","source_id":"s","heartbeat_secs":null})",
           R"({"type":"welcome","source_id":"s","heartbeat_secs":-1})",
           R"({"type":"welcome","source_id":"s","heartbeat_secs":2.5})",
           R"({"type":"welcome","source_id":"s","max_concurrency":4294967296})",
           R"({"type":"welcome","source_id":"s","max_concurrency":"4"})",
           R"({"type":"welcome","source_id":"s","source_name":null})",
           R"({"type":"welcome","source_id":"s","protocol":["google"]})",
           R"({"type":"welcome","source_id":"s","max_request_bytes":"1"})",
           R"({"type":"welcome","source_id":"s","source_id":"t"})",
       }) {
    EXPECT_TRUE(std::holds_alternative<Nothing>(parse_server_message(text))) << text;
  }
  auto m = parse_server_message(
      R"({"type":"welcome","source_id":"s","max_request_bytes":null,"max_concurrency":4294967295})");
  ASSERT_TRUE(std::holds_alternative<Welcome>(m));
  EXPECT_EQ(std::get<Welcome>(m).max_concurrency, 4294967295u);
  EXPECT_EQ(concurrency_after_welcome(1, std::get<Welcome>(m)), 64u);
}

TEST(TunnelMessages, ErrorAndNotice) {
  EXPECT_EQ(std::get<ServerError>(parse_server_message(R"({"type":"error","code":"replaced","message":"x"})")),
            (ServerError{"replaced", "x"}));
  EXPECT_EQ(std::get<Notice>(parse_server_message(R"({"type":"notice","code":"shutdown","message":"bye"})")),
            (Notice{"shutdown", "bye"}));
  EXPECT_EQ(std::get<ServerError>(parse_server_message(R"({"type":"error"})")), (ServerError{"", ""}));
  EXPECT_EQ(std::get<Notice>(parse_server_message(R"({"type":"notice","code":5,"message":null})")), (Notice{"", ""}));
  // A repeated member does not keep an error from ending the connection.
  EXPECT_EQ(std::get<ServerError>(parse_server_message(R"({"type":"error","code":"a","code":"b"})")),
            (ServerError{"b", ""}));
}

// A message nested deeper than the JSON reader goes is no JSON to the program, whatever
// its type; a repeated member deep inside is still a repeated member.
TEST(TunnelMessages, NestingBeyondTheReadersLimitIsNothing) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (const char* type : {"welcome", "error", "notice"}) {
    std::string head = std::string(R"({"type":")") + type + R"(","source_id":"s","code":"replaced","extra":)";
    std::string deep = head + nested(200) + "}";
    EXPECT_TRUE(std::holds_alternative<Nothing>(parse_server_message(deep))) << type;
    std::string deep_and_repeated = head + nested(200) + R"(,"extra":1})";
    EXPECT_TRUE(std::holds_alternative<Nothing>(parse_server_message(deep_and_repeated))) << type;
    // Within the limit the unknown member is ignored.
    std::string shallow = head + nested(100) + "}";
    EXPECT_FALSE(std::holds_alternative<Nothing>(parse_server_message(shallow))) << type;
  }
  std::string repeated_inside = R"({"type":"welcome","source_id":"s","extra":{"a":1,"a":2}})";
  EXPECT_TRUE(std::holds_alternative<Nothing>(parse_server_message(repeated_inside)));
  std::string error_repeated_inside = R"({"type":"error","code":"replaced","extra":{"a":1,"a":2}})";
  EXPECT_EQ(std::get<ServerError>(parse_server_message(error_repeated_inside)), (ServerError{"replaced", ""}));
}

TEST(TunnelMessages, OtherTextsAreNothing) {
  for (const char* text : {"", "hello", "[]", "5", R"("welcome")", "{}", R"({"type":5})", R"({"type":null})",
                           R"({"type":"Welcome","source_id":"s"})", R"({"type":"ping"})", R"({"type":"error"} x)",
                           "{\"type\":\"error\",\"code\":\"\xFF\"}"}) {
    EXPECT_TRUE(std::holds_alternative<Nothing>(parse_server_message(text))) << text;
  }
}

// --- How an attempt ends --------------------------------------------------------------

TEST(TunnelEnds, CloseCodes) {
  EXPECT_EQ(end_for_close_code(4001, "rotated"), TunnelEnd::stop("token_rotated", "rotated"));
  EXPECT_EQ(end_for_close_code(4003, "idle"), TunnelEnd::retry("source_inactive", "idle", 60s));
  EXPECT_EQ(end_for_close_code(4009, "elsewhere"), TunnelEnd::stop("replaced", "elsewhere"));
  EXPECT_EQ(end_for_close_code(4002, "ignored"), TunnelEnd::retry("closed", "the server closed the tunnel (4002)"));
  EXPECT_EQ(end_for_close_code(1000, ""), TunnelEnd::retry("closed", "the server closed the tunnel (1000)"));
  EXPECT_EQ(end_for_close_code(1005, ""), TunnelEnd::retry("closed", "the server closed the tunnel (1005)"));

  auto shutdown = end_for_close_code(4010, "restart");
  const auto& retry = std::get<TunnelEnd::Retry>(shutdown.value);
  EXPECT_EQ(retry.code, "shutdown");
  EXPECT_EQ(retry.message, "restart");
  ASSERT_TRUE(retry.delay);
  EXPECT_GE(*retry.delay, 2s);
  EXPECT_LT(*retry.delay, 5s);
  EXPECT_FALSE(retry.long_lived);
}

TEST(TunnelEnds, Reasons) {
  EXPECT_EQ(end_for_reason("replaced", "m"), TunnelEnd::stop("replaced", "m"));
  EXPECT_EQ(end_for_reason("suspended", "m"), TunnelEnd::stop("suspended", "m"));
  EXPECT_EQ(end_for_reason("token_rotated", "m"), TunnelEnd::stop("token_rotated", "m"));
  EXPECT_EQ(end_for_reason("source_inactive", "m"), TunnelEnd::retry("source_inactive", "m", 60s));
  EXPECT_EQ(end_for_reason("tunnel_disabled", "m"), TunnelEnd::retry("tunnel_disabled", "m", 300s));
  EXPECT_EQ(end_for_reason("", ""), TunnelEnd::retry("", "", 60s));
  EXPECT_EQ(end_for_reason("whatever", "m"), TunnelEnd::retry("whatever", "m", 60s));
  // Exact comparison: case matters.
  EXPECT_EQ(end_for_reason("Replaced", "m"), TunnelEnd::retry("Replaced", "m", 60s));
  EXPECT_EQ(end_for_reason("SHUTDOWN", "m"), TunnelEnd::retry("SHUTDOWN", "m", 60s));

  auto shutdown = end_for_reason("shutdown", "later");
  const auto& retry = std::get<TunnelEnd::Retry>(shutdown.value);
  EXPECT_EQ(retry.code, "shutdown");
  EXPECT_EQ(retry.message, "later");
  ASSERT_TRUE(retry.delay);
  EXPECT_GE(*retry.delay, 2s);
  EXPECT_LT(*retry.delay, 5s);
}

TEST(TunnelEnds, ShutdownDelayIsTwoToFiveSeconds) {
  EXPECT_EQ(shutdown_delay(0.0), 2s);
  EXPECT_EQ(shutdown_delay(0.5), 3500ms);
  EXPECT_LT(shutdown_delay(0.9999999), 5s);
  Duration low = 5s, high = 0s;
  for (int i = 0; i < 2000; ++i) {
    auto d = shutdown_delay();
    ASSERT_GE(d, 2s);
    ASSERT_LT(d, 5s);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  // Fractions of a second occur, and the range is used, not one value.
  EXPECT_LT(low, 2500ms);
  EXPECT_GT(high, 4500ms);
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
