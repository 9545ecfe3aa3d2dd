// Version texts and dates of the release manifest: the rule for a required update, and the
// publication date as the page shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvara::updater {

// The running version is lower than the manifest's minimum supported version; false when
// either text is not a version.
bool is_update_required(std::string_view min_supported_version, std::string_view running = TVA_VERSION);

// An RFC 3339 date and time ("2025-03-01T07:30:00.5+07:00", "...Z") written as
// "2025-03-01 7:30:00.5 +07:00:00": hour without a leading zero, the fraction without
// trailing zeros but with at least one digit, the offset with seconds. Nothing when the
// text is not such a date.
std::optional<std::string> format_pub_date(std::string_view rfc3339);

}  // namespace tolvara::updater
