#include "antigravity/relay/http1.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "antigravity/relay/await.hpp"

namespace tolvara::antigravity {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t kHeadLimit = 64u << 10;
constexpr std::size_t kChunk = 64u << 10;
// What is read and dropped of a request body that the handler left unread, before the
// connection is closed instead.
constexpr std::uint64_t kMaxDrain = 1u << 20;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The request being served: its parser and the connection's read buffer.
struct Exchange {
  TlsStream& stream;
  beast::flat_buffer& buffer;
  Parser parser;
  bool expect_continue = false;
  bool continue_sent = false;
  bool failed = false;
  std::array<char, kChunk> chunk;

  Exchange(TlsStream& s, beast::flat_buffer& b) : stream(s), buffer(b) {}

  // Reads some of the body; empty with `done` at its end.
  Task<BodyPiece> read_body() {
    if (failed) co_return BodyPiece::failed();
    if (expect_continue && !continue_sent && !parser.is_done()) {
      continue_sent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
      if (ec) {
        failed = true;
        co_return BodyPiece::failed();
      }
    }
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed = true;
        co_return BodyPiece::failed();
      }
      std::size_t got = chunk.size() - parser.get().body().size;
      if (got > 0) co_return BodyPiece::data(std::string(chunk.data(), got));
    }
    co_return BodyPiece::end();
  }
};

class Http1Body : public BodyReader {
 public:
  explicit Http1Body(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  Task<BodyPiece> read() override { return exchange_->read_body(); }

 private:
  std::shared_ptr<Exchange> exchange_;
};

using Response = bhttp::response<bhttp::buffer_body>;
using Serializer = bhttp::response_serializer<bhttp::buffer_body>;

// Writes one piece of the body (none with `more` false: the end).
Task<bool> put(TlsStream& stream, Response& res, Serializer& sr, const char* data, std::size_t size, bool more) {
  auto& body = res.body();
  body.data = const_cast<char*>(data);
  body.size = size;
  body.more = more;
  auto [ec, n] = co_await bhttp::async_write(stream, sr, kTuple);
  if (ec == bhttp::error::need_buffer) ec = {};
  co_return !ec;
}

// Writes the answer. False when the connection cannot go on afterwards.
Task<bool> write_answer(TlsStream& stream, RelayResponse& answer, bool head_request, bool keep_alive,
                        unsigned version) {
  Response res;
  res.version(11);
  res.result(static_cast<unsigned>(answer.status));
  std::optional<std::uint64_t> declared = content_length_of(answer.headers);
  for (const auto& h : answer.headers) {
    if (connection_header(h.name)) continue;
    if (same_header_name(h.name, "content-length") && !declared) continue;  // unreadable: frame it ourselves
    res.insert(h.name, h.value);
  }
  if (!has_header(answer.headers, "date")) res.set(bhttp::field::date, http_date());

  bool bodiless = head_request || answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
  if (!bodiless && !declared) {
    if (!answer.stream) {
      res.content_length(answer.body.size());
      declared = answer.body.size();
    } else if (version >= 11) {
      res.chunked(true);
    } else {
      keep_alive = false;  // an HTTP/1.0 client: the body ends where the connection does
    }
  }
  res.keep_alive(keep_alive);
  res.body().data = nullptr;
  res.body().more = !bodiless;

  Serializer sr{res};
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
  if (ec) co_return false;
  if (bodiless) co_return keep_alive;

  std::uint64_t sent = 0;
  if (!answer.stream) {
    if (!co_await put(stream, res, sr, answer.body.data(), answer.body.size(), false)) co_return false;
    sent = answer.body.size();
  } else {
    for (;;) {
      BodyPiece piece = co_await answer.stream->next();
      if (piece.kind == BodyPiece::Kind::failed) co_return false;  // no last chunk: the client sees the break
      if (piece.kind == BodyPiece::Kind::end) break;
      if (piece.bytes.empty()) continue;
      if (declared && sent + piece.bytes.size() > *declared) co_return false;
      if (!co_await put(stream, res, sr, piece.bytes.data(), piece.bytes.size(), true)) co_return false;
      sent += piece.bytes.size();
    }
    if (!co_await put(stream, res, sr, nullptr, 0, false)) co_return false;
  }
  if (declared && sent != *declared) co_return false;
  co_return keep_alive;
}

// Reads and drops what is left of the request body, so the next request can be read.
Task<bool> drain(Exchange& exchange) {
  std::uint64_t dropped = 0;
  for (;;) {
    BodyPiece piece = co_await exchange.read_body();
    if (piece.kind == BodyPiece::Kind::end) co_return true;
    if (piece.kind == BodyPiece::Kind::failed) co_return false;
    dropped += piece.bytes.size();
    if (dropped > kMaxDrain) co_return false;
  }
}

}  // namespace

Task<void> serve_http1(TlsStream& stream, std::string already_read, const RequestHandler& handler) {
  beast::flat_buffer buffer;
  buffer.reserve(kChunk);  // reads take what has arrived, up to this much, not 512 bytes
  {
    auto space = buffer.prepare(already_read.size());
    asio::buffer_copy(space, asio::buffer(already_read));
    buffer.commit(already_read.size());
  }
  for (;;) {
    auto exchange = std::make_shared<Exchange>(stream, buffer);
    exchange->parser.header_limit(kHeadLimit);
    exchange->parser.body_limit(boost::none);  // the roads keep their own limits
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, exchange->parser, kTuple);
    if (ec) co_return;

    const auto& head = exchange->parser.get();
    RelayRequest request;
    request.method = std::string(head.method_string());
    request.uri = std::string(head.target());
    for (const auto& field : head)
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    auto expect = head.find(bhttp::field::expect);
    exchange->expect_continue = expect != head.end() && same_header_name(expect->value(), "100-continue");
    bool keep_alive = head.keep_alive();
    bool head_request = head.method() == bhttp::verb::head;
    unsigned version = head.version();
    request.body = std::make_unique<Http1Body>(exchange);

    RelayResponse answer = co_await handler(std::move(request));
    if (!co_await write_answer(stream, answer, head_request, keep_alive, version)) co_return;
    answer = RelayResponse{};
    if (!exchange->parser.is_done()) {
      // A client that waits for "100 Continue" never sent its body.
      if (exchange->expect_continue && !exchange->continue_sent) co_return;
      if (!co_await drain(*exchange)) co_return;
    }
  }
}

}  // namespace tolvara::antigravity
