#include "account/origins.hpp"

#include <cstdlib>

namespace tolvara::account {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point that ends (backward) or begins (forward) the text; size in bytes.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
  if (n > s.size()) return {0xFFFD, 1};
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {cp, n};
}

std::pair<char32_t, std::size_t> last_code_point(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
  auto [cp, n] = first_code_point(s.substr(start));
  return {cp, s.size() - start};
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = first_code_point(s);
    if (!is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [cp, n] = last_code_point(s);
    if (!is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    bool starts_scalar = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_scalar && count-- == 0) break;
  }
  return text.substr(0, i);
}

namespace {

std::string origin(const char* override_var, std::string_view built_in) {
  std::string_view value = built_in;
#ifdef TVA_DEV_OVERRIDES
  // Test and development builds may point the program at another service.
  if (const char* v = std::getenv(override_var); v && *v) value = v;
#else
  (void)override_var;
#endif
  return normalize_origin(value, built_in);
}

}  // namespace

std::string normalize_origin(std::string_view value, std::string_view fallback) {
  std::string_view v = trim_white_space(value);
  std::string out(v.starts_with("https://") || v.starts_with("http://") ? v : fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

const std::string& api_base_url() {
  static const std::string value = origin("TVA_API_ORIGIN", TVA_API_ORIGIN);
  return value;
}

const std::string& site_base_url() {
  static const std::string value = origin("TVA_SITE_ORIGIN", TVA_SITE_ORIGIN);
  return value;
}

std::string api_url(std::string_view path) { return api_base_url() + std::string(path); }

std::string service_host() {
  std::string_view rest = api_base_url();
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return {};
  rest.remove_prefix(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(0, close + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host(rest);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

}  // namespace tolvara::account
