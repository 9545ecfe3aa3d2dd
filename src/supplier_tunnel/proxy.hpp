// The proxy the supplier tunnel reaches the service through, as the seller gives it: a
// URL of scheme socks5 (the server's name resolved here), socks5h (the name sent to the
// proxy) or http (HTTP CONNECT). Opening the stream through it: proxy_connect.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvara::supplier_tunnel {

enum class ProxyKind { socks5, socks5h, http };

struct ProxyConfig {
  ProxyKind kind = ProxyKind::http;
  std::string host;  // an IPv6 literal without its square brackets
  std::uint16_t port = 0;
  std::optional<std::string> user;      // decoded; absent when the URL has none
  std::optional<std::string> password;  // decoded; absent when the URL has none
  bool operator==(const ProxyConfig&) const = default;
};

// "socks5", "socks5h" or "http".
std::string_view proxy_kind_name(ProxyKind kind);

// Reads a proxy URL (white space around it ignored). Errors: "the proxy is not a URL",
// "proxy scheme {} is not supported (socks5, socks5h, http)", "the proxy has no host", and
// for the SOCKS kinds "proxy: " followed by socks_credentials_problem's text.
// The port defaults to 8080 for http and 1080 for the SOCKS kinds; user and password are
// decoded like form values ("+" is a space, percent escapes decoded, cut at "&").
std::expected<ProxyConfig, std::string> parse_proxy(std::string_view text);

// SOCKS5's user name and password method carries each in 1 to 255 bytes: with a user, what
// keeps the pair from being sent ("the user name must be 1 to 255 bytes", "the password
// must be 1 to 255 bytes"); nothing without a user (no authentication) or when it fits.
std::optional<std::string_view> socks_credentials_problem(const std::optional<std::string>& user,
                                                          const std::optional<std::string>& password);

// "{kind}://{user@}{host}:{port}"; never the password.
std::string proxy_display(const ProxyConfig& proxy);

// Exactly "localhost", an IPv4 address in 127.0.0.0/8, or the IPv6 address ::1 (without
// brackets). Names are not resolved.
bool is_loopback_host(std::string_view host);

// The proxy to use for a tunnel server on host: none for a loopback host, so that a local
// server is never reached, and its token never sent, through a proxy.
std::optional<ProxyConfig> proxy_for_server(std::string_view host, const std::optional<ProxyConfig>& proxy);

}  // namespace tolvara::supplier_tunnel
