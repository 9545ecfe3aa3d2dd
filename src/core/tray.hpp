// The tray menu's content, the page's status lines, and what each menu item does.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "kernel/tray.hpp"
#include "platform/json.hpp"

namespace tolvara::core {

// What menu items start in other parts of the program. The start-up fills them; an unset
// selling action does nothing, and without an install the restart item asks the page to
// check for updates.
struct TrayActions {
  std::function<void(bool pause)> set_selling_paused;                // pause or resume selling
  std::function<void()> stop_selling;                                // stop selling
  std::function<std::expected<void, std::string>()> install_update;  // install the ready update and restart
};

// The menu from the state: status lines, selling controls, saved profiles per tool, open,
// the update item, quit; in the UI language.
kernel::TrayMenu build_tray_menu(const kernel::App& app);

// The one handler of menu choices, by the item's id.
void handle_menu_event(const kernel::App& app, std::string_view id, const TrayActions& actions);

// Brings the main window forward, then sends "app://action" with the action.
void emit_app_action(const kernel::App& app, const std::string& action);

// The page command: stores the page's status lines; the menu is rebuilt when they changed.
kernel::ApiResult<json::Json> tray_status(const kernel::App& app, const std::vector<std::string>& lines);

}  // namespace tolvara::core
