// The service's two origins, built into the program and normalised once.
#pragma once

#include <string>
#include <string_view>

namespace tolvara::account {

// Trims white space, keeps the value only when it begins "https://" or "http://" (else
// the default), and drops every trailing "/".
std::string normalize_origin(std::string_view value, std::string_view fallback);

const std::string& api_base_url();
const std::string& site_base_url();
// The API origin immediately followed by the path.
std::string api_url(std::string_view path);

// The API origin's host in lower case ("[::1]" for an IPv6 address); empty when the
// origin has none. It names the keyring entries of the service's sign-ins.
std::string service_host();

// The text without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The first `count` characters (Unicode scalar values) of UTF-8 text; all of it when shorter.
std::string_view first_scalars(std::string_view text, std::size_t count);

}  // namespace tolvara::account
