// Selling as the desktop program wires it: the service's API origin and client, the
// keyring entry of the seller's secrets and the system clock; and the tray's seller items.
#pragma once

#include "kernel/app.hpp"
#include "supplier_tunnel/selling.hpp"

namespace tolvara::core {

// What the seller commands and tasks need from the service account, for this program.
supplier_tunnel::SellerService seller_service(const kernel::App& app);
// The service's authorised request with the envelope's data as the answer.
supplier_tunnel::ServiceRequest service_request(const kernel::App& app);

// The tray menu's seller items: "tray.sell.pause" (true), "tray.sell.resume" (false) and
// "tray.sell.stop". Each starts its task and returns at once.
void tray_set_selling_paused(const kernel::App& app, bool paused);
void tray_stop_selling(const kernel::App& app);

// Started once by the desktop start-up: resumes selling that was left on, then keeps the
// selling window applied.
void start_seller_watch(const kernel::App& app);

}  // namespace tolvara::core
