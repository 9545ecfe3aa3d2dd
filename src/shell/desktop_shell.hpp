// The desktop shell: one GtkApplication per user session (a second start hands its
// arguments to the running program and ends), the main window "main" with the page view,
// window-state persistence, the theme, the opener and the folder dialog.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app.hpp"
#include "kernel/command.hpp"
#include "kernel/tray.hpp"
#include "shell/page_view.hpp"
#include "shell/window_state.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace tolvara::shell {

class TrayIcon;
class StatusNotifierHosts;

class DesktopShell final : public kernel::Shell {
 public:
  // Called in the running program when the program is started again.
  using SecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;
  // Asked when the user closes the main window: true lets it close (the program ends).
  using CloseRequest = std::function<bool()>;

  // The single-instance check, before anything else of the start-up. In a second start
  // this hands the arguments to the running program and ends the process with its answer.
  // A start that cannot register ends with the reason on standard error and status 1.
  static std::shared_ptr<DesktopShell> claim_instance(int argc, char** argv);

  ~DesktopShell() override;

  struct WindowOptions {
    Dispatch dispatch;
    SecondStart on_second_start;
    CloseRequest on_close_request;
    std::function<std::string()> language;   // the program's language, for the window's own texts
    bool show = false;                       // shown as soon as its view exists
    std::optional<std::string> test_script;  // development builds only
    std::optional<std::string> dev_page;     // development builds only
  };
  // Creates the main window with the page loading in it: hidden, unless options.show.
  void build_window(WindowOptions options);
  // Runs fn once on the main thread, when nothing more urgent waits there, after the page's
  // first load is over (loaded, failed or its process gone), or after kFirstLoadLimitSeconds
  // if it never is (development builds: TVA_FIRST_LOAD_LIMIT_MS). Work that the first screen
  // does not need waits for it.
  static constexpr unsigned kFirstLoadLimitSeconds = 10;
  void after_first_load(std::function<void()> fn);
  bool has_main_window() const { return window_ != nullptr; }
  // Shows the window without raising or focusing it (the start-up's first show).
  void show_window();
  bool window_visible() const;
  // Asks the page a question that it must take at once (the close question): sends the
  // event and returns true, or returns false when no page can take it now (none listens to
  // the event: it is gone or loaded again, or the window shows its message instead). Once
  // it is sent, no_answer runs once, on the main thread, when the page failed to take it or
  // has not taken it within kAnswerLimitSeconds (development builds: TVA_ANSWER_LIMIT_MS); a
  // page that took it is logged. A stuck or stopped page is found by the limit alone.
  // WebKit's own verdict that a process does not answer comes after 3 s of silence, which a
  // busy page on a loaded machine reaches while it still has the time. A question asked
  // again while one waits keeps the first one's limit. Main thread only.
  static constexpr unsigned kAnswerLimitSeconds = 5;
  bool ask_page(std::string_view event, const json::Json& payload, std::function<void()> no_answer);

  // The tray icon "main": its menu comes from build, and choose gets the chosen item's id.
  // The error says why there is no tray to bring the window back: no panel (StatusNotifier
  // host) to show it, checked first, or no icon. Without a host no icon is made now; it is
  // made (and logged) once a host registers. From then on the item comes back by itself: one
  // that is not on a panel within kTrayLimitSeconds of being made is made again at once
  // (once; after that, when a host registers), and so is one that left the panel, once a host
  // registers.
  struct TrayHooks {
    std::function<kernel::TrayMenu()> build;
    std::function<void(const std::string& id)> choose;
  };
  std::expected<void, std::string> create_tray(TrayHooks hooks);

  // A hidden start: the window stays hidden only while the tray could bring it back. Without
  // a tray icon it shows now; with one, it shows unless the icon's item is on a panel within
  // kTrayLimitSeconds (the item registers with the panel's watcher after the icon is made,
  // and may never manage to). Development builds take this wait from
  // TVA_HIDDEN_START_LIMIT_MS; the item's own limit stays.
  static constexpr unsigned kTrayLimitSeconds = 10;
  void show_window_unless_tray();

  // Runs the event loop until exit(); returns the exit code, once the page's processes have
  // ended, the window and the tray are gone and the program's name is given up.
  int run_loop();

  // kernel::Shell
  void emit(std::string_view event, const json::Json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  void show_main_window() override;
  void hide_main_window() override;
  // Ends the event loop: the window and the tray go at once (run_loop returns).
  void exit(int code) override;
  void refresh_tray() override;
  // An icon that a panel shows, now: its item is registered with the watcher, and a host
  // (panel) is.
  bool has_tray() const override;
  std::expected<void, std::string> set_theme(std::optional<std::string> theme) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  void pick_folder(std::optional<std::string> start, std::optional<std::string> title,
                   std::function<void(std::optional<std::string>)> done) override;

 private:
  DesktopShell(GtkApplication* app, int argc, char** argv);
  struct Glue;
  void save_window_state();
  // Gives up the program's name on the session bus: a process that waits for its work to
  // keep has no event loop to answer a later start, which takes the name instead. Once.
  void give_up_instance();
  static constexpr int kGiveUpLimitMs = 2000;
  bool instance_given_up_ = false;

  GtkApplication* app_;
  std::vector<std::string> argv_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<PageView> page_;
  TrayHooks tray_hooks_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<StatusNotifierHosts> tray_hosts_;
  // The item is to be made (again) once a host registers: none was made for want of a host,
  // or the one made is off the panel (it left, or did not get there in time).
  bool tray_awaits_host_ = false;
  bool tray_on_panel_ = false;  // the library's last word on the item
  // The item made again at its limit has not been on a panel since: the next miss waits for
  // a host to register instead of making it once more.
  bool tray_made_again_ = false;
  unsigned tray_limit_timer_ = 0;  // the hidden start's wait for the tray
  unsigned tray_item_timer_ = 0;   // the current item's wait for the panel
  std::expected<void, std::string> make_tray_icon();
  void tray_host_registered();
  void tray_item_on_panel(bool on_panel);
  void tray_item_late();
  void drop_tray();
  WindowOptions options_;
  WindowStateFile state_file_;
  WindowGeometry geometry_;
  void first_load_over();
  // The question the page has not taken yet: its limit's timer and what runs without an
  // answer.
  struct Question {
    unsigned timer = 0;
    std::function<void()> no_answer;
  };
  std::shared_ptr<Question> question_;
  void question_settled(bool taken);
  std::function<void()> after_first_load_;
  bool first_load_over_ = false;
  unsigned first_load_timer_ = 0;
  unsigned after_first_load_idle_ = 0;
  int exit_code_ = 0;
  bool desktop_prefers_dark_ = false;
  unsigned save_timer_ = 0;
};

}  // namespace tolvara::shell
