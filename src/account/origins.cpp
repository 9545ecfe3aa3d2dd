#include "account/origins.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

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

std::string service_host() { return url::host_of(api_base_url()).value_or(""); }

}  // namespace tolvara::account
