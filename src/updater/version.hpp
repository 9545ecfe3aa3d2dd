// Version texts and dates of the release manifest: semantic versions with their ordering,
// and the publication date as the page shows it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // Major, minor and patch by number; then a version without pre-release above one with
  // it, pre-release identifiers as semantic versioning orders them; then build metadata
  // (none first, then identifier by identifier, numbers below words).
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// "1.2.3", "1.2.3-beta.1", "1.2.3+build.5": no leading "v", no leading zeros in numbers.
std::optional<Version> parse_version(std::string_view text);

// The running version is lower than the manifest's minimum supported version; false when
// either text is not a version.
bool is_update_required(std::string_view min_supported_version, std::string_view running = TVA_VERSION);

// An RFC 3339 date and time ("2025-03-01T07:30:00.5+07:00", "...Z") written as
// "2025-03-01 7:30:00.5 +07:00:00": hour without a leading zero, the fraction without
// trailing zeros but with at least one digit, the offset with seconds. Nothing when the
// text is not such a date.
std::optional<std::string> format_pub_date(std::string_view rfc3339);

}  // namespace tolvara::updater
