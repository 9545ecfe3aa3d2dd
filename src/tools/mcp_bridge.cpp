#include "tools/mcp_bridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "tools/mcp.hpp"

namespace tolvara::tools {

using json::Json;

namespace {

constexpr int kParseError = -32700;
constexpr int kServiceError = -32000;
constexpr int kInvalidRequest = -32600;
constexpr std::string_view kTooLargeAnswer = "TOLVARA MCP sent an answer larger than 32 MiB; it was dropped.";
constexpr std::string_view kTooLongLine = "Invalid Request: a message is longer than 16 MiB";

struct BridgeState {
  std::string api_key;
  std::string endpoint;
  std::unique_ptr<http::Client> client;

  std::mutex session_mu;  // session id and protocol version
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;

  std::mutex output_mu;  // one answer line at a time

  std::optional<std::string> session() {
    std::lock_guard lock(session_mu);
    return session_id;
  }
};

// A header value made only of tabs and visible ASCII.
bool visible(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<std::string> header_in(const std::vector<http::Header>& headers, std::string_view name) {
  http::Response r;
  r.headers = headers;
  if (auto v = r.header(name)) return std::string(*v);
  return std::nullopt;
}

void keep_session_id(BridgeState& bridge, const std::vector<http::Header>& headers) {
  auto id = header_in(headers, "mcp-session-id");
  if (!id || !visible(*id)) return;
  std::lock_guard lock(bridge.session_mu);
  bridge.session_id = std::move(*id);
}

bool is_event_stream(const std::vector<http::Header>& headers) {
  auto type = header_in(headers, "content-type");
  return type && visible(*type) && type->size() >= 17 && type->starts_with("text/event-stream");
}

void write_bridge_answer(BridgeState& bridge, const Json& value) {
  std::string line;
  try {
    line = json::compact(value) + "\n";
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(bridge.output_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The body of one answer as it arrives: collected whole, or, for a successful event stream,
// cut into events that are written as soon as they are complete. Either way no more than
// kMaxBridgeAnswer bytes are held; past that the transfer stops.
struct Incoming {
  BridgeState* bridge = nullptr;
  bool streaming = false;
  bool too_large = false;
  std::string buffer;
  EventSplitter events;

  void head(int status, const std::vector<http::Header>& headers) {
    keep_session_id(*bridge, headers);
    streaming = status >= 200 && status < 300 && is_event_stream(headers);
  }
  bool piece(std::string_view bytes) {
    if (streaming) {
      too_large = !events.feed(bytes, [this](std::string_view event) { write_events(event); });
    } else {
      too_large = buffer.size() + bytes.size() > kMaxBridgeAnswer;
      if (!too_large) buffer.append(bytes);
    }
    return !too_large;
  }
  void finish_stream() {
    if (!too_large) write_events(events.take_rest());
  }
  // No line break sits inside a multi-byte character, so an event holds whole characters.
  void write_events(std::string_view event) {
    for (const auto& value : parse_sse_events(text::utf8_lossy(event))) write_bridge_answer(*bridge, value);
  }
};

bool is_initialize(const Json& message) {
  return message.is_object() && json::text_member(message, "method") == std::optional<std::string>("initialize");
}

Task<void> forward_mcp_message(std::shared_ptr<BridgeState> bridge, Json message) {
  const auto id = message_id(message);
  const bool initialize = is_initialize(message);

  http::Request request{.method = "POST", .url = bridge->endpoint};
  request.headers.push_back({"Authorization", "Bearer " + bridge->api_key});
  request.headers.push_back({"Accept", "application/json, text/event-stream"});
  request.headers.push_back({"Content-Type", "application/json"});
  std::optional<std::string> sent_session;
  {
    std::lock_guard lock(bridge->session_mu);
    // A new session starts without the old one's id: an expired id would only be refused.
    if (!initialize) sent_session = bridge->session_id;
    if (sent_session) request.headers.push_back({"Mcp-Session-Id", *sent_session});
    if (bridge->protocol_version) request.headers.push_back({"MCP-Protocol-Version", *bridge->protocol_version});
  }
  request.body = json::compact(message);

  auto incoming = std::make_shared<Incoming>();
  incoming->bridge = bridge.get();
  request.on_head = [incoming](int status, const std::vector<http::Header>& headers) {
    incoming->head(status, headers);
  };
  request.on_body = [incoming](std::string_view piece) { return incoming->piece(piece); };

  auto answer = co_await bridge->client->send(std::move(request));
  if (!answer) {
    if (id)
      write_bridge_answer(*bridge,
                          jsonrpc_error(id, kServiceError, "TOLVARA MCP is unreachable: " + answer.error().message));
    co_return;
  }
  const int status = answer->status;
  keep_session_id(*bridge, answer->headers);
  if (status == 404 && sent_session && !header_in(answer->headers, "mcp-session-id")) {
    // The service no longer knows the session: the client's next "initialize" starts a new one.
    std::lock_guard lock(bridge->session_mu);
    if (bridge->session_id == sent_session) bridge->session_id.reset();
  }
  if (status == 202 || status == 204) co_return;
  if (incoming->too_large) {
    if (id) write_bridge_answer(*bridge, jsonrpc_error(id, kServiceError, kTooLargeAnswer));
    co_return;
  }
  const bool ok = status >= 200 && status < 300;
  if (ok && is_event_stream(answer->headers)) {
    if (!incoming->streaming) incoming->streaming = true;  // an empty stream: nothing came through on_head
    incoming->finish_stream();
    co_return;
  }
  const std::string& body = incoming->buffer;
  auto parsed = json::parse(body);
  if (!ok) {
    if (parsed && parsed->is_object() && parsed->contains("jsonrpc")) {
      write_bridge_answer(*bridge, *parsed);
    } else if (id) {
      write_bridge_answer(*bridge, jsonrpc_error(id, kServiceError, mcp_http_error_text(status, body)));
    }
    co_return;
  }
  if (!parsed) {
    if (id)
      write_bridge_answer(*bridge, jsonrpc_error(id, kServiceError, "TOLVARA MCP sent an answer that is not JSON."));
    co_return;
  }
  if (initialize) {
    const Json* version = parsed->is_object() ? json::find_member(*parsed, "result") : nullptr;
    version = version ? json::find_member(*version, "protocolVersion") : nullptr;
    if (version && version->is_string()) {
      std::lock_guard lock(bridge->session_mu);
      bridge->protocol_version = version->get<std::string>();
    }
  }
  write_bridge_answer(*bridge, *parsed);
}

// Standard input, one line at a time; nothing at its end, on a read failure or on a line
// that is not UTF-8.
class StdinLines {
 public:
  std::optional<BridgeLines::Line> next() {
    for (;;) {
      if (auto line = lines_.next()) {
        if (line->kind == BridgeLines::Line::Kind::not_text) return std::nullopt;
        return line;
      }
      if (ended_) return std::nullopt;
      char buf[65536];
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got > 0) {
        lines_.feed(std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        ended_ = true;
        lines_.end();
      }
    }
  }

 private:
  BridgeLines lines_;
  bool ended_ = false;
};

struct Forwards {
  std::size_t running = 0;
  bool input_ended = false;
  std::unique_ptr<asio::steady_timer> drained;
};

Task<void> counted_forward(std::shared_ptr<BridgeState> bridge, std::shared_ptr<Forwards> forwards, Json message) {
  co_await forward_mcp_message(bridge, std::move(message));
  if (--forwards->running == 0 && forwards->input_ended) forwards->drained->cancel();
}

Task<bool> bridge_loop(std::shared_ptr<BridgeState> bridge, std::chrono::milliseconds drain) {
  auto executor = co_await asio::this_coro::executor;
  auto forwards = std::make_shared<Forwards>();
  forwards->drained = std::make_unique<asio::steady_timer>(executor);
  StdinLines reader;
  for (;;) {
    auto line = co_await runtime::on_blocking([&reader] { return reader.next(); });
    if (!line) break;
    if (line->kind == BridgeLines::Line::Kind::too_long) {
      write_bridge_answer(*bridge, jsonrpc_error(Json(nullptr), kInvalidRequest, kTooLongLine));
      continue;
    }
    auto trimmed = text::trim_white_space(line->text);
    if (trimmed.empty()) continue;
    auto message = json::parse(trimmed);
    if (!message) {
      write_bridge_answer(*bridge, jsonrpc_error(Json(nullptr), kParseError, "Parse error: not a JSON-RPC message"));
      continue;
    }
    if (is_initialize(*message)) {
      co_await forward_mcp_message(bridge, std::move(*message));
    } else {
      ++forwards->running;
      runtime::spawn_detached(executor, counted_forward(bridge, forwards, std::move(*message)));
    }
  }
  forwards->input_ended = true;
  if (forwards->running == 0) co_return true;
  forwards->drained->expires_after(drain);
  boost::system::error_code ec;
  co_await forwards->drained->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return forwards->running == 0;
}

void start_failure(std::string_view text) {
  std::fprintf(stderr, "TOLVARA Connect MCP: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace

Json jsonrpc_error(const std::optional<Json>& id, int code, std::string_view message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id ? *id : Json(nullptr);
  out["error"] = Json::object();
  out["error"]["code"] = code;
  out["error"]["message"] = message;
  return out;
}

std::optional<Json> message_id(const Json& message) {
  if (message.is_object()) {
    if (const Json* id = json::find_member(message, "id")) return *id;
  }
  return std::nullopt;
}

std::string mcp_http_error_text(int status, std::string_view body) {
  std::string message;
  if (auto parsed = json::parse(body)) {
    const Json* error = json::find_member(*parsed, "error");
    const Json* text = error ? json::find_member(*error, "message") : nullptr;
    if (text && text->is_string()) message = text->get<std::string>();
  }
  std::string hint = status == 401 || status == 403 ? " Check the TOLVARA API key in this server's settings." : "";
  std::string out = fmt::format("TOLVARA MCP answered HTTP {}. {}{}", status, message, hint);
  return std::string(text::cut_chars(text::trim_white_space(out), 400));
}

std::vector<Json> parse_sse_events(std::string_view stream) {
  std::vector<Json> values;
  std::string data;
  bool has_data = false;
  auto end_event = [&] {
    if (has_data) {
      if (auto value = json::parse(data)) values.push_back(std::move(*value));
    }
    data.clear();
    has_data = false;
  };
  std::size_t start = 0;
  for (;;) {
    auto at = stream.find_first_of("\r\n", start);
    std::string_view line = stream.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (line.empty()) {
      end_event();
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (has_data) data += '\n';
      data.append(line);
      has_data = true;
    }
    if (at == std::string_view::npos) break;
    start = at + (stream.substr(at, 2) == "\r\n" ? 2 : 1);
  }
  end_event();  // the empty line taken at the end of the text
  return values;
}

bool EventSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& event) {
  buffer_.append(bytes);
  std::size_t taken = 0;  // bytes of buffer_ handed out as events
  for (std::size_t i = scanned_; i < buffer_.size(); ++i) {
    const char c = buffer_[i];
    if (after_cr_ && c == '\n') {
      after_cr_ = false;
      line_start_ = i + 1;
      if (taken == i) taken = i + 1;  // the LF of the blank line that ended the last event
      continue;
    }
    after_cr_ = c == '\r';
    if (c != '\n' && c != '\r') continue;
    const bool blank = i == line_start_;
    line_start_ = i + 1;
    if (!blank) continue;
    std::size_t end = i + 1;
    if (after_cr_ && end < buffer_.size() && buffer_[end] == '\n') {
      after_cr_ = false;
      line_start_ = ++end;
      i = end - 1;
    }
    if (end - taken > max_event_) return false;
    event(std::string_view(buffer_).substr(taken, end - taken));
    taken = end;
  }
  buffer_.erase(0, taken);
  scanned_ = buffer_.size();
  line_start_ -= std::min(line_start_, taken);
  return buffer_.size() <= max_event_;
}

std::string EventSplitter::take_rest() {
  scanned_ = line_start_ = 0;
  after_cr_ = false;
  return std::exchange(buffer_, std::string());
}

void BridgeLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto at = bytes.find('\n');
    const std::string_view part = bytes.substr(0, at);
    if (!skipping_) {
      if (pending_.size() + part.size() > max_line_) {
        ready_.push_back(Line{Line::Kind::too_long, {}});
        pending_.clear();
        skipping_ = true;
      } else {
        pending_.append(part);
      }
    }
    if (at == std::string_view::npos) return;
    if (skipping_) {
      skipping_ = false;
    } else {
      complete();
    }
    bytes.remove_prefix(at + 1);
  }
}

void BridgeLines::end() {
  if (!skipping_ && !pending_.empty()) complete();
  skipping_ = false;
}

void BridgeLines::complete() {
  Line line;
  line.text = std::exchange(pending_, std::string());
  if (!text::valid_utf8(line.text)) line.kind = Line::Kind::not_text;
  ready_.push_back(std::move(line));
}

std::optional<BridgeLines::Line> BridgeLines::next() {
  if (ready_.empty()) return std::nullopt;
  Line line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

int run_mcp_bridge(const std::string& api_key, const std::string& endpoint, std::chrono::milliseconds drain) {
  auto bridge = std::make_shared<BridgeState>();
  bridge->api_key = api_key;
  bridge->endpoint = endpoint;
  try {
    http::ClientOptions options;
    options.user_agent = http::user_agent() + " mcp-bridge";
    options.connect_timeout = std::chrono::seconds(15);
    options.timeout = std::chrono::milliseconds(0);  // an event stream may stay open
    bridge->client = std::make_unique<http::Client>(std::move(options));
  } catch (const std::exception& e) {
    start_failure(e.what());
    return 1;
  }
  std::unique_ptr<asio::io_context> context;
  try {
    context = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    start_failure(e.what());
    return 1;
  }
  bool drained = false;
  asio::co_spawn(*context, bridge_loop(bridge, drain), [&drained](std::exception_ptr e, bool all) {
    if (e) panic_hook(describe_exception(e));
    drained = all;
  });
  context->run();
  if (!drained) {
    // Forwards still running are abandoned: their transfers may still call back, so the
    // process ends here rather than tearing its runner down under them.
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::lock_guard lock(runtime::completion_mutex());
  context.reset();
  return 0;
}

int mcp_mode() {
  // A client that closes its end of our standard output only makes the writes fail: the
  // bridge still ends as its input ends, with status 0.
  std::signal(SIGPIPE, SIG_IGN);
  const char* raw_key = std::getenv("TOLVARA_API_KEY");
  std::string_view key = raw_key && text::valid_utf8(raw_key) ? text::trim_white_space(raw_key) : std::string_view();
  if (key.empty()) {
    start_failure("set TOLVARA_API_KEY to an TOLVARA API key.");
    return 2;
  }
  std::string endpoint = mcp_url();
  if (const char* url = std::getenv("TOLVARA_MCP_URL"); url && text::valid_utf8(url)) {
    std::string_view u(url);
    if (u.starts_with("https://") || u.starts_with("http://")) endpoint = u;
  }
  return run_mcp_bridge(std::string(key), endpoint);
}

}  // namespace tolvara::tools
