// A shell that records what the program asks of it, for command tests without a window.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/app.hpp"
#include "kernel/app_state.hpp"
#include "support/temp_home.hpp"

namespace tolvara::test {

class RecordingShell final : public kernel::Shell {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard l(mu);
    events.emplace_back(std::string(event), payload);
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void show_main_window() override { ++shows; }
  void hide_main_window() override { ++hides; }
  void exit(int code) override { exit_code = code; }
  bool has_tray() const override { return tray; }
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    if (opener_error) return std::unexpected(*opener_error);
    return {};
  }
  void pick_folder(std::optional<std::string> start, std::optional<std::string> title,
                   std::function<void(std::optional<std::string>)> done) override {
    picker_start = std::move(start);
    picker_title = std::move(title);
    if (picker) picker(std::move(done));
  }

  std::mutex mu;
  std::vector<std::pair<std::string, json::Json>> events;
  int shows = 0;
  int hides = 0;
  std::optional<int> exit_code;
  bool tray = true;  // a tray that a panel shows
  std::vector<std::string> opened;
  std::optional<std::string> opener_error;
  std::optional<std::string> picker_start;
  std::optional<std::string> picker_title;
  // What the "user" does with the dialog; unset: the dialog is never shown.
  std::function<void(std::function<void(std::optional<std::string>)>)> picker;
};

// A program whose folders lie in a temporary home, with a recording shell.
struct RecordingApp {
  TempDir home;
  ScopedEnv env_home{"HOME", home.path().string()};
  ScopedEnv env_cfg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  ScopedEnv env_data{"XDG_DATA_HOME", (home / "data").string()};
  runtime::TaskRunner runner{2};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  kernel::App app{shell, runner};

  RecordingApp() { app.manage(std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt)); }
};

}  // namespace tolvara::test
