#include "kernel/app_state.hpp"

#include "platform/paths.hpp"

namespace tolvara::kernel {

namespace {

// A whole request's limit. The refresh's keeping at the end and the wait for another
// process's refresh follow from it. Development builds take another one from
// TVA_REQUEST_LIMIT_MS: the window tests that hold the service's answer set it longer than
// their hold, so that only the test lets the request go.
std::chrono::milliseconds request_limit() {
#ifdef TVA_DEV_OVERRIDES
  if (auto given = paths::env_milliseconds("TVA_REQUEST_LIMIT_MS")) return *given;
#endif
  return std::chrono::seconds(60);
}

}  // namespace

std::shared_ptr<const http::Client> build_http_client() {
  http::ClientOptions opt;
  opt.user_agent = http::user_agent();
  opt.connect_timeout = std::chrono::seconds(15);
  opt.timeout = request_limit();
  opt.proxy = http::ProxySettings::from_environment();
  return std::make_shared<const http::Client>(std::move(opt));
}

}  // namespace tolvara::kernel
