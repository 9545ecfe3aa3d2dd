// The service's two origins, built into the program and normalised once.
#pragma once

#include <string>
#include <string_view>

namespace tolvara::account {

// Trims white space, keeps the value only when it begins "https://" or "http://" (else
// the default), and drops every trailing "/".
std::string normalize_origin(std::string_view value, std::string_view fallback);

const std::string& api_base_url();
// Tests only (the program never calls it): the API origin becomes the given one, for a
// fake service on this computer, provided nothing has read the origin yet. Whether the
// origin is now the given one.
bool set_api_origin_for_tests(std::string_view origin);
const std::string& site_base_url();
// The API origin immediately followed by the path.
std::string api_url(std::string_view path);

// The API origin's host in lower case ("[::1]" for an IPv6 address); empty when the
// origin has none. It names the keyring entries of the service's sign-ins.
std::string service_host();

}  // namespace tolvara::account
