#include "platform/tcp_or_tls.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvara::net
