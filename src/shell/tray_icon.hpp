// The tray icon: a StatusNotifier item through the AppIndicator library, opened at run time
// (Ayatana's first, the older one as a fallback), with a menu drawn from the menu data.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "kernel/tray.hpp"

namespace tolvara::shell {

class TrayIcon {
 public:
  using Choice = std::function<void(const std::string& id)>;
  // Whether the item is registered with the StatusNotifier watcher (on a panel), each time
  // the library says it changed. Main thread.
  using OnPanel = std::function<void(bool)>;

  // Main thread only. The error says why there is no icon (no library, no icon created).
  // The item is off the panel until on_panel says otherwise: the library registers it
  // with the watcher after this returns, and may never manage to. Only one icon may live at
  // a time: the item's bus path is the same for every icon, so the one before goes first.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(const kernel::TrayMenu& menu, Choice on_choice,
                                                                      OnPanel on_panel);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Replaces the whole menu. Main thread only.
  void set_menu(const kernel::TrayMenu& menu);

 private:
  struct Library;
  TrayIcon(const Library* lib, void* indicator, Choice on_choice, OnPanel on_panel);

  const Library* lib_;
  void* indicator_;
  Choice on_choice_;
  OnPanel on_panel_;
  unsigned long panel_signal_ = 0;
};

// Whether a StatusNotifier host (a panel that shows tray items) is registered with the
// session bus's watcher, followed from the bus: a panel often starts after the programs of
// a session, and a watcher (with its panel) may come and go. Main thread only.
class StatusNotifierHosts {
 public:
  // on_registered runs on the main thread each time the watcher is found with a host: when
  // a watcher appears on the bus, and when it says a host registered.
  explicit StatusNotifierHosts(std::function<void()> on_registered);
  ~StatusNotifierHosts();
  StatusNotifierHosts(const StatusNotifierHosts&) = delete;
  StatusNotifierHosts& operator=(const StatusNotifierHosts&) = delete;

  // Asks the watcher now, waiting at most kAnswerLimitMs. A watcher that does not answer in
  // time (a busy machine) leaves the last answer it gave; none yet counts as no host.
  static constexpr int kAnswerLimitMs = 3000;
  bool registered() const;
  // The watcher's last answer, without asking again: for the main thread's event handlers,
  // which must not wait for the bus.
  bool last_answer() const;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace tolvara::shell
