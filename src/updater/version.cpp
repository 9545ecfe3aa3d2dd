#include "updater/version.hpp"

#include <fmt/format.h>

#include <cctype>

#include "platform/semver.hpp"

namespace tolvara::updater {
namespace {

int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return -1;
  }
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

bool is_update_required(std::string_view min_supported_version, std::string_view running) {
  auto minimum = semver::parse(min_supported_version);
  auto current = semver::parse(running);
  return minimum && current && semver::compare(*current, *minimum) < 0;
}

std::optional<std::string> format_pub_date(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  int year_hi = two_digits(s, 0), year_lo = two_digits(s, 2);
  int month = two_digits(s, 5), day = two_digits(s, 8);
  int hour = two_digits(s, 11), minute = two_digits(s, 14), second = two_digits(s, 17);
  if (year_hi < 0 || year_lo < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::string fraction;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) fraction += s[at++];
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  std::string_view zone = s.substr(at);
  char sign = '+';
  int off_h = 0, off_m = 0;
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    off_h = two_digits(zone, 1);
    off_m = two_digits(zone, 4);
    if (off_h < 0 || off_h > 23 || off_m < 0 || off_m > 59) return std::nullopt;
    if (zone[0] == '-' && (off_h != 0 || off_m != 0)) sign = '-';
  } else {
    return std::nullopt;
  }
  return fmt::format("{:02}{:02}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", year_hi, year_lo, month, day, hour,
                     minute, second, fraction, sign, off_h, off_m);
}

}  // namespace tolvara::updater
