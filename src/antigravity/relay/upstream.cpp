#include "antigravity/relay/upstream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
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

#include "antigravity/relay/await.hpp"
#include "platform/tcp_or_tls.hpp"
#include "platform/url.hpp"

namespace tolvara::antigravity {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr std::size_t kChunk = 64u << 10;
constexpr std::uint32_t kHeadLimit = 64u << 10;
// What of a streamed request body is read before its connection is chosen.
constexpr std::size_t kSettle = 64u << 10;

// An upstream connection: plain for http, TLS for https.
using Stream = net::TcpOrTls;

beast::tcp_stream& lowest(Stream& s) { return s.next_layer(); }

// Whether a connection that waited unused is still open: nothing has arrived on it, neither
// data nor its end (an upstream that closes an idle connection sends its end, and a TLS
// peer its close_notify first).
bool still_open(beast::tcp_stream& s) {
  char c = 0;
  ssize_t r = ::recv(s.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Bounds how long a new connection's sent bytes may go unacknowledged, and probes it while
// it has nothing to send. Failures are ignored: the connection works without them.
void bound_unacknowledged(beast::tcp_stream& s, const UpstreamOptions& o) {
  if (o.unacknowledged_limit <= std::chrono::milliseconds::zero()) return;
  int fd = s.socket().native_handle();
  auto set = [fd](int level, int name, long long value) {
    int v = static_cast<int>(std::min<long long>(value, std::numeric_limits<int>::max()));
    (void)::setsockopt(fd, level, name, &v, sizeof v);
  };
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, o.unacknowledged_limit.count());
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, std::max<long long>(1, o.keepalive_idle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, std::max<long long>(1, o.keepalive_interval.count()));
}

// Methods whose request, applied twice, leaves things as applying it once does.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

}  // namespace

namespace detail {

// Connections whose last answer was read to its end, per origin (its scheme included), newest
// last.
class IdlePool {
 public:
  using Clock = std::chrono::steady_clock;
  explicit IdlePool(std::chrono::milliseconds limit) : limit_(limit) {}

  void put(const std::string& origin, Stream stream) {
    if (limit_ <= std::chrono::milliseconds::zero()) return;
    std::lock_guard lock(mu_);
    auto& list = idle_[origin];
    drop_expired(list);
    if (list.size() >= kPerOrigin) list.pop_front();
    list.push_back(Idle{std::move(stream), Clock::now()});
  }

  // The newest connection to the origin that waited less than the limit and is still open.
  std::optional<Stream> take(const std::string& origin) {
    std::lock_guard lock(mu_);
    auto found = idle_.find(origin);
    if (found == idle_.end()) return std::nullopt;
    auto& list = found->second;
    drop_expired(list);
    while (!list.empty()) {
      Stream s = std::move(list.back().stream);
      list.pop_back();
      if (still_open(lowest(s))) return s;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kPerOrigin = 64;

  struct Idle {
    Stream stream;
    Clock::time_point since;
  };

  void drop_expired(std::deque<Idle>& list) const {
    auto oldest = Clock::now() - limit_;
    while (!list.empty() && list.front().since <= oldest) list.pop_front();
  }

  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_;
};

}  // namespace detail

namespace {

using detail::IdlePool;

// One request's connection and the answer being read from it. Once the answer has been
// read to its end the connection goes back to the pool, when the upstream keeps it open.
class Exchange final : public BodySource {
 public:
  Exchange(Stream s, std::shared_ptr<IdlePool> pool, std::string origin)
      : stream(std::move(s)), pool_(std::move(pool)), origin_(std::move(origin)) {
    buffer.reserve(kChunk);  // reads take what has arrived, up to this much, not 512 bytes
    reset_parser(false);
  }
  ~Exchange() override { give_back(); }

  void reset_parser(bool head) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(kHeadLimit);
    if (head) parser->skip(true);
  }

  // Whether any byte of an answer (an interim one included) has come.
  bool answered() const { return interim || parser->got_some() || buffer.size() > 0; }

  Task<BodyPiece> next() override {
    if (failed) co_return BodyPiece::failed();
    while (!parser->is_done()) {
      parser->get().body().data = chunk.data();
      parser->get().body().size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, *parser, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = chunk.size() - parser->get().body().size;
      if (got > 0) co_return BodyPiece::data(std::string(chunk.data(), got));
      if (ec) {
        failed = true;
        lowest(stream).close();
        co_return BodyPiece::failed();
      }
    }
    give_back();
    co_return BodyPiece::end();
  }

  Stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::array<char, kChunk> chunk;  // each read fills what it hands on: never cleared
  bool failed = false;
  std::size_t written = 0;  // bytes of the request the connection took
  bool sent = false;        // the whole request went out
  bool interim = false;  // a 1xx answer came before the final one

 private:
  void give_back() {
    if (returned_ || failed || !sent || !pool_ || !parser || !parser->is_done()) return;
    if (!parser->keep_alive() || parser->need_eof() || buffer.size() > 0) return;
    returned_ = true;
    pool_->put(origin_, std::move(stream));
  }

  std::shared_ptr<IdlePool> pool_;
  std::string origin_;
  bool returned_ = false;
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

// The body's bytes when it is in memory.
const std::string* bytes_of(const decltype(UpstreamRequest::body)& body) {
  if (const auto* bytes = std::get_if<std::string>(&body)) return bytes;
  if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&body)) {
    static const std::string kNone;
    return *shared ? shared->get() : &kNone;
  }
  return nullptr;
}

// Yields the pieces already read from a request body, then the rest of it.
class PrefixedReader final : public BodyReader {
 public:
  PrefixedReader(std::deque<BodyPiece> read, std::unique_ptr<BodyReader> rest)
      : read_(std::move(read)), rest_(std::move(rest)) {}
  Task<BodyPiece> read() override {
    if (!read_.empty()) {
      BodyPiece piece = std::move(read_.front());
      read_.pop_front();
      co_return piece;
    }
    co_return co_await rest_->read();
  }

 private:
  std::deque<BodyPiece> read_;
  std::unique_ptr<BodyReader> rest_;
};

// A streamed body that ends within its first few KiB becomes bytes: it is sent with its
// length and can go again on another connection. A longer one streams on as it arrives.
Task<void> settle_body(UpstreamRequest& request) {
  auto* stream = std::get_if<std::unique_ptr<BodyReader>>(&request.body);
  if (!stream || !*stream) co_return;
  std::unique_ptr<BodyReader> reader = std::move(*stream);
  std::deque<BodyPiece> read;
  std::size_t size = 0;
  while (size <= kSettle) {
    BodyPiece piece = co_await reader->read();
    if (piece.kind == BodyPiece::Kind::end) {
      std::string bytes;
      bytes.reserve(size);
      for (const auto& p : read) bytes += p.bytes;
      request.body = std::move(bytes);
      co_return;
    }
    bool failed = piece.kind == BodyPiece::Kind::failed;
    size += piece.bytes.size();
    read.push_back(std::move(piece));
    if (failed) break;
  }
  request.body = std::make_unique<PrefixedReader>(std::move(read), std::move(reader));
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
Task<std::expected<Sent, std::string>> exchange_on(std::unique_ptr<Exchange>& ex, UpstreamRequest& request,
                                                   const url::Url& u, const std::optional<std::string>& user_agent) {
  auto& s = ex->stream;
  if (const std::string* bytes = bytes_of(request.body)) {
    bhttp::request<bhttp::buffer_body> req;
    fill_head(req, request, u, user_agent);
    if (!bytes->empty() || method_has_body(request.method)) {
      req.content_length(bytes->size());
      // Sent from where the bytes are: a large body is not copied on its way out.
      req.body().data = bytes->empty() ? nullptr : const_cast<char*>(bytes->data());
      req.body().size = bytes->size();
    }
    req.body().more = false;
    auto [ec, n] = co_await bhttp::async_write(s, req, kTuple);
    ex->written += n;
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
      ex->written += n;
      if (ec) co_return std::unexpected("sending failed: " + ec.message());
    } else {
      bhttp::request<bhttp::buffer_body> req;
      fill_head(req, request, u, user_agent);
      req.chunked(true);
      req.body().data = nullptr;
      req.body().more = true;
      bhttp::request_serializer<bhttp::buffer_body> sr(req);
      auto [hec, hn] = co_await bhttp::async_write_header(s, sr, kTuple);
      ex->written += hn;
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
        ex->written += n;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return std::unexpected("sending failed: " + ec.message());
        if (last) break;
        piece = co_await reader.read();
      }
    }
  }
  ex->sent = true;
  bool head_request = request.method == "HEAD";
  if (head_request) ex->parser->skip(true);
  for (;;) {
    auto [ec, n] = co_await bhttp::async_read_header(s, ex->buffer, *ex->parser, kTuple);
    if (ec) co_return std::unexpected("no answer: " + ec.message());
    // An interim answer (100 Continue, 103 Early Hints) is not the answer: the final one follows.
    unsigned code = ex->parser->get().result_int();
    if (code < 100 || code > 199 || code == 101) break;
    ex->interim = true;
    ex->reset_parser(head_request);
  }
  Sent out;
  const auto& head = ex->parser->get();
  out.status = static_cast<int>(head.result_int());
  for (const auto& field : head) {
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  out.body = std::move(ex);
  co_return out;
}

Task<std::expected<Addresses, std::string>> lookup_by_system(const std::string& host) {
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

UpstreamClient::UpstreamClient(UpstreamOptions options)
    : opt_(std::move(options)),
      tls_(std::make_shared<Tls>()),
      pool_(std::make_shared<detail::IdlePool>(opt_.idle_timeout)) {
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

namespace {

// The request on a pooled connection to the origin; nothing when there is none, or when the
// one taken turned out closed before any answer came and the request may go again.
Task<std::optional<std::expected<Sent, std::string>>> send_pooled(const std::shared_ptr<IdlePool>& pool,
                                                                  const std::string& origin, UpstreamRequest& request,
                                                                  const url::Url& u,
                                                                  const std::optional<std::string>& user_agent) {
  std::optional<Stream> idle = pool->take(origin);
  if (!idle) co_return std::nullopt;
  auto ex = std::make_unique<Exchange>(std::move(*idle), pool, origin);
  std::expected<Sent, std::string> sent = co_await exchange_on(ex, request, u, user_agent);
  if (!sent && !ex->answered() && (idempotent(request.method) || ex->written == 0)) co_return std::nullopt;
  co_return sent;
}

}  // namespace

Task<UpstreamResult> UpstreamClient::send(UpstreamRequest& request) const {
  auto parsed = url::parse(request.url);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || !parsed->host) {
    co_return std::unexpected(std::string("not an http(s) address"));
  }
  url::Url u = std::move(*parsed);
  auto executor = co_await asio::this_coro::executor;
  co_await settle_body(request);
  for (int redirects = 0;; ++redirects) {
    bool secure = u.scheme == "https";
    std::string host = u.host->kind == url::HostKind::ipv6 ? u.host->text : u.host->serialize();
    std::uint16_t port = opt_.port.value_or(u.port.value_or(secure ? 443 : 80));
    std::string origin = u.scheme + "://" + u.host->serialize() + ":" + std::to_string(port);

    // Only a request that can go again takes a connection that waited: the upstream may
    // have closed it meanwhile.
    std::optional<std::expected<Sent, std::string>> sent;
    if (bytes_of(request.body)) sent = co_await send_pooled(pool_, origin, request, u, opt_.user_agent);

    if (!sent) {
      std::expected<Addresses, std::string> addresses;
      if (opt_.lookup) {
        addresses = co_await opt_.lookup(host);
      } else {
        addresses = co_await lookup_by_system(host);
      }
      if (!addresses) co_return std::unexpected("name resolution: " + addresses.error());
      if (addresses->empty()) co_return std::unexpected("name resolution: no address for " + host);
      for (auto& a : *addresses) a.port(port);

      beast::tcp_stream tcp(executor);
      tcp.expires_after(opt_.connect_timeout);
      auto [cec, at] = co_await tcp.async_connect(*addresses, kTuple);
      if (cec) co_return std::unexpected("cannot connect: " + cec.message());
      tcp.socket().set_option(tcp::no_delay(true), cec);
      bound_unacknowledged(tcp, opt_);

      std::optional<Stream> stream;
      if (secure) {
        stream.emplace(std::move(tcp), tls_->context);
        if (u.host->kind == url::HostKind::domain) ::SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
        stream->verify_host_name(host);
        auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec) co_return std::unexpected("TLS: " + hec.message());
      } else {
        stream.emplace(std::move(tcp));
      }
      lowest(*stream).expires_never();
      auto ex = std::make_unique<Exchange>(std::move(*stream), pool_, origin);
      sent = co_await exchange_on(ex, request, u, opt_.user_agent);
    }
    if (!*sent) co_return std::unexpected(std::move(sent->error()));

    int status = (*sent)->status;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = redirect ? header_value((*sent)->headers, "location") : std::nullopt;
    std::optional<url::Url> next = location ? redirect_target(u, *location) : std::nullopt;
    bool can_follow = next && redirects < opt_.max_redirects && (next->scheme == "https" || next->scheme == "http") &&
                      next->host && !(secure && next->scheme == "http") && bytes_of(request.body);
    if (!can_follow) co_return UpstreamResponse{status, std::move((*sent)->headers), std::move((*sent)->body)};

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

namespace {

// Reads a body whole. The pieces are joined once their sum is known, so what is held stays
// near the body's size instead of the double that a growing text reaches.
template <class Next>
Task<std::optional<std::string>> collect(Next next, std::size_t limit, std::optional<std::uint64_t> declared) {
  std::deque<std::string> pieces;
  std::string whole;  // with a declared size: the body straight away
  bool straight = declared && *declared <= limit;
  if (straight) whole.reserve(static_cast<std::size_t>(*declared));
  std::size_t size = 0;
  while (true) {
    BodyPiece piece = co_await next();
    if (piece.kind == BodyPiece::Kind::failed) co_return std::nullopt;
    if (piece.kind == BodyPiece::Kind::end) break;
    if (piece.bytes.size() > limit - size) co_return std::nullopt;
    size += piece.bytes.size();
    if (straight) {
      whole += piece.bytes;
    } else {
      pieces.push_back(std::move(piece.bytes));
    }
  }
  if (straight) co_return whole;
  if (pieces.size() == 1) co_return std::move(pieces.front());
  std::string out;
  out.reserve(size);
  while (!pieces.empty()) {
    out += pieces.front();
    pieces.pop_front();
  }
  co_return out;
}

}  // namespace

Task<std::optional<std::string>> collect_request_body(BodyReader& reader, std::size_t limit,
                                                      std::optional<std::uint64_t> declared) {
  return collect([&reader] { return reader.read(); }, limit, declared);
}

Task<std::optional<std::string>> collect_answer_body(BodySource& source, std::size_t limit) {
  return collect([&source] { return source.next(); }, limit, std::nullopt);
}

std::unique_ptr<BodySource> body_of(std::string bytes) { return std::make_unique<WholeBody>(std::move(bytes)); }

}  // namespace tolvara::antigravity
