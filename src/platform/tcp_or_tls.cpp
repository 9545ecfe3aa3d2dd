#include "platform/tcp_or_tls.hpp"

#include <variant>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "platform/runtime.hpp"

namespace tolvara::net {

namespace beast = boost::beast;
using Tls = beast::ssl_stream<beast::tcp_stream>;

struct TcpOrTls::Kind {
  std::variant<beast::tcp_stream, Tls> stream;

  template <class... Args>
  explicit Kind(Args&&... args) : stream(std::forward<Args>(args)...) {}

  Tls& tls() {
    auto* tls = std::get_if<Tls>(&stream);
    if (!tls) panic("a TLS step on a plain connection");
    return *tls;
  }
};

TcpOrTls::TcpOrTls(beast::tcp_stream tcp)
    : kind_(std::make_unique<Kind>(std::in_place_type<beast::tcp_stream>, std::move(tcp))) {}

TcpOrTls::TcpOrTls(beast::tcp_stream tcp, boost::asio::ssl::context& context)
    : kind_(std::make_unique<Kind>(std::in_place_type<Tls>, std::move(tcp), context)) {}

TcpOrTls::TcpOrTls(TcpOrTls&&) noexcept = default;
TcpOrTls& TcpOrTls::operator=(TcpOrTls&&) noexcept = default;
TcpOrTls::~TcpOrTls() = default;

bool TcpOrTls::secure() const noexcept { return std::holds_alternative<Tls>(kind_->stream); }

TcpOrTls::executor_type TcpOrTls::get_executor() noexcept { return next_layer().get_executor(); }

beast::tcp_stream& TcpOrTls::next_layer() noexcept {
  if (auto* tls = std::get_if<Tls>(&kind_->stream)) return tls->next_layer();
  return std::get<beast::tcp_stream>(kind_->stream);
}

const beast::tcp_stream& TcpOrTls::next_layer() const noexcept {
  if (const auto* tls = std::get_if<Tls>(&kind_->stream)) return tls->next_layer();
  return std::get<beast::tcp_stream>(kind_->stream);
}

ssl_st* TcpOrTls::native_handle() { return kind_->tls().native_handle(); }

void TcpOrTls::verify_host_name(const std::string& host) {
  kind_->tls().set_verify_callback(boost::asio::ssl::host_name_verification(host));
}

void TcpOrTls::start_handshake(boost::asio::ssl::stream_base::handshake_type type, executor_type on,
                               DoneHandler handler) {
  kind_->tls().async_handshake(type, boost::asio::bind_executor(std::move(on), std::move(handler)));
}

void TcpOrTls::start_read(const Buffers<boost::asio::mutable_buffer>& buffers, executor_type on, IoHandler handler) {
  std::visit(
      [&](auto& stream) {
        stream.async_read_some(buffers, boost::asio::bind_executor(std::move(on), std::move(handler)));
      },
      kind_->stream);
}

void TcpOrTls::start_write(const Buffers<boost::asio::const_buffer>& buffers, executor_type on, IoHandler handler) {
  std::visit(
      [&](auto& stream) {
        stream.async_write_some(buffers, boost::asio::bind_executor(std::move(on), std::move(handler)));
      },
      kind_->stream);
}

void TcpOrTls::start_end(beast::role_type role, executor_type on, DoneHandler handler) {
  std::visit(
      [&](auto& stream) {
        using beast::websocket::async_teardown;
        async_teardown(role, stream, boost::asio::bind_executor(std::move(on), std::move(handler)));
      },
      kind_->stream);
}

}  // namespace tolvara::net
