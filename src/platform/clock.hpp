#pragma once

#include <chrono>
#include <cstdint>

namespace tolvara {

// Whole seconds since 1970; 0 when the clock is earlier.
inline std::uint64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Milliseconds since 1970; 0 when the clock is earlier.
inline std::uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace tolvara
