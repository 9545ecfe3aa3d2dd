#include "account/query.hpp"
#include "platform/text.hpp"

#include "account/origins.hpp"
#include "platform/url.hpp"

namespace tolvara::account {

std::string build_query(const std::map<std::string, std::string>& values, std::span<const std::string_view> keys) {
  url::Pairs pairs;
  for (std::string_view key : keys) {
    auto it = values.find(std::string(key));
    if (it == values.end()) continue;
    std::string_view value = text::trim_white_space(it->second);
    if (value.empty() || value.size() > kMaxQueryValueBytes) continue;
    pairs.emplace_back(key, value);
  }
  if (pairs.empty()) return {};
  return "?" + url::serialize_form(pairs);
}

}  // namespace tolvara::account
