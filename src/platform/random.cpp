#include "platform/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "platform/encoding.hpp"

namespace tolvara::random {

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  return out;
}

std::string alnum(std::size_t n) {
  static constexpr char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (unsigned char c : bytes(n)) {
      if (c < 248 && out.size() < n) out += set[c % 62];  // 248 = 4 * 62: no modulo bias
    }
  }
  return out;
}

std::string random_token() { return encoding::base64url_nopad(bytes(32)); }

}  // namespace tolvara::random
