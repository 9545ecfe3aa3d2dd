#include "account/query.hpp"

#include "account/origins.hpp"

namespace tolvara::account {
namespace {

// The form-urlencoded serialisation of bytes: ASCII letters, digits and "*", "-", ".",
// "_" stay, a space becomes "+", every other byte "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (kept) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string build_query(const std::map<std::string, std::string>& values, std::span<const std::string_view> keys) {
  std::string query;
  for (std::string_view key : keys) {
    auto it = values.find(std::string(key));
    if (it == values.end()) continue;
    std::string_view value = trim_white_space(it->second);
    if (value.empty() || value.size() > kMaxQueryValueBytes) continue;
    query += query.empty() ? '?' : '&';
    query += form_urlencode(key) + "=" + form_urlencode(value);
  }
  return query;
}

}  // namespace tolvara::account
