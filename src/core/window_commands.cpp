#include "core/window_commands.hpp"

#include <filesystem>
#include <system_error>

#include "core/prefs.hpp"
#include "kernel/command.hpp"
#include "kernel/open.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tolvara::core {

namespace fs = std::filesystem;

kernel::ApiResult<void> open_log_folder(const kernel::App& app) {
  auto dir = paths::app_log_dir();
  if (!dir) return std::unexpected(kernel::other_error(dir.error()));
  return kernel::open_folder(app, *dir);
}

kernel::ApiResult<json::Json> close_window(const kernel::App& app) {
  if (background_pref(app.state()) == true) {
    app.shell().hide_main_window();
  } else {
    app.shell().exit(0);
  }
  return json::Json(nullptr);
}

kernel::ApiResult<json::Json> focus_window(const kernel::App& app) {
  app.shell().show_main_window();
  return json::Json(nullptr);
}

kernel::ApiResult<json::Json> open_logs(const kernel::App& app) { return kernel::null_on_success(open_log_folder(app)); }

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
  // The one-shot channel: the dialog's callback sends at most once; dropped unsent, the
  // waiting task sees the channel closed and answers null.
  auto chosen = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        struct Sender {
          std::optional<Handler> handler;
          ~Sender() {
            if (handler) send(std::nullopt);
          }
          void send(std::optional<std::string> value) {
            auto h = std::move(*handler);
            handler.reset();
            auto ex = asio::get_associated_executor(h);
            runtime::post_completion(ex, [h = std::move(h), value = std::move(value)]() mutable { std::move(h)(std::move(value)); });
          }
        };
        auto sender = std::make_shared<Sender>();
        sender->handler.emplace(std::move(handler));
        app.shell().pick_folder(std::move(start), std::move(title), [sender](std::optional<std::string> path) {
          if (sender->handler) sender->send(std::move(path));
        });
      },
      asio::use_awaitable);
  if (!chosen) co_return json::Json(nullptr);
  co_return json::Json(text::utf8_lossy(*chosen));
}

}  // namespace tolvara::core
