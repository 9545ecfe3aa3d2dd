// The page's commands on the desktop around it: the main window, the program's folders in
// the file manager, the pending action, and the folder dialog. (Pages of the service's web
// site: site_links.hpp.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "platform/json.hpp"

namespace tolvara::core {

// Creates the program's log folder when missing and opens it.
kernel::ApiResult<void> open_log_folder(const kernel::App& app);

// The main window goes to the background (the background preference is on): it is hidden
// while a tray can bring it back. Without one (none is made yet, or no panel shows it)
// only another start could, so the program ends as Quit does instead.
void hide_to_tray(const kernel::App& app);

kernel::ApiResult<json::Json> close_window(const kernel::App& app);
kernel::ApiResult<json::Json> focus_window(const kernel::App& app);
kernel::ApiResult<json::Json> open_logs(const kernel::App& app);
kernel::ApiResult<json::Json> take_pending_action(const kernel::App& app);

// The chosen folder's path, or null; never an error of its own.
Task<kernel::ApiResult<json::Json>> pick_folder(const kernel::App& app, std::optional<std::string> start,
                                                std::optional<std::string> title);

}  // namespace tolvara::core
