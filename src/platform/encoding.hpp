// Base64 (standard and unpadded URL-safe alphabets), hexadecimal and digests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvara::encoding {

std::string base64(std::string_view bytes);
std::string base64url_nopad(std::string_view bytes);
// Accepts the standard alphabet with padding; nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::string hex_lower(std::string_view bytes);

std::string sha256(std::string_view bytes);  // raw 32 bytes
std::string sha1(std::string_view bytes);    // raw 20 bytes

// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tolvara::encoding
