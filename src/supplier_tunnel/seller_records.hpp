// The seller's options as the page sends them to be saved, with the daily selling window
// that the stored settings keep too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace tolvara::supplier_tunnel {

// A daily window, "HH:MM" to "HH:MM" as the commands write them.
struct SellingHours {
  std::string start;
  std::string end;

  bool operator==(const SellingHours&) const = default;
};

struct SellInput {
  std::string local_url;
  std::string local_kind;
  std::uint32_t max_concurrency = 0;
  std::optional<SellingHours> hours;               // none: no selling window
  std::optional<std::int32_t> utc_offset_minutes;  // none: the stored value stays

  bool operator==(const SellInput&) const = default;
};

// {"start", "end"} or a two-element array; both required.
std::expected<SellingHours, std::string> read_selling_hours(const json::Json& value);

// From {"local_url", "local_kind", "max_concurrency", "hours", "utc_offset_minutes"} or an
// array of the five in that order; hours and utc_offset_minutes null or absent are none.
// The error is the reader's text.
std::expected<SellInput, std::string> read_sell_input(const json::Json& value);

}  // namespace tolvara::supplier_tunnel
