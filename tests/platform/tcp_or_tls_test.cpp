#include "platform/tcp_or_tls.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tolvara::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Pieces of 0 to 40 bytes, more of them than one read or write takes, some empty.
std::vector<std::string> pieces() {
  std::vector<std::string> out;
  for (int i = 0; i < 3 * static_cast<int>(TcpOrTls::kMaxBuffers) + 5; ++i) {
    out.push_back(std::string(static_cast<std::size_t>((i * 7) % 41), static_cast<char>('a' + i % 26)));
  }
  return out;
}

// A plain connection to a listener on this machine, and the listener's end of it.
struct Pair {
  asio::io_context io;
  tcp::socket server{io};
  std::optional<TcpOrTls> client;

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    boost::beast::tcp_stream tcp(io);
    tcp.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client.emplace(std::move(tcp));
  }
};

// Runs an operation of the client on the pair's context to its end: its error and byte count.
template <class Operation>
std::pair<boost::system::error_code, std::size_t> run(Pair& pair, Operation operation) {
  std::pair<boost::system::error_code, std::size_t> out;
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await operation();
        out = {ec, n};
      },
      asio::detached);
  pair.io.run();
  return out;
}

TEST(TcpOrTls, WritesASequenceOfMoreBuffersThanOneWriteTakesWhole) {
  Pair pair;
  auto parts = pieces();
  std::vector<asio::const_buffer> buffers;
  std::string whole;
  for (const auto& p : parts) {
    buffers.push_back(asio::buffer(p));
    whole += p;
  }
  EXPECT_FALSE(pair.client->secure());
  auto [ec, written] = run(pair, [&] { return asio::async_write(*pair.client, buffers, kTuple); });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(written, whole.size());
  pair.client->next_layer().close();  // a short write ends the read below instead of holding it
  std::string got(whole.size() + 1, '\0');
  got.resize(asio::read(pair.server, asio::buffer(got), ec));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, whole);
}

TEST(TcpOrTls, ReadsIntoASequenceOfMoreBuffersThanOneReadTakes) {
  Pair pair;
  auto parts = pieces();
  std::string whole;
  for (const auto& p : parts) whole += p;
  asio::write(pair.server, asio::buffer(whole));
  pair.server.shutdown(tcp::socket::shutdown_send);  // a short read ends instead of waiting
  // Fresh pieces of the same sizes, filled by the read in order.
  std::vector<std::string> into;
  std::vector<asio::mutable_buffer> buffers;
  for (const auto& p : parts) into.push_back(std::string(p.size(), '\0'));
  for (auto& p : into) buffers.push_back(asio::buffer(p));
  auto [ec, read] = run(pair, [&] { return asio::async_read(*pair.client, buffers, kTuple); });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(read, whole.size());
  EXPECT_EQ(into, parts);
}

// One write or read of some, as the HTTP and WebSocket code above the stream calls it, moves
// bytes past a run of empty buffers longer than it takes: none moved would read as the end.
TEST(TcpOrTls, OneWriteOrReadOfSomeMovesBytesPastEmptyBuffers) {
  Pair pair;
  std::string payload = "payload";
  std::vector<asio::const_buffer> out(TcpOrTls::kMaxBuffers + 1);
  out.push_back(asio::buffer(payload));
  auto [wec, written] = run(pair, [&] { return pair.client->async_write_some(out, kTuple); });
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_EQ(written, payload.size());

  asio::write(pair.server, asio::buffer(payload));
  std::string into(payload.size(), '\0');
  std::vector<asio::mutable_buffer> in(TcpOrTls::kMaxBuffers + 1);
  in.push_back(asio::buffer(into));
  pair.io.restart();
  auto [rec, read] = run(pair, [&] { return pair.client->async_read_some(in, kTuple); });
  EXPECT_FALSE(rec) << rec.message();
  EXPECT_GT(read, 0u);
  EXPECT_EQ(into.substr(0, read), payload.substr(0, read));
}

// A certificate of its own for a listener on this machine; the client here checks none.
void use_self_signed(asio::ssl::context& context) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASSERT_TRUE(key && cert);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  EXPECT_EQ(SSL_CTX_use_certificate(context.native_handle(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(context.native_handle(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// A WebSocket's end over TLS closes the TLS session before the connection: the peer reads a
// clean end (TLS's close_notify), not a connection cut short.
TEST(TcpOrTls, TheEndOfAWebSocketOverTlsClosesTheSessionFirst) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  boost::beast::tcp_stream tcp(io);
  tcp.connect(acceptor.local_endpoint());
  asio::ssl::context server_context(asio::ssl::context::tls_server);
  use_self_signed(server_context);
  asio::ssl::context client_context(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> server(acceptor.accept(), server_context);
  TcpOrTls client(std::move(tcp), client_context);
  EXPECT_TRUE(client.secure());

  boost::system::error_code server_read;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await server.async_handshake(asio::ssl::stream_base::server, kTuple);
        EXPECT_FALSE(ec) << ec.message();
        char byte = 0;
        std::tie(server_read, std::ignore) = co_await server.async_read_some(asio::buffer(&byte, 1), kTuple);
        server.next_layer().close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await client.async_handshake(asio::ssl::stream_base::client, kTuple);
        EXPECT_FALSE(ec) << ec.message();
        async_teardown(boost::beast::role_type::client, client, [&](boost::system::error_code) { ended = true; });
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(server_read, asio::error::eof) << server_read.message();
  EXPECT_FALSE(client.next_layer().socket().is_open());
}

}  // namespace
}  // namespace tolvara::net
