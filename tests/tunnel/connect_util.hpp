// Helpers of the proxy connector tests: running one task to its end, an echo server, and
// opening a stream and talking over it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "supplier_tunnel/proxy_connect.hpp"
#include "support/loopback_server.hpp"

namespace tolvara::supplier_tunnel {

// Readable failure messages.
inline void PrintTo(const ConnectError& e, std::ostream* os) {
  *os << (e.kind == ConnectError::Kind::timed_out ? "timed_out: " : "failed: ") << e.text;
}

}  // namespace tolvara::supplier_tunnel

namespace tolvara::supplier_tunnel::testing {

using namespace std::chrono_literals;

// Runs a task on its own io_context until its result is there (or the budget is spent,
// which fails the test with an exception). Work the task left behind is dropped with the
// io_context.
template <class T>
T run_task(Task<T> task, std::chrono::seconds budget = 30s) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + budget;
  while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(20ms);
  }
  if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the task did not finish");
  return future.get();
}

// Reads exactly n bytes from a raw socket; fewer at end of stream.
inline std::string read_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Sends back whatever arrives until the peer closes.
inline void echo(test::Conn& c) {
  for (;;) {
    std::string bytes = c.read_some();
    if (bytes.empty() || !c.write(bytes)) return;
  }
}

struct Talk {
  bool connected = false;
  ConnectError error;
  std::string heard;  // what came back
  bool no_delay = false;
};

// Opens a stream, sends `say`, then reads `expect` bytes back.
inline Task<Talk> open_and_talk(std::string host, std::uint16_t port, std::optional<ProxyConfig> proxy,
                                ConnectOptions options = {}, std::string say = "ping", std::size_t expect = 4) {
  auto stream = co_await open_stream(std::move(host), port, std::move(proxy), std::move(options));
  Talk talk;
  if (!stream) {
    talk.error = stream.error();
    co_return talk;
  }
  talk.connected = true;
  tcp::no_delay no_delay;
  stream->get_option(no_delay);
  talk.no_delay = no_delay.value();
  if (!say.empty()) co_await asio::async_write(*stream, asio::buffer(say), asio::use_awaitable);
  std::string buffer(expect, '\0');
  auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  buffer.resize(n);
  talk.heard = buffer;
  co_return talk;
}

// A port on 127.0.0.1 that nothing listens on (free at the time of the call).
inline int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tolvara::supplier_tunnel::testing
