// A stand-in for the desktop shell that records what the program asked of it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app.hpp"

namespace tolvara::test {

class FakeShell : public kernel::Shell {
 public:
  struct Event {
    std::string name;
    json::Json payload;
  };

  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard l(mu);
    events.push_back({std::string(event), payload});
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void show_main_window() override { ++shown; }
  void hide_main_window() override { ++hidden; }
  void exit(int code) override { exit_code = code; }
  void refresh_tray() override {
    std::lock_guard l(mu);
    ++tray_refreshes;
  }
  std::expected<void, std::string> set_theme(std::optional<std::string> theme) override {
    themes.push_back(theme);
    return {};
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard l(mu);
    opened.push_back(url);
    if (open_fails) return std::unexpected(open_error);
    return {};
  }

  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> opened;
  std::vector<std::optional<std::string>> themes;
  bool open_fails = false;
  std::string open_error = "no browser";
  int shown = 0, hidden = 0, tray_refreshes = 0;
  std::optional<int> exit_code;
};

}  // namespace tolvara::test
