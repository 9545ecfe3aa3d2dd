#include "supplier_tunnel/connection.hpp"

#include <openssl/ssl.h>

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/tcp_or_tls.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "supplier_tunnel/store.hpp"
#include "supplier_tunnel/stream_table.hpp"

namespace tolvara::supplier_tunnel {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::string refusal_field(std::string_view body, std::string_view name) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return {};
  auto field = error->find(std::string(name));
  if (field == error->end() || !field->is_string()) return {};
  return field->get<std::string>();
}

TunnelEnd end_for_refusal(unsigned status, std::string_view body) {
  std::string code = refusal_field(body, "code");
  std::string message = refusal_field(body, "message");
  if (message.empty()) message = "the server refused the tunnel (" + std::to_string(status) + ")";
  using std::chrono::seconds;
  if (status == 401) return TunnelEnd::stop(code.empty() ? "tunnel_token_invalid" : code, message);
  if (status == 403) {
    if (code == "source_closed" || code == "source_not_tunnel") return TunnelEnd::stop(code, message);
    if (code == "tunnel_disabled") return TunnelEnd::retry(code, message, tunnel_disabled_delay);
    return TunnelEnd::retry(code, message, source_inactive_delay);
  }
  if (status == 426) return TunnelEnd::stop(code, message);
  if (status >= 500 && status <= 599) return TunnelEnd::retry(code, message);
  return TunnelEnd::retry(code, message, source_inactive_delay);
}

namespace {

TunnelEnd network(std::string message) { return TunnelEnd::retry("network", std::move(message)); }

// A host that a certificate can name: letters, digits, "-", "_" and dots between labels.
bool valid_server_name(const url::Host& host) {
  if (host.kind == url::HostKind::ipv4 || host.kind == url::HostKind::ipv6) return true;
  const std::string& name = host.text;
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return true;
}

bool header_safe_token(std::string_view token) {
  for (unsigned char c : token) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct Incoming {
  enum class Kind { text, binary, closed, ended, failed };
  Kind kind = Kind::ended;
  std::string data;  // the message; the close reason; the error text
  std::uint16_t code = 0;
};
using IncomingChannel = asio::experimental::channel<void(error_code, Incoming)>;

// What the connection shares with its reader.
struct Shared {
  explicit Shared(asio::any_io_executor ex) : incoming(ex, 1) {}
  IncomingChannel incoming;
  Clock::time_point last_received = Clock::now();
  std::shared_ptr<void> keep;  // what the stream needs while its reader runs (the TLS context)
};

// The byte stream under the WebSocket. A write that fails is not reported to the WebSocket
// layer, which would then drop whatever the service sent before the failure and has not
// been read yet (a close frame among it): the failure is kept here, later writes are not
// tried, and the connection asks for it after each write of its own. The reader meanwhile
// reads on to the end of what the service sent.
class HeldWriteFailure {
 public:
  using Next = net::TcpOrTls;
  using executor_type = Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit HeldWriteFailure(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  // The first write failure; none while writes succeed.
  error_code write_failure() const { return failure_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    enum class Step { start, skipped, written };
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, step = Step::start](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          switch (step) {
            case Step::start:
              if (failure_) {
                step = Step::skipped;
                asio::post(next_.get_executor(), std::move(self));
              } else {
                step = Step::written;
                next_.async_write_some(buffers, std::move(self));
              }
              return;
            case Step::skipped: self.complete(error_code{}, asio::buffer_size(buffers)); return;
            case Step::written:
              // A write that this side cancelled (the connection is being dropped) is no failure
              // of the service's.
              if (ec && ec != asio::error::operation_aborted) {
                failure_ = ec;
                ec = {};
                n = asio::buffer_size(buffers);
              }
              self.complete(ec, n);
              return;
          }
        },
        token, next_);
  }

 private:
  Next next_;
  error_code failure_;
};

template <class Handler>
void async_teardown(beast::role_type role, HeldWriteFailure& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using Ws = websocket::stream<HeldWriteFailure>;

// The reader's buffer is kept between messages up to this size.
constexpr std::size_t kKeptReadBuffer = 1 << 20;

// Writer items handled in one turn of the online loop at most.
constexpr int kWriterBatch = 64;

beast::tcp_stream& lowest(Ws& ws) {
  return beast::get_lowest_layer(ws);
}

// The end a close frame of the service means; 1005 when it carried no code.
Incoming close_of(const websocket::close_reason& reason) {
  Incoming in;
  in.kind = Incoming::Kind::closed;
  const auto code = static_cast<std::uint16_t>(reason.code);
  in.code = code == 0 ? 1005 : code;
  in.data = std::string(reason.reason.data(), reason.reason.size());
  return in;
}

// Reads messages until the stream ends and hands each to the connection, one at a time.
Task<void> read_messages(std::shared_ptr<Ws> ws, std::shared_ptr<Shared> shared, std::shared_ptr<Wakeup> wake) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();  // after a rare large message
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    Incoming in;
    bool last = true;
    if (!ec) {
      shared->last_received = Clock::now();
      in.kind = ws->got_text() ? Incoming::Kind::text : Incoming::Kind::binary;
      in.data = beast::buffers_to_string(buffer.data());
      last = false;
    } else if (ec == websocket::error::closed || ws->reason().code != websocket::close_code::none) {
      // The service's close frame, also when answering it failed afterwards.
      in = close_of(ws->reason());
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset) {
      in.kind = Incoming::Kind::ended;
    } else {
      in.kind = Incoming::Kind::failed;
      in.data = ec.message();
    }
    auto [sec] = co_await shared->incoming.async_send(error_code{}, std::move(in), asio::as_tuple(asio::use_awaitable));
    if (sec) co_return;
    wake->notify();
    if (last) co_return;
  }
}

// One connection from the upgrade on.
class Session {
 public:
  Session(std::shared_ptr<Ws> ws, const TunnelConfig& config, SharedTunnelStatus& status,
          CommandReceiver& commands, RunFlags& flags, std::shared_ptr<Wakeup> wake, const ConnectionTimings& timings,
          std::shared_ptr<void> keep = nullptr)
      : ws_(std::move(ws)),
        config_(config),
        status_(status),
        commands_(commands),
        flags_(flags),
        wake_(std::move(wake)),
        timings_(timings),
        shared_(std::make_shared<Shared>(wake_->executor())) {
    shared_->keep = std::move(keep);
  }

  Task<TunnelEnd> run(const std::string& authority) {
    TunnelEnd end = co_await speak(authority);
    // Everything of the connection goes: requests are cancelled, the socket closes.
    commands_.wake(nullptr);
    if (table_) table_->clear();
    if (writer_) writer_->close();
    shared_->incoming.close();
    lowest(*ws_).close();
    co_return end;
  }

 private:
  Task<TunnelEnd> speak(const std::string& authority) {
    ws_->set_option(websocket::stream_base::timeout{timings_.handshake, websocket::stream_base::none(), false});
    std::string bearer = "Bearer " + std::string(text::trim_white_space(config_.token));
    ws_->set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
      req.set(beast::http::field::authorization, bearer);
      req.insert("x-tunnel-protocol", "1");
      req.set(beast::http::field::user_agent, http::user_agent());
    }));
    ws_->read_message_max(websocket_max_message_bytes);
    ws_->write_buffer_bytes(131072);
    ws_->auto_fragment(false);

    websocket::response_type answer;
    auto [hec] = co_await ws_->async_handshake(answer, authority, tunnel_path, asio::as_tuple(asio::use_awaitable));
    if (hec == websocket::error::upgrade_declined) co_return end_for_refusal(answer.result_int(), answer.body());
    if (hec == beast::error::timeout) co_return network("the handshake timed out");
    if (hec) co_return network(written(hec).message());
    // From here the handshake limit bounds only the wait for the service's answer to a close.
    ws_->set_option(websocket::stream_base::timeout{timings_.close_wait, websocket::stream_base::none(), false});
    auto shared = shared_;
    ws_->control_callback(
        [shared](websocket::frame_type, beast::string_view) { shared->last_received = Clock::now(); });

    runtime::spawn_detached(wake_->executor(), read_messages(ws_, shared_, wake_));

    if (auto ec = co_await write_text(hello_message(canonical_local_kind(config_.local_kind),
                                                    flags_.max_concurrency.load(), flags_.paused.load()))) {
      co_return co_await write_failure(ec);
    }

    // Waiting for the welcome: a fixed deadline; commands wait in their channel.
    const auto deadline = Clock::now() + timings_.welcome;
    for (;;) {
      Incoming in;
      if (!try_incoming(in)) {
        if (Clock::now() >= deadline) co_return TunnelEnd::retry("timeout", "no welcome from the server");
        co_await wake_->wait_until(deadline);
        continue;
      }
      if (in.kind == Incoming::Kind::text) {
        auto message = parse_server_message(in.data);
        if (auto* welcome = std::get_if<Welcome>(&message)) co_return co_await online(*welcome);
        if (auto end = co_await on_error_or_notice(message)) co_return *end;
        continue;
      }
      if (in.kind == Incoming::Kind::binary) continue;
      co_return stream_end(in);
    }
  }

  bool try_incoming(Incoming& out) {
    bool got = false;
    shared_->incoming.try_receive([&](error_code ec, Incoming in) {
      if (!ec) {
        out = std::move(in);
        got = true;
      }
    });
    return got;
  }

  // A write failed, most often because the service has closed the connection. What it sent
  // before (read by now, or still held by the system) decides the end as if it had come
  // first: a close code, an error or a notice, else the end of the stream the reader sees.
  // The reader is given a moment to read it.
  Task<TunnelEnd> write_failure(const error_code& ec) {
    const auto until = Clock::now() + timings_.close_wait;
    for (;;) {
      Incoming in;
      while (try_incoming(in)) {
        if (in.kind == Incoming::Kind::text) {
          if (auto end = end_of_error_or_notice(parse_server_message(in.data))) co_return *end;
          continue;
        }
        if (in.kind != Incoming::Kind::binary) co_return stream_end(in);
      }
      // A close frame already read counts before the reader has handed on its end.
      if (ws_->reason().code != websocket::close_code::none) co_return stream_end(close_of(ws_->reason()));
      if (Clock::now() >= until) co_return network(ec.message());
      co_await wake_->wait_until(until);
    }
  }

  // The failure the stream kept from a write, else the error at hand.
  error_code written(error_code ec) const {
    auto failure = ws_->next_layer().write_failure();
    return failure ? failure : ec;
  }

  static TunnelEnd stream_end(const Incoming& in) {
    switch (in.kind) {
      case Incoming::Kind::closed: return end_for_close_code(in.code, in.data);
      case Incoming::Kind::failed: return network(in.data);
      default: return TunnelEnd::retry("closed", "the connection closed");
    }
  }

  static std::optional<TunnelEnd> end_of_error_or_notice(const ServerMessage& message) {
    if (auto* e = std::get_if<ServerError>(&message)) return end_for_reason(e->code, e->message);
    if (auto* n = std::get_if<Notice>(&message)) return end_for_reason(n->code, n->message);
    return std::nullopt;
  }

  // An error or notice of the service ends the connection with a close without a code.
  Task<std::optional<TunnelEnd>> on_error_or_notice(const ServerMessage& message) {
    std::optional<TunnelEnd> end = end_of_error_or_notice(message);
    if (end) co_await close(websocket::close_reason(websocket::close_code::none));
    co_return end;
  }

  // Nothing goes out once a write has failed.
  Task<void> close(websocket::close_reason reason) {
    if (ws_->next_layer().write_failure()) co_return;
    co_await ws_->async_close(reason, asio::as_tuple(asio::use_awaitable));
  }

  Task<error_code> write_text(std::string text) {
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return written(ec);
  }

  Task<error_code> write_frame(const TunnelFrame& frame) {
    ws_->binary(true);
    if (auto* chunk = std::get_if<ResponseChunk>(&frame.payload)) {
      // A chunk's bytes go out from where they are, behind their five header bytes.
      auto header = frame_header(FrameKind::response_chunk, frame.stream);
      std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(chunk->bytes)};
      auto [ec, n] = co_await ws_->async_write(buffers, asio::as_tuple(asio::use_awaitable));
      co_return written(ec);
    }
    encode_frame(frame, encoded_);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(encoded_), asio::as_tuple(asio::use_awaitable));
    co_return written(ec);
  }

  TunnelEnd after_online(TunnelEnd end) const {
    if (auto* retry = std::get_if<TunnelEnd::Retry>(&end.value)) {
      retry->long_lived = Clock::now() - online_at_ >= timings_.long_lived;
    }
    return end;
  }

  Task<TunnelEnd> online(const Welcome& welcome) {
    online_at_ = Clock::now();
    flags_.max_concurrency = concurrency_after_welcome(flags_.max_concurrency.load(), welcome);
    const auto period = timings_.heartbeat.value_or(heartbeat_period(welcome));
    const std::uint32_t limit = flags_.max_concurrency.load();
    status_.update([&](TunnelStatus& s) {
      s.state = TunnelState::online;
      s.source_id = welcome.source_id;
      s.source_name = welcome.source_name;
      s.protocol = welcome.protocol;
      s.max_concurrency = limit;
      s.connected_at = unix_now();
      s.retry_at.reset();
    });
    log::info(kClientLogTarget, "supplier tunnel online for source {} ({}), {} at once", welcome.source_id,
              welcome.protocol, limit);

    auto local_url = url::parse(config_.local_url);
    if (!local_url) co_return after_online(TunnelEnd::retry("network", "the local address is not a URL"));
    auto ex = wake_->executor();
    auto wake = wake_;
    writer_ = std::make_shared<WriterChannel>(ex, [wake] { wake->notify(); });
    StreamTableSetup setup{std::move(*local_url), config_.local_key, welcome.protocol, request_limit(welcome),
                           timings_.answer_idle};
    table_ = std::make_unique<StreamTable>(std::move(setup), status_, flags_, ex, local_http_client(), writer_);
    shared_->last_received = Clock::now();
    commands_.wake(wake_);
    auto next_tick = Clock::now() + period;

    std::minstd_rand rng(std::random_device{}());
    for (;;) {
      std::optional<TunnelEnd> end;
      bool handled = false;
      const int first = static_cast<int>(rng() % 4);
      for (int k = 0; k < 4 && !handled && !end; ++k) {
        switch ((first + k) % 4) {
          case 0: {
            Incoming in;
            if (!try_incoming(in)) break;
            handled = true;
            end = co_await on_message(std::move(in));
            break;
          }
          case 1: {
            // What the request tasks have ready goes out together, up to a bound that keeps
            // the other sources served.
            WriterItem item;
            for (int n = 0; n < kWriterBatch && !end && writer_->try_receive(item); ++n) {
              handled = true;
              if (auto* done = std::get_if<WriterItem::Done>(&item.value)) {
                table_->on_done(*done);
              } else if (auto ec = co_await write_frame(std::get<TunnelFrame>(item.value))) {
                end = co_await write_failure(ec);
              }
            }
            break;
          }
          case 2: {
            auto now = Clock::now();
            if (now < next_tick) break;
            handled = true;
            next_tick = now + period;
            if (now - shared_->last_received >= timings_.silence) {
              end = TunnelEnd::retry("timeout", "the server went silent");
            } else {
              auto [ec] = co_await ws_->async_ping({}, asio::as_tuple(asio::use_awaitable));
              if (auto failed = written(ec)) end = co_await write_failure(failed);
            }
            break;
          }
          case 3: {
            auto command = commands_.try_receive();
            if (!command) break;
            handled = true;
            end = co_await on_command(*command);
            break;
          }
        }
      }
      if (end) co_return after_online(std::move(*end));
      if (!handled) co_await wake_->wait_until(next_tick);
    }
  }

  Task<std::optional<TunnelEnd>> on_message(Incoming in) {
    if (in.kind == Incoming::Kind::binary) {
      auto frame = decode_frame(in.data);
      if (!frame) {
        log::warn(kClientLogTarget, "supplier tunnel: dropped a bad frame: {}", frame_error_text(frame.error()));
        co_return std::nullopt;
      }
      for (const auto& reply : table_->on_frame(std::move(*frame))) {
        if (auto ec = co_await write_frame(reply)) co_return co_await write_failure(ec);
      }
      co_return std::nullopt;
    }
    if (in.kind == Incoming::Kind::text) co_return co_await on_error_or_notice(parse_server_message(in.data));
    co_return stream_end(in);
  }

  Task<std::optional<TunnelEnd>> on_command(const TunnelCommand& command) {
    if (std::holds_alternative<TunnelCommand::Stop>(command.value)) {
      co_await close(websocket::close_reason(websocket::close_code::normal, "stopped"));
      co_return TunnelEnd::stopped();
    }
    if (auto* pause = std::get_if<TunnelCommand::Pause>(&command.value)) {
      flags_.paused = pause->paused;
      bool paused = pause->paused;
      status_.update([paused](TunnelStatus& s) { s.paused = paused; });
    } else if (auto* limit = std::get_if<TunnelCommand::MaxConcurrency>(&command.value)) {
      const std::uint32_t n = clamp_concurrency(limit->limit);
      flags_.max_concurrency = n;
      status_.update([n](TunnelStatus& s) { s.max_concurrency = n; });
    }
    if (auto ec = co_await write_text(status_message(flags_.paused.load(), flags_.max_concurrency.load()))) {
      co_return co_await write_failure(ec);
    }
    co_return std::nullopt;
  }

  std::shared_ptr<Ws> ws_;
  const TunnelConfig& config_;
  SharedTunnelStatus& status_;
  CommandReceiver& commands_;
  RunFlags& flags_;
  std::shared_ptr<Wakeup> wake_;
  const ConnectionTimings& timings_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<WriterChannel> writer_;
  std::unique_ptr<StreamTable> table_;
  std::string encoded_;
  Clock::time_point online_at_{};
};

}  // namespace

Task<TunnelEnd> run_connection(const TunnelConfig& config, SharedTunnelStatus& status, CommandReceiver& commands,
                               RunFlags& flags, std::shared_ptr<Wakeup> wakeup, const ConnectionTimings& timings) {
  auto server = url::parse(text::trim_white_space(config.server));
  if (!server) co_return network("the server address is not a URL");
  if (!server->host || server->host->text.empty()) co_return network("the server address has no host");
  const url::Host host = *server->host;
  const bool tls = server->scheme == "https";
  if (!tls && !(server->scheme == "http" && is_loopback_host(host.text))) {
    co_return network("the server address must use https");
  }
  const std::uint16_t port = server->port.value_or(tls ? 443 : 80);
  std::string authority = host.serialize();
  if (server->port) authority += ":" + std::to_string(*server->port);

  auto stream = co_await open_stream(host.text, port, proxy_for_server(host.text, config.proxy), timings.connect);
  if (!stream) co_return network(stream.error().text);
  beast::tcp_stream tcp(std::move(*stream));

  if (!tls) {
    if (!header_safe_token(text::trim_white_space(config.token))) {
      co_return TunnelEnd::stop("tunnel_token_invalid", "the tunnel token has characters a header cannot carry");
    }
    auto ws = std::make_shared<Ws>(std::move(tcp));
    Session session(ws, config, status, commands, flags, wakeup, timings);
    co_return co_await session.run(authority);
  }

  if (!valid_server_name(host)) co_return network("the server name is not valid");
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  if (timings.ca_file)
    context->load_verify_file(*timings.ca_file, ec);
  else
    context->set_default_verify_paths(ec);
  if (ec) co_return network(ec.message());
  context->set_verify_mode(ssl::verify_peer);

  auto ws = std::make_shared<Ws>(std::move(tcp), *context);
  auto& tls_stream = ws->next_layer().next_layer();
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(tls_stream.native_handle(), alpn, sizeof alpn);
  if (host.kind == url::HostKind::domain) SSL_set_tlsext_host_name(tls_stream.native_handle(), host.text.c_str());
  tls_stream.verify_host_name(host.text);
  lowest(*ws).expires_after(timings.handshake);
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  lowest(*ws).expires_never();
  if (hec == beast::error::timeout) co_return network("TLS: the handshake timed out");
  if (hec) co_return network("TLS: " + hec.message());
  if (!header_safe_token(text::trim_white_space(config.token))) {
    co_return TunnelEnd::stop("tunnel_token_invalid", "the tunnel token has characters a header cannot carry");
  }
  Session session(ws, config, status, commands, flags, wakeup, timings, context);
  co_return co_await session.run(authority);
}

}  // namespace tolvara::supplier_tunnel
