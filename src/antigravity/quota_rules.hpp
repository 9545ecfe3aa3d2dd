// How a refusal of Google's tells that a model's quota is used up, and for how long.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvara::antigravity {

// A span of time of up to 2^64 seconds, to the nanosecond.
struct Delay {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  auto operator<=>(const Delay&) const = default;
};

// "1h30m", "2m30.5s", "850ms": groups of a number and a unit (h, m, s, ms). Parsing stops
// at the first thing that is not a whole group; nothing without one group.
std::optional<Delay> parse_delay(std::string_view text);

// For a 429 whose error says the quota (not the capacity) is used up: the delay it names
// when that is over a minute, or a zero delay when it names none. Nothing otherwise.
std::optional<Delay> parse_quota_error(int status, std::string_view body);

}  // namespace tolvara::antigravity
