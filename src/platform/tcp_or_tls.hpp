// A TCP connection with or without TLS over it, chosen when the connection is made. The
// HTTP and WebSocket code above it is then one piece of code for both kinds, instead of one
// copy of Beast's templates for each: reads, writes and the TLS steps go to the chosen kind
// at run time, through a handler of one type.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace tolvara::net {

class TcpOrTls {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  using error_code = boost::system::error_code;
  using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;

  // At most this many buffers of a sequence go into one read or write: a longer sequence is
  // read into or written in part, as a read_some or write_some may be. Empty ones are left out.
  static constexpr std::size_t kMaxBuffers = 16;

  // Plain TCP.
  explicit TcpOrTls(boost::beast::tcp_stream tcp);
  // TLS over the connection with the context's settings (the connection keeps them); the
  // handshake comes first.
  TcpOrTls(boost::beast::tcp_stream tcp, boost::asio::ssl::context& context);
  // A stream moved from is left empty: only assigning to it or destroying it is allowed.
  TcpOrTls(TcpOrTls&&) noexcept;
  TcpOrTls& operator=(TcpOrTls&&) noexcept;
  ~TcpOrTls();

  bool secure() const noexcept;
  executor_type get_executor() noexcept;
  // The TCP connection under it: beast::get_lowest_layer finds it here.
  boost::beast::tcp_stream& next_layer() noexcept;
  const boost::beast::tcp_stream& next_layer() const noexcept;

  // TLS only (a broken invariant on a plain stream): OpenSSL's handle of the connection, for
  // the server name and the protocols offered.
  ssl_st* native_handle();
  // TLS only: the peer's certificate must be valid for host.
  void verify_host_name(const std::string& host);

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this, type](auto handler) {
          executor_type on = executor_of(handler);
          start_handshake(type, std::move(on), DoneHandler(std::move(handler)));
        },
        token);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return initiate_io(&TcpOrTls::start_read, gather<boost::asio::mutable_buffer>(buffers), token);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return initiate_io(&TcpOrTls::start_write, gather<boost::asio::const_buffer>(buffers), token);
  }

  // A WebSocket's end of the connection: TLS's close_notify when secure, then the socket's
  // shutdown and close (found by argument-dependent lookup from Beast's WebSocket code).
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, TcpOrTls& stream, Handler&& handler) {
    executor_type on = stream.executor_of(handler);
    stream.start_end(role, std::move(on), DoneHandler(std::forward<Handler>(handler)));
  }

 private:
  struct Kind;

  template <class Buffer>
  struct Buffers {
    std::array<Buffer, kMaxBuffers> items{};
    std::size_t count = 0;
    const Buffer* begin() const noexcept { return items.data(); }
    const Buffer* end() const noexcept { return items.data() + count; }
  };

  // The executor a handler runs on, beside its type-erased form: an operation may post its
  // end to it, which the executor of a type-erased handler does not take.
  template <class Handler>
  executor_type executor_of(const Handler& handler) {
    return executor_type(boost::asio::get_associated_executor(handler, get_executor()));
  }

  template <class Buffer, class Token>
  auto initiate_io(void (TcpOrTls::*start)(const Buffers<Buffer>&, executor_type, IoHandler), Buffers<Buffer> buffers,
                   Token& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, start, buffers](auto handler) {
          executor_type on = executor_of(handler);
          (this->*start)(buffers, std::move(on), IoHandler(std::move(handler)));
        },
        token);
  }

  template <class Buffer, class Sequence>
  static Buffers<Buffer> gather(const Sequence& sequence) {
    Buffers<Buffer> out;
    for (auto it = boost::asio::buffer_sequence_begin(sequence), last = boost::asio::buffer_sequence_end(sequence);
         it != last && out.count < kMaxBuffers; ++it) {
      Buffer b(*it);
      if (b.size() > 0) out.items[out.count++] = b;
    }
    return out;
  }

  void start_handshake(boost::asio::ssl::stream_base::handshake_type type, executor_type on, DoneHandler handler);
  void start_read(const Buffers<boost::asio::mutable_buffer>& buffers, executor_type on, IoHandler handler);
  void start_write(const Buffers<boost::asio::const_buffer>& buffers, executor_type on, IoHandler handler);
  void start_end(boost::beast::role_type role, executor_type on, DoneHandler handler);

  std::unique_ptr<Kind> kind_;
};

}  // namespace tolvara::net
