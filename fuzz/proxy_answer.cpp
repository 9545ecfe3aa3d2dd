// libFuzzer target: what a proxy answers the supplier tunnel, SOCKS5 or HTTP CONNECT.
// The first byte picks the exchange (bit 0: HTTP, else SOCKS5), whether the proxy address
// has a user (bit 1) and the server asked for (bits 2-3: an IPv4 or IPv6 address or a
// name); the rest is every byte the proxy sends before it closes.
// The exchange ends without an exception escaping. It succeeds exactly when the proxy's
// answer is a complete and positive one, and then leaves the stream right after it: the
// bytes that follow the answer are the first the caller reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "harness.hpp"
#include "supplier_tunnel/proxy_connect.hpp"

namespace {

using namespace tolvara;
using namespace tolvara::supplier_tunnel;

constexpr std::size_t kLongestAnswer = 16'384;  // the HTTP answer head's limit: not tried here
constexpr std::string_view kUser = "seller";
constexpr std::string_view kPassword = "secret";

struct Target {
  std::string host;
  Socks5Target socks;
};

Target target_for(unsigned pick) {
  switch (pick & 3) {
    case 0: return {"203.0.113.7", {asio::ip::make_address("203.0.113.7"), 443}};
    case 1: return {"2001:db8::1", {asio::ip::make_address("2001:db8::1"), 443}};
    default: return {"api.tolvara.com", {std::string("api.tolvara.com"), 443}};
  }
}

// The length of a positive SOCKS5 answer at the front of the bytes, or nothing when they
// do not begin with one: the method choice, the user check's answer when a user was sent,
// then the reply with its bound address.
std::optional<std::size_t> socks5_answer_length(std::string_view bytes, bool with_user) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t need = 2;
  if (bytes.size() < need || at(0) != 0x05 || at(1) != (with_user ? 0x02 : 0x00)) return std::nullopt;
  if (with_user) {
    need += 2;
    if (bytes.size() < need || at(2) != 0x01 || at(3) != 0x00) return std::nullopt;
  }
  std::size_t reply = need;
  need += 4;
  if (bytes.size() < need || at(reply) != 0x05 || at(reply + 1) != 0x00) return std::nullopt;
  switch (at(reply + 3)) {
    case 0x01: need += 4 + 2; break;
    case 0x04: need += 16 + 2; break;
    case 0x03:
      if (bytes.size() < need + 1) return std::nullopt;
      need += 1 + at(reply + 4) + 2;
      break;
    default: return std::nullopt;
  }
  if (bytes.size() < need) return std::nullopt;
  return need;
}

// The length of the HTTP answer head ending in an empty line with status 200, or nothing.
std::optional<std::size_t> http_answer_length(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, end + 4);
  if (connect_answer_status(head) != 200) return std::nullopt;
  return head.size();
}

struct Exchange {
  bool finished = false;
  std::exception_ptr thrown;
  std::expected<void, std::string> result;
  std::string left;  // what the stream still holds after a success
};

// Runs one exchange against a peer that has sent answer and closed its sending side. A
// pair of local sockets stands in for the connection to the proxy: the exchange only
// reads and writes bytes on it.
Exchange exchange(bool http, bool with_user, const Target& target, std::string_view answer) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  for (std::size_t sent = 0; sent < answer.size();) {
    ssize_t n = ::send(fds[1], answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::shutdown(fds[1], SHUT_WR) == 0);

  Exchange out;
  {
    asio::io_context ctx;
    tcp::socket socket(ctx);
    socket.assign(tcp::v4(), fds[0]);
    std::optional<std::string> user;
    std::optional<std::string> password;
    if (with_user) {
      user = std::string(kUser);
      password = std::string(kPassword);
    }
    ProxyConfig proxy{ProxyKind::http, "proxy.test", 3128, user, password};
    auto task =
        http ? http_connect(socket, target.host, 443, proxy) : socks5_connect(socket, target.socks, user, password);
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, std::expected<void, std::string> r) {
      out.finished = true;
      out.thrown = e;
      out.result = std::move(r);
    });
    ctx.run();
    if (out.finished && !out.thrown && out.result) {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.left.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fds[1]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size - 1 >= kLongestAnswer) return 0;
  bool http = (data[0] & 1) != 0;
  bool with_user = (data[0] & 2) != 0;
  Target target = target_for(data[0] >> 2);
  std::string_view answer = fuzz::text_of(data + 1, size - 1);

  Exchange run = exchange(http, with_user, target, answer);
  FUZZ_CHECK(run.finished);
  FUZZ_CHECK(!run.thrown);
  auto length = http ? http_answer_length(answer) : socks5_answer_length(answer, with_user);
  FUZZ_CHECK(run.result.has_value() == length.has_value());
  if (length) FUZZ_CHECK(run.left == answer.substr(*length));
  if (!run.result) FUZZ_CHECK(!run.result.error().empty());

  // Only the answer's first line counts for its status.
  std::string_view first_line = answer.substr(0, answer.find('\n'));
  FUZZ_CHECK(connect_answer_status(answer) == connect_answer_status(first_line));
  return 0;
}
