// What the libFuzzer targets share: the input as text, and a check that ends the run with
// the broken condition named, so that the failure's log says which promise did not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolvara::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: does not hold: %s\n", file, line, condition);
  std::abort();
}

}  // namespace tolvara::fuzz

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : ::tolvara::fuzz::broken(#condition, __FILE__, __LINE__))
