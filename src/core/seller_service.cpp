#include "core/seller_service.hpp"

#include "account/api.hpp"
#include "account/origins.hpp"

namespace tolvara::core {

supplier_tunnel::ServiceRequest service_request(const kernel::App& app) {
  kernel::AppState* state = &app.state();
  return [state](std::string method, std::string path, std::optional<json::Json> body) {
    return account::api_request(*state, std::move(method), std::move(path), std::move(body));
  };
}

supplier_tunnel::SellerService seller_service(const kernel::App& app) {
  supplier_tunnel::SellerService service;
  service.server = account::api_base_url();
  service.place = supplier_tunnel::tunnel_keyring_entry(app.state().services.keyring, account::service_host());
  service.request = service_request(app);
  return service;
}

void tray_set_selling_paused(const kernel::App& app, bool paused) {
  runtime::spawn_detached(app.runner().executor(), supplier_tunnel::tray_pause_task(app, seller_service(app), paused));
}

void tray_stop_selling(const kernel::App& app) {
  runtime::spawn_detached(app.runner().executor(), supplier_tunnel::tray_stop_task(app, seller_service(app)));
}

void start_seller_watch(const kernel::App& app) {
  runtime::spawn_detached(app.runner().executor(), supplier_tunnel::seller_watch_task(app, seller_service(app)));
}

}  // namespace tolvara::core
