// Secure random values from the system's generator (OpenSSL's DRBG).
#pragma once

#include <cstddef>
#include <string>

namespace tolvara::random {

std::string bytes(std::size_t n);
// n characters of A-Z, a-z and 0-9.
std::string alnum(std::size_t n);
// 32 random bytes as unpadded URL-safe Base64: 43 characters.
std::string random_token();

}  // namespace tolvara::random
