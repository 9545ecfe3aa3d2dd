// The application handle: the application state plus the desktop shell's facilities that
// the program's code reaches (events to the page, the main window, the main thread).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/app_state.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::kernel {

// What the program needs of the desktop shell. The window shell implements it; tests and
// the window-less start use small stand-ins.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event to the page; the payload travels as data.
  virtual void emit(std::string_view event, const json::Json& payload) = 0;
  // Runs fn on the toolkit's main thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void exit(int code) = 0;

  // Facilities with a default for shells that do not have them (tests, the window-less start).
  virtual void refresh_tray() {}
  // Whether a tray icon that a panel shows is there now, to bring a hidden window back.
  virtual bool has_tray() const { return false; }
  // "dark", "light", or nothing to follow the desktop; the error is the shell's text.
  virtual std::expected<void, std::string> set_theme(std::optional<std::string> theme) {
    (void)theme;
    return {};
  }
  // Opens an address in the desktop's default program.
  virtual std::expected<void, std::string> open_url(const std::string& url) {
    (void)url;
    return std::unexpected(std::string("no opener is available"));
  }
  // Shows the folder dialog over the main window, on the main thread. done gets the chosen
  // folder's path as the system gives it (bytes, not necessarily UTF-8), or nothing; a
  // shell that cannot show the dialog drops done without calling it.
  virtual void pick_folder(std::optional<std::string> start, std::optional<std::string> title,
                           std::function<void(std::optional<std::string>)> done) {
    (void)start;
    (void)title;
    (void)done;
  }
};

class App {
 public:
  App(std::shared_ptr<Shell> shell, runtime::TaskRunner& runner) : shell_(std::move(shell)), runner_(&runner) {}

  void manage(std::shared_ptr<AppState> state) { state_ = std::move(state); }
  // The application state; asking before it is registered is a broken invariant.
  AppState& state() const;
  bool has_state() const { return static_cast<bool>(state_); }

  Shell& shell() const { return *shell_; }
  runtime::TaskRunner& runner() const { return *runner_; }

 private:
  std::shared_ptr<Shell> shell_;
  runtime::TaskRunner* runner_;
  std::shared_ptr<AppState> state_;
};

inline AppState& app_state(const App& app) { return app.state(); }

// Runs fn on the main thread and resumes the caller with its result (which must be
// default-constructible) or its exception. The caller must not hold a state lock across
// this.
template <class F>
Task<std::invoke_result_t<F>> on_main_thread(const App& app, F fn) {
  using R = std::invoke_result_t<F>;
  return runtime::await_handover<R>([&app, fn = std::move(fn)](runtime::Handover<R> done) mutable {
    app.shell().run_on_main([fn = std::move(fn), done = std::move(done)]() mutable { done.deliver_from(fn); });
  });
}

}  // namespace tolvara::kernel
