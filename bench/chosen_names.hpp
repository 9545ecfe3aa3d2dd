// Member names as a hostile body would choose them, for the JSON benchmarks: names that
// all have one hash under the unkeyed string hash of the C++ library (std::hash of a
// string_view, the hash the JSON readers once placed names by), and ordinary names of the
// same length beside them.
//
// The library's hash takes a 16-byte text in two 8-byte blocks, each through a step that
// can be run backwards; so for any first block there is a second block that brings the
// state to a chosen value, and every such name ends with the same hash. Names are kept to
// printable ASCII without a quote or a backslash, so that they are written in JSON as
// they are; finding 32,000 of them takes a fraction of a second.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace bench {

namespace old_hash {

// The library's 64-bit multiplicative hash of a text whose length is a multiple of 8.
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration: each step doubles the correct low bits
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

constexpr std::uint64_t block(std::uint64_t k) { return shift_mix(k * kMul) * kMul; }
constexpr std::uint64_t unblock(std::uint64_t v) { return shift_mix(v * kMulInverse) * kMulInverse; }
static_assert(unblock(block(0x0123456789abcdefULL)) == 0x0123456789abcdefULL);

inline std::uint64_t load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The state after the first block of a 16-byte text.
inline std::uint64_t after_first(std::uint64_t first) { return ((kSeed ^ (16 * kMul)) ^ block(first)) * kMul; }

}  // namespace old_hash

inline bool plain(std::uint64_t block) {
  for (int i = 0; i < 8; ++i) {
    auto c = static_cast<unsigned char>(block >> (8 * i));
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

inline std::uint64_t random_plain_block(std::mt19937_64& random) {
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint64_t c;
    do {
      c = 0x20 + random() % 95;
    } while (c == '"' || c == '\\');
    out |= c << (8 * i);
  }
  return out;
}

inline std::string text_of(std::uint64_t first, std::uint64_t second) {
  std::string out(16, '\0');
  std::memcpy(out.data(), &first, 8);
  std::memcpy(out.data() + 8, &second, 8);
  return out;
}

// `count` different 16-byte names that all hash alike under std::hash<std::string_view>.
// Ends the program when this library's hash is not the one above.
inline std::vector<std::string> colliding_names(std::size_t count, std::uint64_t seed = 57) {
  std::mt19937_64 random(seed);
  // The value the state takes before its last multiplication, the same for every name.
  const std::uint64_t target = random();
  std::unordered_set<std::uint64_t> firsts;
  std::vector<std::string> names;
  names.reserve(count);
  while (names.size() < count) {
    std::uint64_t first = random_plain_block(random);
    std::uint64_t second = old_hash::unblock(target ^ old_hash::after_first(first));
    if (!plain(second) || !firsts.insert(first).second) continue;
    names.push_back(text_of(first, second));
  }
  const std::size_t hash = std::hash<std::string_view>{}(names.front());
  for (const std::string& name : names) {
    if (std::hash<std::string_view>{}(name) != hash) {
      std::fprintf(stderr, "this C++ library's string hash is not the one the chosen names are made for\n");
      std::exit(1);
    }
  }
  return names;
}

// `count` different 16-byte names of the same alphabet, as a body would usually have.
inline std::vector<std::string> ordinary_names(std::size_t count, std::uint64_t seed = 75) {
  std::mt19937_64 random(seed);
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  names.reserve(count);
  while (names.size() < count) {
    std::string name = text_of(random_plain_block(random), random_plain_block(random));
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

// {"<name>":0,...} of the given names.
inline std::string object_of(const std::vector<std::string>& names) {
  std::string text = "{";
  for (const std::string& name : names) {
    if (text.size() > 1) text += ',';
    text += '"';
    text += name;
    text += "\":0";
  }
  return text + "}";
}

}  // namespace bench
