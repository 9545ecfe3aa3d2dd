#include "antigravity/relay/serve.hpp"

#include <array>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "antigravity/relay/await.hpp"
#include "antigravity/relay/http1.hpp"
#include "antigravity/relay/http2.hpp"
#include "antigravity/relay/peer.hpp"
#include "antigravity/relay/relay_log.hpp"
#include "antigravity/relay/tls_stream.hpp"

namespace tolvara::antigravity {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

Task<void> accept_loop(tcp::acceptor listener, std::shared_ptr<RelayTlsConfig> tls, RequestHandler handler,
                       ServeOptions options) {
  asio::steady_timer pause(listener.get_executor());
  while (listener.is_open()) {
    // Each connection runs on a strand of its own: its TLS stream and protocol state are
    // touched by one thread at a time, while connections run side by side.
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(listener.get_executor()), kTuple);
    if (ec) {
      if (!listener.is_open()) co_return;
      relay_log("accept failed: " + ec.message());
      pause.expires_after(std::chrono::milliseconds(200));
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code peer_ec, local_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    tcp::endpoint local = socket.local_endpoint(local_ec);
    if (peer_ec || local_ec || !peer_allowed(peer, local)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    runtime::spawn_detached(ex, serve_connection(std::move(socket), tls, handler, options));
  }
}

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<RelayTlsConfig> tls, RequestHandler handler,
                            ServeOptions options) {
  try {
    auto stream = std::make_shared<TlsStream>(std::move(socket), tls->context());

    // The handshake has its time from the start of the task; then the socket is closed.
    asio::steady_timer limit(stream->get_executor());
    limit.expires_after(options.handshake_limit);
    limit.async_wait([weak = std::weak_ptr<TlsStream>(stream)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->lowest_layer().close(ignored);
      }
    });
    auto [hs_ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
    limit.cancel();
    if (hs_ec) co_return;

    // HTTP/2 only when the client opens with its preface, whatever ALPN said.
    std::string first;
    std::array<char, 4096> buf;
    while (first.size() < kPreface.size() && kPreface.starts_with(first)) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      first.append(buf.data(), n);
    }
    if (std::string_view(first).starts_with(kPreface)) {
      co_await serve_http2(stream, std::move(first), std::move(handler));
    } else {
      co_await serve_http1(*stream, std::move(first), handler);
    }
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  } catch (const Panic&) {
    throw;
  } catch (const std::exception&) {
    // A connection's trouble ends that connection only.
  }
}

}  // namespace tolvara::antigravity
