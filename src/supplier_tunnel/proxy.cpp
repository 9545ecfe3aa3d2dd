#include "supplier_tunnel/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace tolvara::supplier_tunnel {
namespace {

// --- A URL reader for proxy addresses -------------------------------------------------
// It follows the WHATWG URL standard as far as a proxy address needs: scheme, user
// information, host (domain, IPv4 in all its number forms, IPv6, opaque host of other
// schemes) and port. Path, query and fragment are skipped.

struct ProxyUrl {
  std::string scheme;  // lower case
  std::string username;  // in the escaped form the reader keeps
  std::string password;
  std::optional<std::string> host;  // without IPv6 brackets
  std::optional<std::uint16_t> port;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (n > 0xFFFFFFFFull * 256) n = 0xFFFFFFFFull * 256;  // far past every limit; stop growing
  }
  return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// Nothing: not an IPv4 address (the whole URL fails).
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// The IPv6 address in its shortest form: lower-case hexadecimal, the first longest run of
// two or more zero pieces written as "::".
std::optional<std::string> parse_ipv6(std::string_view text) {
  std::string s(text);
  in6_addr a{};
  if (s.empty() || ::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  std::array<unsigned, 8> piece{};
  for (int i = 0; i < 8; ++i) piece[i] = (unsigned{a.s6_addr[2 * i]} << 8) | a.s6_addr[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (piece[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && piece[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", piece[i]);
    if (i < 7) out += ':';
  }
  return out;
}

// A special scheme's host: percent-decoded, lower case, an IPv4 address written out.
// Names outside ASCII are not supported (they would need IDNA processing).
std::optional<std::string> parse_domain(std::string_view raw) {
  std::string host = percent_decode(raw);
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || forbidden_domain_char(u)) return std::nullopt;
    c = lower(c);
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// Another scheme's host: kept as written, bytes outside printable ASCII percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (forbidden_host_char(u)) return std::nullopt;
    if (u <= 0x1F || u >= 0x7F) {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<ProxyUrl> read_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;

  ProxyUrl url;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  for (char c : s.substr(0, colon)) url.scheme += lower(c);
  std::string_view rest = s.substr(colon + 1);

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
  } else if (host_text.starts_with('[')) {
    auto v6 = parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!v6) return std::nullopt;
    url.host = std::move(*v6);
  } else {
    auto h = special ? parse_domain(host_text) : parse_opaque_host(host_text);
    if (!h) return std::nullopt;
    if (!h->empty()) url.host = std::move(*h);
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
  return files::utf8_lossy(percent_decode(plus_as_space));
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
  return proxy;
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
