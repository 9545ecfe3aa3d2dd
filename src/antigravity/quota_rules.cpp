#include "antigravity/quota_rules.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/json.hpp"

namespace tolvara::antigravity {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<Delay> delay_at(const json::Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_delay(value.get_ref<const std::string&>());
}

}  // namespace

std::optional<Delay> parse_delay(std::string_view text) {
  double sum = 0;
  bool complete = false;
  std::size_t at = 0;
  while (at < text.size() && digit(text[at])) {
    std::size_t end = at;
    while (end < text.size() && (digit(text[end]) || text[end] == '.')) ++end;
    double number = 0;
    auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, number, std::chars_format::fixed);
    if (ec != std::errc() || ptr != text.data() + end) break;
    std::string_view rest = text.substr(end);
    double unit = 0;
    std::size_t unit_length = 1;
    if (rest.starts_with("ms")) {
      unit = 0.001;
      unit_length = 2;
    } else if (rest.starts_with('h')) {
      unit = 3600;
    } else if (rest.starts_with('m')) {
      unit = 60;
    } else if (rest.starts_with('s')) {
      unit = 1;
    } else {
      break;
    }
    sum += number * unit;
    complete = true;
    at = end + unit_length;
  }
  if (!complete || !std::isfinite(sum) || sum >= 18446744073709551616.0) return std::nullopt;
  double whole = std::floor(sum);
  auto seconds = static_cast<std::uint64_t>(whole);
  auto nanos = static_cast<std::uint64_t>(std::llround((sum - whole) * 1e9));
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    if (seconds == UINT64_MAX) return std::nullopt;
    ++seconds;
  }
  return Delay{seconds, static_cast<std::uint32_t>(nanos)};
}

std::optional<Delay> parse_quota_error(int status, std::string_view body) {
  if (status != 429) return std::nullopt;
  auto parsed = json::parse(body, json::RepeatedMembers::last_counts);
  if (!parsed) return std::nullopt;
  const json::Json* top = &*parsed;
  if (top->is_array()) {
    if (top->empty()) return std::nullopt;
    top = &top->front();
  }
  if (!top->is_object()) return std::nullopt;
  auto error_it = top->find("error");
  if (error_it == top->end() || !error_it->is_object()) return std::nullopt;
  const json::Json& error = *error_it;

  std::string message;
  if (auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get<std::string>();

  bool quota = false;
  if (auto it = error.find("status"); it != error.end() && it->is_string() && *it == "RESOURCE_EXHAUSTED") {
    quota = true;
  } else if (auto code = error.find("code"); code != error.end()) {
    quota = json::as_i64(*code) == 429;
  }
  const json::Json* details = nullptr;
  if (auto it = error.find("details"); it != error.end() && it->is_array()) details = &*it;
  if (details)
    for (const json::Json& d : *details)
      if (d.is_object()) {
        auto reason = d.find("reason");
        if (reason != d.end() && reason->is_string() && *reason == "MODEL_CAPACITY_EXHAUSTED") quota = false;
      }
  if (!quota) return std::nullopt;

  for (char& c : message)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (message.find("quota") == std::string::npos) return std::nullopt;

  std::optional<Delay> found;
  for (std::string_view phrase : {"resets in ", "reset after ", "reset in "}) {
    std::size_t at = message.find(phrase);
    if (at == std::string::npos) continue;
    found = parse_delay(std::string_view(message).substr(at + phrase.size()));
    if (found) break;
  }
  if (!found && details) {
    static const json::Json::json_pointer reset_delay("/metadata/quotaResetDelay");
    for (const json::Json& d : *details) {
      if (d.contains(reset_delay)) {
        found = delay_at(d.at(reset_delay));
      } else if (d.is_object()) {
        if (auto it = d.find("retryDelay"); it != d.end()) found = delay_at(*it);
      }
      if (found) break;
    }
  }
  if (!found) return Delay{};
  if (*found > Delay{60, 0}) return found;
  return std::nullopt;
}

}  // namespace tolvara::antigravity
