#include "antigravity/relay/exchange.hpp"

#include <strings.h>
#include <time.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace tolvara::antigravity {

std::string_view uri_path(std::string_view uri) {
  std::string_view rest = uri;
  // The absolute form: skip "scheme://authority".
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos && rest.find('/') > scheme_end) {
    rest = rest.substr(scheme_end + 3);
    std::size_t path_at = rest.find_first_of("/?#");
    rest = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

std::optional<std::uint64_t> content_length_of(const std::vector<http::Header>& headers) {
  for (const auto& h : headers) {
    if (!same_header_name(h.name, "content-length")) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
    if (ec != std::errc() || end != h.value.data() + h.value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool same_header_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (same_header_name(h.name, name)) return true;
  }
  return false;
}

bool connection_header(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (same_header_name(name, h)) return true;
  }
  return false;
}

}  // namespace tolvara::antigravity
