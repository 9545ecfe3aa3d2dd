#include "account/origins.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace tolvara::account {
namespace {

// The API origin that tests set before anything reads it.
struct TestOrigin {
  std::mutex mu;
  std::optional<std::string> api;
};

TestOrigin& test_origin() {
  static TestOrigin origin;
  return origin;
}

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
  static const std::string value = [] {
    {
      std::lock_guard lock(test_origin().mu);
      if (test_origin().api) return normalize_origin(*test_origin().api, TVA_API_ORIGIN);
    }
    return origin("TVA_API_ORIGIN", TVA_API_ORIGIN);
  }();
  return value;
}

bool set_api_origin_for_tests(std::string_view origin) {
  {
    std::lock_guard lock(test_origin().mu);
    test_origin().api = std::string(origin);
  }
  return api_base_url() == normalize_origin(origin, TVA_API_ORIGIN);
}

const std::string& site_base_url() {
  static const std::string value = origin("TVA_SITE_ORIGIN", TVA_SITE_ORIGIN);
  return value;
}

std::string api_url(std::string_view path) { return api_base_url() + std::string(path); }

std::string service_host() { return url::host_of(api_base_url()).value_or(""); }

}  // namespace tolvara::account
