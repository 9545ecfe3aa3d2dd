#include "supplier_tunnel/proxy.hpp"
#include "platform/text.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/url.hpp"

namespace tolvara::supplier_tunnel {
namespace {

// --- A URL reader for proxy addresses -------------------------------------------------
// It follows the WHATWG URL standard as far as a proxy address needs: scheme, user
// information, host (read by the shared address reader) and port. Path, query and
// fragment are skipped. Unlike a full address, it keeps a port that is the scheme's usual
// one.

struct ProxyUrl {
  std::string scheme;    // lower case
  std::string username;  // in the escaped form the reader keeps
  std::string password;
  std::optional<std::string> host;  // without IPv6 brackets
  std::optional<std::uint16_t> port;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<ProxyUrl> read_url(std::string_view input) {
  auto split = url::split_scheme(input);
  if (!split) return std::nullopt;
  ProxyUrl url;
  url.scheme = std::move(split->scheme);
  std::string_view rest = split->rest;

  bool special = is_special(url.scheme);
  if (url.scheme == "file") return url;  // never a proxy; its host rules are its own
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return url;  // no authority: no host
  }

  std::string_view delimiters = special ? std::string_view("/?#\\") : std::string_view("/?#");
  std::string_view authority = rest.substr(0, rest.find_first_of(delimiters));

  std::string_view hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (hostport.empty()) return std::nullopt;
    auto sep = userinfo.find(':');
    url.username = userinfo.substr(0, sep);
    if (sep != std::string_view::npos) url.password = userinfo.substr(sep + 1);
  }

  std::string_view host_text = hostport;
  std::optional<std::string_view> port_text;
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (auto c = hostport.find(':'); c != std::string_view::npos) {
    host_text = hostport.substr(0, c);
    port_text = hostport.substr(c + 1);
  }

  if (host_text.empty()) {
    if (special || port_text) return std::nullopt;
  } else {
    auto h = url::parse_host(host_text, special);
    if (!h) return std::nullopt;
    if (!h->text.empty()) url.host = std::move(h->text);  // IPv6 without its brackets
  }

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  return url;
}

// The value of the first pair of "x=" + text read as form data.
std::string form_value(std::string_view text) {
  text = text.substr(0, text.find('&'));
  std::string plus_as_space(text);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  return text::utf8_lossy(url::percent_decode(plus_as_space));
}

}  // namespace

std::string_view proxy_kind_name(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::socks5: return "socks5";
    case ProxyKind::socks5h: return "socks5h";
    case ProxyKind::http: return "http";
  }
  return "http";
}

std::expected<ProxyConfig, std::string> parse_proxy(std::string_view text) {
  auto url = read_url(text);
  if (!url) return std::unexpected("the proxy is not a URL");
  ProxyConfig proxy;
  if (url->scheme == "http") {
    proxy.kind = ProxyKind::http;
  } else if (url->scheme == "socks5") {
    proxy.kind = ProxyKind::socks5;
  } else if (url->scheme == "socks5h") {
    proxy.kind = ProxyKind::socks5h;
  } else {
    return std::unexpected(fmt::format("proxy scheme {} is not supported (socks5, socks5h, http)", url->scheme));
  }
  if (!url->host) return std::unexpected("the proxy has no host");
  proxy.host = std::move(*url->host);
  // A port written in the address counts even when it is the scheme's usual one.
  proxy.port = url->port.value_or(proxy.kind == ProxyKind::http ? 8080 : 1080);
  if (!url->username.empty()) proxy.user = form_value(url->username);
  if (!url->password.empty()) proxy.password = form_value(url->password);
  // A proxy that could never be used is refused now rather than retried for ever.
  if (proxy.kind != ProxyKind::http) {
    if (auto problem = socks_credentials_problem(proxy.user, proxy.password)) {
      return std::unexpected(fmt::format("proxy: {}", *problem));
    }
  }
  return proxy;
}

std::optional<std::string_view> socks_credentials_problem(const std::optional<std::string>& user,
                                                          const std::optional<std::string>& password) {
  constexpr std::size_t max_field = 255;
  if (!user) return std::nullopt;
  if (user->empty() || user->size() > max_field) return "the user name must be 1 to 255 bytes";
  if (!password || password->empty() || password->size() > max_field) return "the password must be 1 to 255 bytes";
  return std::nullopt;
}

std::string proxy_display(const ProxyConfig& proxy) {
  return fmt::format("{}://{}{}:{}", proxy_kind_name(proxy.kind), proxy.user ? *proxy.user + "@" : std::string(),
                     proxy.host, proxy.port);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

std::optional<ProxyConfig> proxy_for_server(std::string_view host, const std::optional<ProxyConfig>& proxy) {
  if (is_loopback_host(host)) return std::nullopt;
  return proxy;
}

}  // namespace tolvara::supplier_tunnel
