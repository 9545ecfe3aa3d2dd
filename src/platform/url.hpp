// Web addresses read the way browsers read them (the WHATWG URL Standard, absolute
// addresses only), and the application/x-www-form-urlencoded format of queries.
//
// Covered: every scheme, special or not; user information; hosts as domains (ASCII only:
// a name that would need IDNA processing is refused), IPv4 in all its number forms, IPv6
// and the opaque hosts of other schemes; ports with the default one dropped; paths with
// their dot segments; opaque paths; query and fragment with the standard's escaping.
// Not covered: relative addresses, and the Windows drive-letter rules of "file" paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvara::url {

enum class HostKind {
  domain,  // a special scheme's name, in lower case
  ipv4,    // dotted decimal
  ipv6,    // shortest form, without brackets
  opaque,  // another scheme's host, as written (escaped)
  empty,   // "file:///x", "tolvara:///x"
};

struct Host {
  HostKind kind = HostKind::empty;
  std::string text;

  bool operator==(const Host&) const = default;
  // As it stands in an address: an IPv6 address in brackets.
  std::string serialize() const;
};

struct Url {
  std::string scheme;    // lower case
  std::string username;  // escaped
  std::string password;  // escaped
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // nothing when absent or the scheme's default
  std::string path;                   // as serialised: "", "/", "/a/b", or an opaque path
  bool opaque_path = false;
  std::optional<std::string> query;     // escaped, without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // escaped, without "#"; "" for a bare "#"

  // http, https, ws, wss, ftp and file.
  bool special() const;
  std::string serialize() const;
};

// The first step of reading an address: the text without leading and trailing C0 controls
// and spaces and without tabs and line breaks anywhere, split at its scheme's colon. The
// scheme is in lower case; nothing when the text does not start with a valid scheme.
struct SchemeAndRest {
  std::string scheme;
  std::string rest;  // what follows the colon
};
std::optional<SchemeAndRest> split_scheme(std::string_view input);

// An absolute address, or nothing when the text is not one.
std::optional<Url> parse(std::string_view input);

// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether both have the same tuple origin (scheme, host and port, an absent port being
// the scheme's default). Schemes without a tuple origin never match, not even themselves.
bool same_origin(const Url& a, const Url& b);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads name=value pairs: "+" is a space, percent escapes are decoded, bytes that are not
// UTF-8 become U+FFFD; empty pieces between "&" are skipped.
Pairs parse_form(std::string_view text);
// Writes pairs: every byte but A-Z, a-z, 0-9, "*", "-", "." and "_" escaped, a space as "+".
std::string serialize_form(const Pairs& pairs);

// The decoded query pairs of an address (none without a query).
Pairs query_pairs(const Url& url);
// The first value of that name in the address's query, decoded.
std::optional<std::string> first_query_value(const Url& url, std::string_view name);
// Appends one pair to the address's query, as a page's URLSearchParams.append does.
void append_query_pair(Url& url, std::string_view name, std::string_view value);

// A host as an address's authority writes it: for a special scheme (percent-decoded, a
// name in lower case, IPv4 numbers written out) or another one (kept as written, escaped);
// IPv6 in brackets either way. Nothing when it is no valid host.
std::optional<Host> parse_host(std::string_view text, bool special);

// The host of an absolute address as it stands there (IPv6 in brackets), in ASCII lower
// case; nothing when the text is no absolute address or has no host.
std::optional<std::string> host_of(std::string_view address);

// Every byte but the unreserved ones (A-Z, a-z, 0-9, "-", ".", "_", "~") percent-escaped:
// the text stays one path segment or one query value whatever it holds.
std::string encode_component(std::string_view text);

// Percent escapes decoded to bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tolvara::url
