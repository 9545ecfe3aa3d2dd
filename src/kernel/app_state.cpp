#include "kernel/app_state.hpp"

namespace tolvara::kernel {

std::shared_ptr<const http::Client> build_http_client() {
  http::ClientOptions opt;
  opt.user_agent = http::user_agent();
  opt.connect_timeout = std::chrono::seconds(15);
  opt.timeout = std::chrono::seconds(60);
  opt.proxy = http::ProxySettings::from_environment();
  return std::make_shared<const http::Client>(std::move(opt));
}

}  // namespace tolvara::kernel
