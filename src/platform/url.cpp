#include "platform/url.hpp"
#include "platform/text.hpp"

#include <arpa/inet.h>

#include <array>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace tolvara::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ---- Escaping ----------------------------------------------------------------------------

// The standard's percent-encode sets, each a superset of the one before.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

void append_escaped(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      append_escaped(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- Hosts -------------------------------------------------------------------------------

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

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

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// Nothing: not an IPv4 address (the whole address fails).
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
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

// The shortest form: lower-case hexadecimal, the first longest run of two or more zero
// pieces written as "::".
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

}  // namespace

std::optional<Host> parse_host(std::string_view raw, bool special) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return std::nullopt;
    auto v6 = parse_ipv6(raw.substr(1, raw.size() - 2));
    if (!v6) return std::nullopt;
    return Host{HostKind::ipv6, std::move(*v6)};
  }
  if (!special) {
    for (char c : raw) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (raw.empty()) return Host{HostKind::empty, {}};
    return Host{HostKind::opaque, encode(raw, EncodeSet::c0_control)};
  }
  std::string name = percent_decode(raw);
  if (name.empty()) return std::nullopt;
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    // Names outside ASCII would need IDNA processing: refused rather than guessed at.
    if (u >= 0x80 || forbidden_domain_char(u)) return std::nullopt;
    c = lower(c);
  }
  if (ends_in_number(name)) {
    auto v4 = parse_ipv4(name);
    if (!v4) return std::nullopt;
    return Host{HostKind::ipv4, std::move(*v4)};
  }
  return Host{HostKind::domain, std::move(name)};
}

namespace {

// ---- Paths -------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path after the authority (or after "scheme:" when it begins with "/"), with its dot
// segments resolved.
std::string parse_path(std::string_view text, bool special) {
  std::vector<std::string> segments;
  if (text.empty() && !special) return {};
  if (text.starts_with('/')) text.remove_prefix(1);  // the "/" that opens it
  auto pieces = split(text, '/');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string segment = encode(pieces[i], EncodeSet::path);
    bool last = i + 1 == pieces.size();
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Reads "user:password@host:port" into the address; false when it is no authority.
bool parse_authority(std::string_view authority, bool special, Url& url) {
  std::string_view hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (hostport.empty()) return false;
    auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
  }

  std::string_view host_text = hostport;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    char c = hostport[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      host_text = hostport.substr(0, i);
      port_text = hostport.substr(i + 1);
      if (host_text.empty()) return false;
      break;
    }
  }
  if (special && host_text.empty()) return false;
  auto host = parse_host(host_text, special);
  if (!host) return false;
  url.host = std::move(*host);

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return false;
    }
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  return true;
}

// A "file" address's host: any name but "localhost", which counts as none.
bool parse_file_host(std::string_view text, Url& url) {
  if (text.empty()) {
    url.host = Host{HostKind::empty, {}};
    return true;
  }
  auto host = parse_host(text, true);
  if (!host) return false;
  if (host->kind == HostKind::domain && host->text == "localhost") host = Host{HostKind::empty, {}};
  url.host = std::move(*host);
  return true;
}

}  // namespace

std::string Host::serialize() const { return kind == HostKind::ipv6 ? "[" + text + "]" : text; }

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    out += "/.";  // keeps the path from reading as an authority
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<SchemeAndRest> split_scheme(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() &&
         (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  SchemeAndRest out;
  for (char c : s.substr(0, colon)) out.scheme += lower(c);
  out.rest = s.substr(colon + 1);
  return out;
}

std::optional<Url> parse(std::string_view input) {
  auto split = split_scheme(input);
  if (!split) return std::nullopt;
  Url url;
  url.scheme = std::move(split->scheme);
  std::string_view rest = split->rest;
  const bool special = url.special();

  // Fragment and query first: neither can hold the other's opening character.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, question);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      if (!parse_file_host(rest.substr(0, end), url)) return std::nullopt;
      rest.remove_prefix(end);
    } else {
      url.host = Host{HostKind::empty, {}};
    }
  } else if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    if (!parse_authority(rest.substr(0, end), true, url)) return std::nullopt;
    rest.remove_prefix(end);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    if (!parse_authority(rest.substr(0, end), false, url)) return std::nullopt;
    rest.remove_prefix(end);
  } else if (!rest.starts_with('/')) {
    url.opaque_path = true;
    url.path = encode(rest, EncodeSet::c0_control);
    return url;
  }

  if (special) {
    std::string unified(rest);
    for (char& c : unified) {
      if (c == '\\') c = '/';
    }
    url.path = parse_path(unified, true);
  } else {
    url.path = parse_path(rest, false);
  }
  return url;
}

std::optional<std::string> host_of(std::string_view address) {
  auto parsed = parse(address);
  if (!parsed || !parsed->host || parsed->host->kind == HostKind::empty) return std::nullopt;
  std::string host = parsed->host->serialize();
  for (char& c : host) c = lower(c);
  return host;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool same_origin(const Url& a, const Url& b) {
  auto tuple = [](const Url& u) { return default_port(u.scheme).has_value() && u.host.has_value(); };
  if (!tuple(a) || !tuple(b)) return false;
  return a.scheme == b.scheme && *a.host == *b.host &&
         a.port.value_or(*default_port(a.scheme)) == b.port.value_or(*default_port(b.scheme));
}

std::string encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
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

Pairs parse_form(std::string_view text) {
  auto decode = [](std::string_view part) {
    std::string plus_as_space(part);
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    return text::utf8_lossy(percent_decode(plus_as_space));
  };
  Pairs pairs;
  for (std::string_view piece : split(text, '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

std::string serialize_form(const Pairs& pairs) {
  auto append = [](std::string& out, std::string_view text) {
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
        out += ch;
      } else if (ch == ' ') {
        out += '+';
      } else {
        append_escaped(out, c);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append(out, name);
    out += '=';
    append(out, value);
  }
  return out;
}

Pairs query_pairs(const Url& url) { return url.query ? parse_form(*url.query) : Pairs{}; }

std::optional<std::string> first_query_value(const Url& url, std::string_view name) {
  for (auto& [n, v] : query_pairs(url)) {
    if (n == name) return std::move(v);
  }
  return std::nullopt;
}

void append_query_pair(Url& url, std::string_view name, std::string_view value) {
  Pairs pairs = query_pairs(url);
  pairs.emplace_back(name, value);
  url.query = serialize_form(pairs);
}

}  // namespace tolvara::url
