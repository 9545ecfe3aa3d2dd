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

  // Main thread only. The error says why there is no icon (no library, no icon created).
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(const kernel::TrayMenu& menu, Choice on_choice);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Replaces the whole menu. Main thread only.
  void set_menu(const kernel::TrayMenu& menu);

 private:
  struct Library;
  TrayIcon(const Library* lib, void* indicator, Choice on_choice);

  const Library* lib_;
  void* indicator_;
  Choice on_choice_;
};

// Whether a StatusNotifier host (a panel that shows tray items) is registered with the
// session bus's watcher. Asks the bus, waiting at most half a second.
bool status_notifier_host_registered();

}  // namespace tolvara::shell
