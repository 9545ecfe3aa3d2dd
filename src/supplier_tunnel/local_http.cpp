#include "supplier_tunnel/local_http.hpp"

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "platform/http.hpp"
#include "supplier_tunnel/deadline.hpp"

namespace tolvara::supplier_tunnel {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadSize = 65536;
constexpr std::uint32_t kHeadLimit = 65536;

// An answer read as it arrives: the head's fields in the order the server sent them
// (repeated names stay where they were), and the body handed out piece by piece: the parser
// appends to a string that the reader empties after each parse, and nothing is reserved
// ahead for a long answer.
class Parser : public bhttp::basic_parser<false> {
 public:
  Parser() {
    eager(true);
    header_limit(kHeadLimit);
    body_limit(boost::none);
  }
  int status = 0;
  std::vector<Header> fields;
  std::string body;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status = code; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  // Everything given is taken (the parser loops on input that is left over), so a piece is
  // at most what one read of the connection brought.
  std::size_t take(beast::string_view piece) {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  std::size_t on_body_impl(beast::string_view piece, beast::error_code&) override { return take(piece); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, beast::error_code&) override {
    return take(piece);
  }
  void on_finish_impl(beast::error_code&) override {}
};


LocalHttpError sending(LocalHttpError::Kind kind, std::string cause) {
  return LocalHttpError{kind, "error sending request: " + std::move(cause)};
}
LocalHttpError reading(std::string cause) {
  return LocalHttpError{LocalHttpError::Kind::other, "error reading response body: " + std::move(cause)};
}

// Cancellation of the awaiting task travels as an exception, so that a cancelled exchange
// never looks like an answer or an ordinary failure.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

struct Connection {
  std::variant<tcp::socket, ssl::stream<tcp::socket>> stream;
  std::string origin;
  bool reused = false;

  Task<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) {
    return std::visit([&](auto& s) { return s.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)); }, stream);
  }
  template <class Buffers>
  Task<std::tuple<boost::system::error_code, std::size_t>> write(const Buffers& buffers) {
    return std::visit([&](auto& s) { return asio::async_write(s, buffers, asio::as_tuple(asio::use_awaitable)); },
                      stream);
  }
  tcp::socket& socket() {
    return std::visit(
        [](auto& s) -> tcp::socket& {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, tcp::socket>)
            return s;
          else
            return s.next_layer();
        },
        stream);
  }
};

std::string origin_key(const url::Url& u) {
  return u.scheme + "://" + (u.host ? u.host->serialize() : "") + ":" +
         std::to_string(u.port.value_or(url::default_port(u.scheme).value_or(0)));
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string request_head(const LocalHttpRequest& r, const std::string& user_agent) {
  const url::Url& u = r.target;
  std::string target = u.path.empty() ? "/" : u.path;
  if (u.query) target += "?" + *u.query;
  std::string head = r.method + " " + target + " HTTP/1.1\r\nHost: " + (u.host ? u.host->serialize() : "");
  if (u.port) head += ":" + std::to_string(*u.port);
  head += "\r\n";
  bool has_agent = false;
  for (const auto& [name, value] : r.headers) {
    has_agent = has_agent || beast::iequals(name, "user-agent");
    head += name + ": " + value + "\r\n";
  }
  if (!has_agent) head += "User-Agent: " + user_agent + "\r\n";
  if (r.body) head += "Content-Length: " + std::to_string(r.body->size()) + "\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

bool sendable_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool sendable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct LocalHttpClient::Impl {
  LocalHttpOptions options;
  std::mutex mu;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
    std::unique_ptr<asio::steady_timer> expiry;  // closes the connection when its time is up
  };
  std::multimap<std::string, Idle> idle;
  std::once_flag tls_once;
  std::unique_ptr<ssl::context> tls;

  // Drops idle connections past their time; the caller holds mu.
  void prune(Clock::time_point now) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - it->second.since >= options.idle_keep)
        it = idle.erase(it);
      else
        ++it;
    }
  }

  std::unique_ptr<Connection> take(const std::string& origin) {
    std::lock_guard lock(mu);
    prune(Clock::now());
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto conn = std::move(it->second.conn);
    idle.erase(it);
    conn->reused = true;
    return conn;
  }

  void give_back(std::unique_ptr<Connection> conn, std::weak_ptr<LocalHttpClient> owner) {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    prune(now);
    auto expiry = std::make_unique<asio::steady_timer>(conn->socket().get_executor(), now + options.idle_keep);
    expiry->async_wait([owner = std::move(owner)](const boost::system::error_code& ec) {
      if (ec) return;  // taken again, or the client went
      if (auto client = owner.lock()) {
        std::lock_guard lock(client->impl_->mu);
        client->impl_->prune(Clock::now());
      }
    });
    std::string origin = conn->origin;
    idle.emplace(std::move(origin), Idle{std::move(conn), now, std::move(expiry)});
  }

  ssl::context& tls_context() {
    std::call_once(tls_once, [this] {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      if (options.ca_file)
        tls->load_verify_file(*options.ca_file);
      else
        tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
    });
    return *tls;
  }

  Task<std::expected<std::unique_ptr<Connection>, LocalHttpError>> connect(const url::Url& u);
};

Task<std::expected<std::unique_ptr<Connection>, LocalHttpError>> LocalHttpClient::Impl::connect(const url::Url& u) {
  using Result = std::expected<std::unique_ptr<Connection>, LocalHttpError>;
  auto ex = co_await asio::this_coro::executor;
  const std::string host = u.host ? u.host->text : "";
  const std::uint16_t port = u.port.value_or(url::default_port(u.scheme).value_or(80));
  const bool tls = u.scheme == "https";

  auto attempt = [&]() -> Task<Result> {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(rec);
    if (rec || endpoints.empty())
      co_return std::unexpected(sending(LocalHttpError::Kind::connect, "could not resolve the host"));
    tcp::socket socket(ex);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(cec);
    if (cec) co_return std::unexpected(sending(LocalHttpError::Kind::connect, "could not connect"));
    socket.set_option(tcp::no_delay(true));
    auto conn = std::make_unique<Connection>(Connection{std::move(socket), origin_key(u), false});
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(std::get<tcp::socket>(conn->stream)), tls_context());
      if (u.host && u.host->kind == url::HostKind::domain)
        SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
      stream.set_verify_callback(ssl::host_name_verification(host));
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      throw_if_aborted(hec);
      if (hec) co_return std::unexpected(sending(LocalHttpError::Kind::connect, "TLS handshake failed"));
      conn->stream.emplace<ssl::stream<tcp::socket>>(std::move(stream));
    }
    co_return Result(std::move(conn));
  };
  auto done = co_await within(options.connect_timeout, attempt());
  if (!done) co_return std::unexpected(sending(LocalHttpError::Kind::connect, "connection timed out"));
  co_return std::move(*done);
}

namespace {

// The idle limit of an answer's reads: one timer per answer, re-armed only when it fires
// early, so that a read costs no more than noting when it began.
struct IdleWatch {
  explicit IdleWatch(asio::any_io_executor ex, Clock::duration limit) : timer(std::move(ex)), limit(limit) {}
  asio::steady_timer timer;
  Clock::duration limit;
  tcp::socket* waiting_on = nullptr;  // set while a read waits for the server
  Clock::time_point since{};
  bool expired = false;

  static void arm(const std::shared_ptr<IdleWatch>& watch, Clock::time_point at) {
    watch->timer.expires_at(at);
    watch->timer.async_wait([weak = std::weak_ptr<IdleWatch>(watch)](const boost::system::error_code& ec) {
      auto w = weak.lock();
      if (ec || !w) return;
      if (!w->waiting_on) return arm(w, Clock::now() + w->limit);
      if (Clock::now() - w->since < w->limit) return arm(w, w->since + w->limit);
      w->expired = true;
      boost::system::error_code ignored;
      w->waiting_on->cancel(ignored);
    });
  }
};

}  // namespace

struct LocalHttpResponse::State {
  std::shared_ptr<LocalHttpClient> client;
  std::unique_ptr<Connection> conn;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  bool finished = false;
  std::shared_ptr<IdleWatch> idle;

  // Feeds what the buffer holds to the parser.
  beast::error_code parse() {
    while (buffer.size() > 0 && !parser->is_done()) {
      beast::error_code ec;
      std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) return {};
      if (ec) return ec;
      if (used == 0) break;
    }
    return {};
  }

  // The body is at its end: a connection that may carry another request goes back.
  void finish() {
    if (finished) return;
    finished = true;
    if (conn && parser->keep_alive() && buffer.size() == 0 && client) client->impl_->give_back(std::move(conn), client);
    conn.reset();
  }
};

LocalHttpResponse::LocalHttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalHttpResponse::~LocalHttpResponse() = default;

Task<std::expected<std::optional<std::string>, LocalHttpError>> LocalHttpResponse::read(
    std::optional<Clock::duration> idle_limit) {
  State& s = *state_;
  for (;;) {
    std::string& body = s.parser->body;
    if (!body.empty()) {
      std::string piece;
      piece.swap(body);
      co_return std::optional<std::string>(std::move(piece));
    }
    if (s.finished || s.parser->is_done()) {
      s.finish();
      co_return std::optional<std::string>();
    }
    if (idle_limit && !s.idle) {
      s.idle = std::make_shared<IdleWatch>(co_await asio::this_coro::executor, *idle_limit);
      IdleWatch::arm(s.idle, Clock::now() + *idle_limit);
    }
    if (s.idle) {
      s.idle->waiting_on = &s.conn->socket();
      s.idle->since = Clock::now();
    }
    auto [ec, n] = co_await s.conn->read_some(s.buffer.prepare(kReadSize));
    if (s.idle) s.idle->waiting_on = nullptr;
    if (s.idle && s.idle->expired) {
      s.conn.reset();
      s.finished = true;
      co_return std::unexpected(LocalHttpError{LocalHttpError::Kind::timeout, "the answer stopped coming"});
    }
    throw_if_aborted(ec);
    s.buffer.commit(n);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      if (s.parser->need_eof()) {
        beast::error_code eof_ec;
        s.parser->put_eof(eof_ec);
        if (!eof_ec) {
          s.conn.reset();
          continue;
        }
      }
      s.conn.reset();
      s.finished = true;
      co_return std::unexpected(reading("connection closed before message completed"));
    }
    if (ec) {
      s.conn.reset();
      s.finished = true;
      co_return std::unexpected(reading(ec.message()));
    }
    if (auto pec = s.parse()) {
      s.conn.reset();
      s.finished = true;
      co_return std::unexpected(reading(pec.message()));
    }
  }
}

LocalHttpClient::LocalHttpClient(LocalHttpOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.user_agent.empty()) options.user_agent = http::user_agent();
  impl_->options = std::move(options);
}
LocalHttpClient::~LocalHttpClient() = default;

std::shared_ptr<LocalHttpClient> LocalHttpClient::make(LocalHttpOptions options) {
  return std::make_shared<LocalHttpClient>(std::move(options));
}

std::size_t LocalHttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

Task<std::expected<std::unique_ptr<LocalHttpResponse>, LocalHttpError>> LocalHttpClient::send(
    LocalHttpRequest request) {
  using Result = std::expected<std::unique_ptr<LocalHttpResponse>, LocalHttpError>;
  if (request.target.scheme != "http" && request.target.scheme != "https") {
    co_return std::unexpected(sending(LocalHttpError::Kind::other, "the address is not http or https"));
  }
  for (const auto& [name, value] : request.headers) {
    if (!sendable_header_name(name))
      co_return std::unexpected(LocalHttpError{LocalHttpError::Kind::other, "builder error: invalid HTTP header name"});
    if (!sendable_header_value(value))
      co_return std::unexpected(
          LocalHttpError{LocalHttpError::Kind::other, "builder error: failed to parse header value"});
  }
  const std::string head = request_head(request, impl_->options.user_agent);
  const std::string key = origin_key(request.target);

  // A kept connection that the server closed meanwhile fails before any answer byte; the
  // request then goes out once more on a new connection.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Connection> conn = round == 0 ? impl_->take(key) : nullptr;
    if (!conn) {
      auto made = co_await impl_->connect(request.target);
      if (!made) co_return std::unexpected(made.error());
      conn = std::move(*made);
    }
    const bool reused = conn->reused;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                              request.body ? asio::buffer(*request.body) : asio::const_buffer()};
    auto [wec, written] = co_await conn->write(buffers);
    throw_if_aborted(wec);
    if (wec) {
      if (reused) continue;
      co_return std::unexpected(sending(LocalHttpError::Kind::other, wec.message()));
    }

    auto state = std::make_unique<LocalHttpResponse::State>();
    state->client = shared_from_this();
    state->parser.emplace();
    bool got_bytes = false;
    std::optional<LocalHttpError> failure;
    for (;;) {
      if (auto pec = state->parse()) {
        failure = sending(LocalHttpError::Kind::other, pec.message());
        break;
      }
      if (state->parser->is_header_done()) {
        int status = state->parser->status;
        // An interim answer (100 Continue, 103 Early Hints) is passed over.
        if (status >= 100 && status < 200 && status != 101) {
          state->parser.emplace();
          continue;
        }
        break;
      }
      auto [rec, n] = co_await conn->read_some(state->buffer.prepare(kReadSize));
      throw_if_aborted(rec);
      state->buffer.commit(n);
      got_bytes = got_bytes || n > 0;
      if (rec) {
        failure = sending(LocalHttpError::Kind::other,
                          rec == asio::error::eof ? "connection closed before message completed" : rec.message());
        break;
      }
    }
    if (failure) {
      if (reused && !got_bytes) continue;
      co_return std::unexpected(*failure);
    }
    state->conn = std::move(conn);
    auto response = std::make_unique<LocalHttpResponse>(std::move(state));
    Parser& parser = *response->state_->parser;
    response->status = static_cast<std::uint16_t>(parser.status);
    response->headers = std::move(parser.fields);
    co_return Result(std::move(response));
  }
  co_return std::unexpected(sending(LocalHttpError::Kind::other, "connection closed before message completed"));
}

std::shared_ptr<LocalHttpClient> local_http_client() { return LocalHttpClient::make(); }

}  // namespace tolvara::supplier_tunnel
