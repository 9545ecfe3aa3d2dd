// The page's commands on the desktop around it: the main window, the program's folders in
// the file manager, the pending action, and the folder dialog. (Pages of the service's web
// site: site_links.hpp.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/api_error.hpp"
#include "core/app.hpp"
#include "platform/json.hpp"

namespace tolvara::core {

// Creates the program's log folder when missing and opens it.
account::ApiResult<void> open_log_folder(const App& app);

account::ApiResult<json::Json> close_window(const App& app);
account::ApiResult<json::Json> focus_window(const App& app);
account::ApiResult<json::Json> open_logs(const App& app);
account::ApiResult<json::Json> take_pending_action(const App& app);
account::ApiResult<json::Json> antigravity_open_log(const App& app);
// How a coding tool is installed here: {command, needs_node, docs}, or null.
account::ApiResult<json::Json> install_info(const App& app, std::string_view tool_id);

// The chosen folder's path, or null; never an error of its own.
Task<account::ApiResult<json::Json>> pick_folder(const App& app, std::optional<std::string> start,
                                                 std::optional<std::string> title);

}  // namespace tolvara::core
