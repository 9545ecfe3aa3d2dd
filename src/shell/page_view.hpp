// The webview that shows the page: the app scheme serving the embedded assets with the
// security policy, the bridge script and its message handler, the refusal of navigation
// to other origins, and events to the page as data. Lives on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tolvara::shell {

class PageView {
 public:
  struct Options {
    std::span<const EmbeddedAsset> assets;
    Dispatch dispatch;                                         // the program's commands
    std::function<void(const std::string& uri)> open_outside;  // links to other origins
    // Development builds only: one more script after the bridge, and console lines on
    // standard output (the GUI tests drive the page with it).
    std::optional<std::string> extra_script;
    bool console_to_stdout = false;
    // Development builds only: the page from the development server ("http://127.0.0.1:1420/"),
    // trusted like the embedded one.
    std::optional<std::string> dev_page;
    // Tests only: let the view go to another origin, to show that such a page cannot
    // call commands.
    bool allow_foreign_navigation = false;
    // The program's language for the view's own texts: "en" gives English, anything else
    // (or nothing) Vietnamese.
    std::function<std::string()> language;
    // Called once when the first load is over: the page has loaded, its load failed, or its
    // process ended.
    std::function<void()> first_load_over;
  };

  explicit PageView(Options options);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const;
  WebKitWebView* view() const { return view_; }
  // Loads the page: the embedded one, or the development server's.
  void load();
  // The program's own page: the app origin (or the development server's).
  bool is_own_page(std::string_view uri) const;

  // Delivers an event to every listener of the page. When given, taken is called once on
  // the main thread: true as soon as the page says that one of its handlers has run with it,
  // false when none did (no listener, a listener whose handler the page no longer has, or
  // the page failed every delivery). Main thread only.
  void emit(std::string_view event, const json::Json& payload, std::function<void(bool taken)> taken = nullptr);
  // Whether the page listens to the event now: not while its process is gone, while it is
  // loaded again, or once the window shows the message instead. Main thread only.
  bool listens(std::string_view event) const;
  // Ends the page's processes for good, when the program ends: its web process and
  // WebKit's other processes of this program (the network process), at once, whether they
  // answer or not (nothing else would end one that is stuck or stopped). The page is not
  // loaded again. Main thread only.
  void end_for_good();
  // Ends every WebKit process of this program at once (the web and the network process):
  // also those that a program this one replaced (an update restarts in place) left behind.
  static void end_webkit_children();

 private:
  struct Glue;
  Options options_;
  EventListeners listeners_;
  WebKitWebView* view_ = nullptr;
  bool ended_for_good_ = false;
  std::unique_ptr<Glue> glue_;
};

}  // namespace tolvara::shell
