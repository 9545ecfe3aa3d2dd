// The stdio MCP bridge ("--mcp"): JSON-RPC messages, one per line on standard input, are
// posted to the service's MCP endpoint, and every answer is written to standard output as
// one JSON line. Nothing else ever reaches standard output in this mode.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace tolvara::tools {

// The start mode: reads TOLVARA_API_KEY and TOLVARA_MCP_URL and runs the bridge until its
// input ends. 0 when the input ended, 1 when it could not start, 2 without a key.
int mcp_mode();

// The bridge on a single-threaded runner; waits at most `drain` for the forwards still
// running once the input has ended.
int run_mcp_bridge(const std::string& api_key, const std::string& endpoint,
                   std::chrono::milliseconds drain = std::chrono::seconds(30));

json::Json jsonrpc_error(const std::optional<json::Json>& id, int code, std::string_view message);
std::optional<json::Json> message_id(const json::Json& message);
std::string mcp_http_error_text(int status, std::string_view body);
// The JSON values carried by the "data:" lines of the events in the text. Its lines end in
// CR LF, LF or CR.
std::vector<json::Json> parse_sse_events(std::string_view text);

// The largest answer the bridge takes from the service, whole or as one event of a stream,
// and the longest message line it takes from its client.
inline constexpr std::size_t kMaxBridgeAnswer = 32u << 20;
inline constexpr std::size_t kMaxBridgeLine = 16u << 20;

// An event stream's bytes cut into events as they arrive: an event ends at a blank line,
// whichever of CR LF, LF or CR ends the stream's lines. Each byte is looked at once.
class EventSplitter {
 public:
  explicit EventSplitter(std::size_t max_event = kMaxBridgeAnswer) : max_event_(max_event) {}
  // Hands the text of each event that the bytes complete (its blank line included) to
  // `event`, in order. False once an event, complete or still open, is longer than the
  // bound; nothing more should be fed then.
  bool feed(std::string_view bytes, const std::function<void(std::string_view)>& event);
  // What is left after the last complete event.
  std::string take_rest();

 private:
  std::size_t max_event_;
  std::string buffer_;
  std::size_t scanned_ = 0;     // bytes of buffer_ already looked at
  std::size_t line_start_ = 0;  // where the line being read begins
  bool after_cr_ = false;       // the last byte looked at was a CR: a LF right after it belongs to it
};

// The client's messages, one a line, cut out of standard input as it arrives. A line longer
// than the bound is not kept: it is reported once and the rest of it is skipped.
class BridgeLines {
 public:
  struct Line {
    enum class Kind { text, too_long, not_text } kind = Kind::text;
    std::string text;  // a text line without its line feed
  };

  explicit BridgeLines(std::size_t max_line = kMaxBridgeLine) : max_line_(max_line) {}
  void feed(std::string_view bytes);
  // The input has ended: a last line without a line feed is complete.
  void end();
  // The next complete line, or nothing until more is fed.
  std::optional<Line> next();

 private:
  void complete();

  std::size_t max_line_;
  std::string pending_;  // the line being read (never longer than the bound)
  bool skipping_ = false;
  std::deque<Line> ready_;
};

}  // namespace tolvara::tools
