#include "account/origins.hpp"
#include "platform/text.hpp"

#include <cstdlib>

namespace tolvara::account {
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
  std::string_view v = text::trim_white_space(value);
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
