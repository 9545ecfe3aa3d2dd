// Opening the supplier tunnel's byte stream to the service: directly, through a SOCKS5
// proxy (RFC 1928 CONNECT, with the user name and password method of RFC 1929 when the
// proxy address has a user), or through an HTTP proxy's CONNECT method. Everything, name
// resolution included, happens within one time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/runtime.hpp"
#include "supplier_tunnel/proxy.hpp"

namespace tolvara::supplier_tunnel {

using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds tunnel_connect_timeout{15};

struct ConnectError {
  enum class Kind { timed_out, failed };
  Kind kind = Kind::failed;
  std::string text;  // "connect timed out" for timed_out
  bool operator==(const ConnectError&) const = default;
};

// A host (name or IP literal without brackets) and port to addresses, in the resolver's
// order; the error is the resolver's text. An empty list is a valid answer.
using ResolveResult = std::expected<std::vector<tcp::endpoint>, std::string>;
using Resolver = std::function<Task<ResolveResult>(std::string host, std::uint16_t port)>;

// The operating system's resolver.
Task<ResolveResult> system_resolve(std::string host, std::uint16_t port);

struct ConnectOptions {
  std::chrono::steady_clock::duration limit = tunnel_connect_timeout;
  Resolver resolve;  // empty: system_resolve
};

// A TCP stream connected, through the proxy if one is given, to host and port (a name or
// an IP literal without brackets). When the limit passes first, the work is abandoned, its
// sockets are closed, and the error is of kind timed_out. The stream has TCP_NODELAY set
// and carries no byte of the proxy's answer.
Task<std::expected<tcp::socket, ConnectError>> open_stream(std::string host, std::uint16_t port,
                                                           std::optional<ProxyConfig> proxy,
                                                           ConnectOptions options = {});

// Where a SOCKS5 proxy is asked to connect: an address (socks5, or an IP literal) or a
// name the proxy resolves (socks5h).
struct Socks5Target {
  std::variant<asio::ip::address, std::string> host;
  std::uint16_t port = 0;
};

// The SOCKS5 exchange on a connection open to the proxy. With a user, authenticates with
// user and password (each must be 1 to 255 bytes; a missing password is empty); without,
// asks for no authentication. The error is the exchange's own text.
Task<std::expected<void, std::string>> socks5_connect(tcp::socket& socket, const Socks5Target& target,
                                                      const std::optional<std::string>& user,
                                                      const std::optional<std::string>& password);

// The CONNECT exchange on a connection open to an HTTP proxy. The answer head is read
// byte by byte, so that the stream is left right after it. Errors: the operating system's
// text, "proxy closed the connection", "proxy answer too long", "proxy refused CONNECT ({})".
Task<std::expected<void, std::string>> http_connect(tcp::socket& socket, std::string_view host, std::uint16_t port,
                                                    const ProxyConfig& proxy);

// The status of a proxy's answer head: the second word of its first line as an unsigned
// 16-bit number (one leading "+" allowed), 0 when missing or unreadable.
std::uint16_t connect_answer_status(std::string_view head);

}  // namespace tolvara::supplier_tunnel
