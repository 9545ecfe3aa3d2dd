#include "core/window_commands.hpp"

#include <filesystem>
#include <system_error>

#include "core/prefs.hpp"
#include "kernel/command.hpp"
#include "kernel/open.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tolvara::core {

namespace fs = std::filesystem;

kernel::ApiResult<void> open_log_folder(const kernel::App& app) {
  auto dir = paths::app_log_dir();
  if (!dir) return std::unexpected(kernel::other_error(dir.error()));
  return kernel::open_folder(app, *dir);
}

void hide_to_tray(const kernel::App& app) {
  if (app.shell().has_tray()) {
    app.shell().hide_main_window();
    return;
  }
  log::info("tolvara_connect_lib", "no tray to bring the window back: the program ends");
  app.shell().exit(0);
}

kernel::ApiResult<json::Json> close_window(const kernel::App& app) {
  if (background_pref(app.state()) == true) {
    hide_to_tray(app);
  } else {
    app.shell().exit(0);
  }
  return json::Json(nullptr);
}

kernel::ApiResult<json::Json> focus_window(const kernel::App& app) {
  app.shell().show_main_window();
  return json::Json(nullptr);
}

kernel::ApiResult<json::Json> open_logs(const kernel::App& app) {
  return kernel::null_on_success(open_log_folder(app));
}

kernel::ApiResult<json::Json> take_pending_action(const kernel::App& app) {
  std::optional<std::string> action = std::exchange(*app.state().pending_action.lock(), std::nullopt);
  return json::or_null(action);
}

Task<kernel::ApiResult<json::Json>> pick_folder(const kernel::App& app, std::optional<std::string> start,
                                                std::optional<std::string> title) {
  // A start that is not an existing folder is dropped; the dialog opens where the desktop
  // chooses.
  if (start) {
    std::error_code ec;
    if (start->empty() || !fs::is_directory(*start, ec)) start.reset();
  }
  // The dialog's callback answers at most once; dropped unanswered, the wait ends with
  // nothing and the answer is null.
  using Chosen = std::optional<std::string>;
  auto ask = [&](runtime::Handover<Chosen> done) {
    app.shell().pick_folder(std::move(start), std::move(title), [done](Chosen path) { done.deliver(std::move(path)); });
  };
  Task<Chosen> answer = runtime::await_handover<Chosen>(ask, std::make_optional(Chosen()));
  Chosen chosen = co_await std::move(answer);
  if (!chosen) co_return json::Json(nullptr);
  co_return json::Json(text::utf8_lossy(*chosen));
}

}  // namespace tolvara::core
