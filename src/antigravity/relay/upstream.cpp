#include "antigravity/relay/upstream.hpp"

#include <openssl/ssl.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "antigravity/relay/await.hpp"
#include "platform/url.hpp"

namespace tolvara::antigravity {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr std::size_t kChunk = 64u << 10;
constexpr std::uint32_t kHeadLimit = 64u << 10;

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;

beast::tcp_stream& lowest(PlainStream& s) { return s; }
beast::tcp_stream& lowest(SecureStream& s) { return s.next_layer(); }

// One request's connection and the answer being read from it.
template <class Stream>
class Exchange final : public BodySource {
 public:
  explicit Exchange(Stream s) : stream(std::move(s)) {
    parser.body_limit(boost::none);
    parser.header_limit(kHeadLimit);
  }

  Task<BodyPiece> next() override {
    if (failed) co_return BodyPiece::failed();
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = chunk.size() - parser.get().body().size;
      if (got > 0) co_return BodyPiece::data(std::string(chunk.data(), got));
      if (ec) {
        failed = true;
        lowest(stream).close();
        co_return BodyPiece::failed();
      }
    }
    co_return BodyPiece::end();
  }

  Stream stream;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::array<char, kChunk> chunk{};
  bool failed = false;
};

class WholeBody final : public BodySource {
 public:
  explicit WholeBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Task<BodyPiece> next() override {
    if (sent_) co_return BodyPiece::end();
    sent_ = true;
    if (bytes_.empty()) co_return BodyPiece::end();
    co_return BodyPiece::data(std::move(bytes_));
  }

 private:
  std::string bytes_;
  bool sent_ = false;
};

std::string target_of(const url::Url& u) {
  std::string out = u.path.empty() ? "/" : u.path;
  if (u.query) out += "?" + *u.query;
  return out;
}

std::string host_header_of(const url::Url& u) {
  std::string out = u.host ? u.host->serialize() : "";
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}

bool method_has_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// The request's head: its method, target, Host and the given headers.
template <class Body>
void fill_head(bhttp::request<Body>& req, const UpstreamRequest& request, const url::Url& u,
               const std::optional<std::string>& user_agent) {
  req.version(11);
  req.method_string(request.method);
  req.target(target_of(u));
  req.set(bhttp::field::host, host_header_of(u));
  if (user_agent) req.set(bhttp::field::user_agent, *user_agent);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
}

struct Sent {
  int status = 0;
  std::vector<http::Header> headers;
  std::unique_ptr<BodySource> body;
};

// Sends the request on the exchange's connection and reads the answer's head; the answer
// then takes the exchange over. (Everything arrives by reference: g++ 12 destroys objects
// made inside a co_await expression twice.)
template <class Stream>
Task<std::expected<Sent, std::string>> exchange_on(std::unique_ptr<Exchange<Stream>>& ex, UpstreamRequest& request,
                                                   const url::Url& u, const std::optional<std::string>& user_agent) {
  auto& s = ex->stream;
  if (auto* bytes = std::get_if<std::string>(&request.body)) {
    bhttp::request<bhttp::string_body> req;
    fill_head(req, request, u, user_agent);
    if (!bytes->empty() || method_has_body(request.method)) {
      req.body() = *bytes;
      req.prepare_payload();
    }
    auto [ec, n] = co_await bhttp::async_write(s, req, kTuple);
    if (ec) co_return std::unexpected("sending failed: " + ec.message());
  } else {
    BodyReader& reader = *std::get<std::unique_ptr<BodyReader>>(request.body);
    BodyPiece piece = co_await reader.read();
    if (piece.kind == BodyPiece::Kind::failed) co_return std::unexpected(std::string("the request body broke off"));
    if (piece.kind == BodyPiece::Kind::end) {
      bhttp::request<bhttp::empty_body> req;
      fill_head(req, request, u, user_agent);
      if (method_has_body(request.method)) req.content_length(0);
      auto [ec, n] = co_await bhttp::async_write(s, req, kTuple);
      if (ec) co_return std::unexpected("sending failed: " + ec.message());
    } else {
      bhttp::request<bhttp::buffer_body> req;
      fill_head(req, request, u, user_agent);
      req.chunked(true);
      req.body().data = nullptr;
      req.body().more = true;
      bhttp::request_serializer<bhttp::buffer_body> sr(req);
      auto [hec, hn] = co_await bhttp::async_write_header(s, sr, kTuple);
      if (hec) co_return std::unexpected("sending failed: " + hec.message());
      while (true) {
        bool last = piece.kind != BodyPiece::Kind::data;
        if (piece.kind == BodyPiece::Kind::failed) {
          lowest(s).close();
          co_return std::unexpected(std::string("the request body broke off"));
        }
        req.body().data = last ? nullptr : piece.bytes.data();
        req.body().size = last ? 0 : piece.bytes.size();
        req.body().more = !last;
        auto [ec, n] = co_await bhttp::async_write(s, sr, kTuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return std::unexpected("sending failed: " + ec.message());
        if (last) break;
        piece = co_await reader.read();
      }
    }
  }
  if (request.method == "HEAD") ex->parser.skip(true);
  auto [ec, n] = co_await bhttp::async_read_header(s, ex->buffer, ex->parser, kTuple);
  if (ec) co_return std::unexpected("no answer: " + ec.message());
  Sent out;
  const auto& head = ex->parser.get();
  out.status = static_cast<int>(head.result_int());
  for (const auto& field : head) {
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  out.body = std::move(ex);
  co_return out;
}

Task<std::expected<Addresses, std::string>> system_lookup(const std::string& host) {
  boost::system::error_code literal;
  auto address = asio::ip::make_address(host, literal);
  if (!literal) co_return Addresses{tcp::endpoint(address, 0)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, "0", kTuple);
  if (ec) co_return std::unexpected(ec.message());
  Addresses out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

std::optional<std::string> header_value(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (same_header_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Where a redirect's Location points, read against the address it came from.
std::optional<url::Url> redirect_target(const url::Url& from, std::string_view location) {
  if (auto absolute = url::parse(location)) return absolute;
  if (location.starts_with("/") && !location.starts_with("//")) {
    url::Url base = from;
    base.path.clear();
    base.query.reset();
    base.fragment.reset();
    return url::parse(base.serialize() + std::string(location));
  }
  return std::nullopt;
}

}  // namespace

struct UpstreamClient::Tls {
  asio::ssl::context context{asio::ssl::context::tls_client};
};

UpstreamClient::UpstreamClient(UpstreamOptions options) : opt_(std::move(options)), tls_(std::make_shared<Tls>()) {
  auto& ctx = tls_->context;
  ::SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (opt_.ca_file) {
    ctx.load_verify_file(opt_.ca_file->string(), ec);
  } else {
    ctx.set_default_verify_paths(ec);
  }
  ctx.set_verify_mode(asio::ssl::verify_peer);
}

UpstreamClient::~UpstreamClient() = default;

Task<UpstreamResult> UpstreamClient::send(UpstreamRequest& request) const {
  auto parsed = url::parse(request.url);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || !parsed->host) {
    co_return std::unexpected(std::string("not an http(s) address"));
  }
  url::Url u = std::move(*parsed);
  auto executor = co_await asio::this_coro::executor;
  for (int redirects = 0;; ++redirects) {
    bool secure = u.scheme == "https";
    std::string host = u.host->kind == url::HostKind::ipv6 ? u.host->text : u.host->serialize();
    std::expected<Addresses, std::string> addresses;
    if (opt_.lookup) {
      addresses = co_await opt_.lookup(host);
    } else {
      addresses = co_await system_lookup(host);
    }
    if (!addresses) co_return std::unexpected("name resolution: " + addresses.error());
    if (addresses->empty()) co_return std::unexpected("name resolution: no address for " + host);
    std::uint16_t port = opt_.port.value_or(u.port.value_or(secure ? 443 : 80));
    for (auto& a : *addresses) a.port(port);

    beast::tcp_stream tcp(executor);
    tcp.expires_after(opt_.connect_timeout);
    auto [cec, at] = co_await tcp.async_connect(*addresses, kTuple);
    if (cec) co_return std::unexpected("cannot connect: " + cec.message());
    tcp.socket().set_option(tcp::no_delay(true), cec);

    std::expected<Sent, std::string> sent;
    if (secure) {
      SecureStream tls(std::move(tcp), tls_->context);
      if (u.host->kind == url::HostKind::domain) ::SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
      tls.set_verify_callback(asio::ssl::host_name_verification(host));
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) co_return std::unexpected("TLS: " + hec.message());
      tls.next_layer().expires_never();
      auto ex = std::make_unique<Exchange<SecureStream>>(std::move(tls));
      sent = co_await exchange_on(ex, request, u, opt_.user_agent);
    } else {
      tcp.expires_never();
      auto ex = std::make_unique<Exchange<PlainStream>>(std::move(tcp));
      sent = co_await exchange_on(ex, request, u, opt_.user_agent);
    }
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    int status = sent->status;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = redirect ? header_value(sent->headers, "location") : std::nullopt;
    std::optional<url::Url> next = location ? redirect_target(u, *location) : std::nullopt;
    bool can_follow = next && redirects < opt_.max_redirects && (next->scheme == "https" || next->scheme == "http") &&
                      next->host && !(secure && next->scheme == "http") &&
                      std::holds_alternative<std::string>(request.body);
    if (!can_follow) co_return UpstreamResponse{status, std::move(sent->headers), std::move(sent->body)};

    if (!url::same_origin(u, *next)) {
      std::erase_if(request.headers, [](const http::Header& h) { return same_header_name(h.name, "authorization"); });
    }
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body = std::string();
      std::erase_if(request.headers, [](const http::Header& h) {
        return same_header_name(h.name, "content-type") || same_header_name(h.name, "content-length");
      });
    }
    next->fragment.reset();
    u = std::move(*next);
  }
}

Task<std::optional<std::string>> collect_request_body(BodyReader& reader, std::size_t limit) {
  std::string out;
  while (true) {
    BodyPiece piece = co_await reader.read();
    if (piece.kind == BodyPiece::Kind::end) co_return out;
    if (piece.kind == BodyPiece::Kind::failed) co_return std::nullopt;
    if (piece.bytes.size() > limit - out.size()) co_return std::nullopt;
    out += piece.bytes;
  }
}

Task<std::optional<std::string>> collect_answer_body(BodySource& source, std::size_t limit) {
  std::string out;
  while (true) {
    BodyPiece piece = co_await source.next();
    if (piece.kind == BodyPiece::Kind::end) co_return out;
    if (piece.kind == BodyPiece::Kind::failed) co_return std::nullopt;
    if (piece.bytes.size() > limit - out.size()) co_return std::nullopt;
    out += piece.bytes;
  }
}

std::unique_ptr<BodySource> body_of(std::string bytes) { return std::make_unique<WholeBody>(std::move(bytes)); }

}  // namespace tolvara::antigravity
