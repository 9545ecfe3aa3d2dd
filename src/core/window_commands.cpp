#include "core/window_commands.hpp"
#include "platform/text.hpp"

#include <filesystem>
#include <system_error>

#include "antigravity/relay_files.hpp"
#include "core/prefs.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "shell/opener.hpp"
#include "tools/installers.hpp"

namespace tolvara::core {
namespace {

namespace fs = std::filesystem;

account::ApiResult<void> open_target(const App& app, const std::string& uri) {
  auto opened = app.shell().open_url(uri);
  if (!opened) return std::unexpected(account::other_error(opened.error()));
  return {};
}

// Creates the folder with its missing parents (0777 before the creation mask) and opens it.
account::ApiResult<void> open_folder(const App& app, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(account::other_error(ec.message()));
  auto uri = shell::file_uri(folder);
  if (!uri) return std::unexpected(account::other_error(uri.error()));
  return open_target(app, *uri);
}

account::ApiResult<json::Json> null_on_success(account::ApiResult<void> r) {
  if (!r) return std::unexpected(r.error());
  return json::Json(nullptr);
}

}  // namespace

account::ApiResult<void> open_log_folder(const App& app) {
  auto dir = paths::app_log_dir();
  if (!dir) return std::unexpected(account::other_error(dir.error()));
  return open_folder(app, *dir);
}

account::ApiResult<json::Json> close_window(const App& app) {
  if (background_pref(app.state()) == true) {
    app.shell().hide_main_window();
  } else {
    app.shell().exit(0);
  }
  return json::Json(nullptr);
}

account::ApiResult<json::Json> focus_window(const App& app) {
  app.shell().show_main_window();
  return json::Json(nullptr);
}

account::ApiResult<json::Json> open_logs(const App& app) { return null_on_success(open_log_folder(app)); }

account::ApiResult<json::Json> take_pending_action(const App& app) {
  std::optional<std::string> action = std::exchange(*app.state().pending_action.lock(), std::nullopt);
  return action ? json::Json(std::move(*action)) : json::Json(nullptr);
}

account::ApiResult<json::Json> antigravity_open_log(const App& app) {
  // The relay folder holds its key files: made owner-only and checked to be ours.
  fs::path folder = antigravity::relay_dir();
  if (auto made = antigravity::create_relay_dir(folder); !made) {
    return std::unexpected(account::other_error(made.error().message));
  }
  return null_on_success(open_folder(app, folder));
}

account::ApiResult<json::Json> install_info(const App&, std::string_view tool_id) {
  const tools::InstallerRow* row = tools::find_installer(tool_id);
  if (!row || row->method == tools::InstallMethod::none) return json::Json(nullptr);
  bool npm = row->method == tools::InstallMethod::npm;
  json::Json out = json::Json::object();
  out["command"] = npm ? "npm install -g " + std::string(row->text) : std::string(row->text);
  out["needs_node"] = npm;
  out["docs"] = std::string(row->docs);
  return out;
}

Task<account::ApiResult<json::Json>> pick_folder(const App& app, std::optional<std::string> start,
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
