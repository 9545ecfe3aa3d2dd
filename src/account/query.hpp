// Query strings built from the page's filters for the service's list endpoints.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tolvara::account {

// The longest filter value sent, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaxQueryValueBytes = 200;

// "?key=value&..." (form-urlencoded) for the keys that `values` holds, in the order of
// `keys`, not of the map. Values are trimmed of white space; an empty one or one over 200
// bytes is left out. With no pair left the result is empty, so the path carries no "?".
std::string build_query(const std::map<std::string, std::string>& values, std::span<const std::string_view> keys);

}  // namespace tolvara::account
