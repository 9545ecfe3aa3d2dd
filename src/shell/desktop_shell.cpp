#include "shell/desktop_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/process_end.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/display_lost.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/tray_icon.hpp"

namespace tolvara::shell {
namespace {

constexpr std::string_view kShellLog = "tolvara_connect_lib";

std::optional<std::filesystem::path> window_state_path() {
  auto path = paths::app_config_path(kWindowStateFile);
  if (!path) return std::nullopt;
  return *path;
}

std::vector<Rect> monitor_rects() {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

// Removes a timer that may have run already (its id is 0 then).
void stop_timer(unsigned& id) {
  if (id) g_source_remove(std::exchange(id, 0));
}

// Runs `fire` once on the main loop after `limit`. `id` holds the timer until it fires and
// is 0 from then on (before `fire` runs, which may let go of the place of `id`), so that
// stop_timer leaves a timer that fired alone.
void start_one_shot(unsigned& id, std::chrono::milliseconds limit, std::function<void()> fire) {
  struct Shot {
    unsigned* id;
    std::function<void()> fire;
  };
  id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
      [](gpointer p) -> gboolean {
        auto* shot = static_cast<Shot*>(p);
        *shot->id = 0;
        shot->fire();
        return G_SOURCE_REMOVE;
      },
      new Shot{&id, std::move(fire)}, [](gpointer p) { delete static_cast<Shot*>(p); });
}

// The window's own limits. Development builds take each from a setting in milliseconds: the
// window tests that hold the program before a limit set it longer than any test runs.
std::chrono::milliseconds limit_of(const char* setting, unsigned seconds) {
#ifdef TVA_DEV_OVERRIDES
  if (auto given = paths::env_milliseconds(setting)) return *given;
#else
  (void)setting;
#endif
  return std::chrono::seconds(seconds);
}
std::chrono::milliseconds first_load_limit() {
  return limit_of("TVA_FIRST_LOAD_LIMIT_MS", DesktopShell::kFirstLoadLimitSeconds);
}
std::chrono::milliseconds answer_limit() { return limit_of("TVA_ANSWER_LIMIT_MS", DesktopShell::kAnswerLimitSeconds); }
std::chrono::milliseconds hidden_start_limit() {
  return limit_of("TVA_HIDDEN_START_LIMIT_MS", DesktopShell::kTrayLimitSeconds);
}
// A limit as the log says it.
double in_seconds(std::chrono::milliseconds limit) { return std::chrono::duration<double>(limit).count(); }

}  // namespace

struct DesktopShell::Glue {
  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    // The program's own start is handled by the setup step; only later starts land here.
    if (!g_application_command_line_get_is_remote(cmdline)) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (self->options_.on_second_start) self->options_.on_second_start(std::move(args), cwd ? cwd : "");
    return 0;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    bool allow = !self->options_.on_close_request || self->options_.on_close_request();
    // The main window is the program's only window: letting it close ends the program.
    if (allow) self->exit(0);
    return TRUE;
  }

  // The one shell whose display this process uses; set once its window is built.
  static inline DesktopShell* displayed = nullptr;

  // The display's connection is lost (the X server or the Wayland compositor ended, as at a
  // logout). The window cannot stay, but the end is the orderly one: the page's processes
  // end, the window's state is kept, the program's name goes to the next start, and the
  // work to keep is waited for. Nothing here talks to the display any more.
  [[noreturn]] static void on_display_lost() {
    process_end::begin();
    log::warn(kShellLog, "the connection to the display was lost: the program ends");
    PageView::end_webkit_children();
    if (displayed) {
      displayed->save_window_state();
      displayed->give_up_instance();
    }
    process_end::wait_for_kept_work();
    process_end::exit_now(1);
  }

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    if (!self->geometry_.maximized && !self->geometry_.fullscreen &&
        gtk_widget_get_visible(GTK_WIDGET(self->window_))) {
      int w = 0, h = 0, x = 0, y = 0;
      gtk_window_get_size(self->window_, &w, &h);
      gtk_window_get_position(self->window_, &x, &y);
      self->geometry_.width = w;
      self->geometry_.height = h;
      self->geometry_.x = x;
      self->geometry_.y = y;
    }
    schedule_save(self);
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    self->geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->geometry_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    schedule_save(self);
    return FALSE;
  }

  static void schedule_save(DesktopShell* self) {
    if (self->save_timer_) return;
    start_one_shot(self->save_timer_, std::chrono::milliseconds(500), [self] { self->save_window_state(); });
  }
};

DesktopShell::DesktopShell(GtkApplication* app, int argc, char** argv)
    : app_(app), argv_(argv, argv + argc), state_file_(window_state_path()) {}

DesktopShell::~DesktopShell() {
  stop_timer(save_timer_);
  stop_timer(first_load_timer_);
  if (after_first_load_idle_) g_source_remove(after_first_load_idle_);
  if (question_) stop_timer(question_->timer);
  stop_timer(tray_limit_timer_);
  drop_tray();
  tray_hosts_.reset();
  page_.reset();
  g_object_unref(app_);
}

std::shared_ptr<DesktopShell> DesktopShell::claim_instance(int argc, char** argv) {
  GtkApplication* app =
      gtk_application_new(std::string(paths::kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  std::shared_ptr<DesktopShell> shell(new DesktopShell(app, argc, argv));
  g_signal_connect(app, "command-line", G_CALLBACK(&Glue::on_command_line), shell.get());
  // A running program answers a later start before it hands the name on. One that ended
  // while it was asked (its name given up meanwhile) leaves the question without an answer:
  // the name is free then, and the next try takes it.
  std::string failed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    GError* err = nullptr;
    if (g_application_register(G_APPLICATION(app), nullptr, &err)) {
      failed.clear();
      break;
    }
    failed = err ? err->message : "the application could not register";
    const bool asked_one_that_ended = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
    if (err) g_error_free(err);
    if (!asked_one_that_ended) break;
  }
  if (!failed.empty()) {
    // Before the log facility: the reason goes to standard error.
    std::fprintf(stderr, "TOLVARA Connect could not start: %s\n", failed.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // Another start runs: it receives our arguments and raises its window; we end here,
    // before the keyring, the connection marker or the log file are touched.
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // An interrupt, the session's termination or the terminal's hang-up ends the program the
  // orderly way (the window state kept, the work to keep waited for, the log flushed), also
  // when it comes during the start-up: the signal waits for the event loop. Once the end
  // has begun, another one ends the process at once (process_end).
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          static_cast<DesktopShell*>(p)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        shell.get());
  }
  return shell;
}

void DesktopShell::build_window(WindowOptions options) {
  options_ = std::move(options);
  if (auto png = window_icon_png(); !png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (written && closed) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    }
    g_object_unref(loader);
  }
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  desktop_prefers_dark_ = dark != FALSE;

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_application_add_window(app_, window_);
  gtk_window_set_title(window_, std::string(kProductName).c_str());
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  geometry_ = restore_geometry(state_file_.load().value_or(WindowGeometry{}), monitor_rects());
  gtk_window_set_default_size(window_, geometry_.width, geometry_.height);
  if (geometry_.x && geometry_.y) {
    gtk_window_move(window_, *geometry_.x, *geometry_.y);
  } else {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_decorated(window_, geometry_.decorated);
  if (geometry_.maximized) gtk_window_maximize(window_);
  if (geometry_.fullscreen) gtk_window_fullscreen(window_);

  // A program that this one replaced in place (an update's restart) leaves its page's
  // processes to this one: they end before a page of its own starts.
  PageView::end_webkit_children();
  PageView::Options page;
  page.assets = embedded_assets();
  page.dispatch = options_.dispatch;
  page.open_outside = [](const std::string& uri) {
    auto r = open_uri(uri);
    if (!r) log::warn(kShellLog, "could not open a link: {}", r.error());
  };
  page.extra_script = options_.test_script;
  page.console_to_stdout = options_.test_script.has_value();
  page.dev_page = options_.dev_page;
  page.language = options_.language;
  page.first_load_over = [this] { first_load_over(); };
  page_ = std::make_unique<PageView>(std::move(page));
  gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  gtk_widget_show(page_->widget());

  // As soon as the view exists, as a bare WebKit window would: the page draws into a shown
  // window while the rest of the start-up waits for it.
  if (options_.show) gtk_widget_show(GTK_WIDGET(window_));
  start_one_shot(first_load_timer_, first_load_limit(), [this] { first_load_over(); });
  Glue::displayed = this;
  when_display_lost(&Glue::on_display_lost);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Glue::on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&Glue::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&Glue::on_window_state), this);
  page_->load();
}

void DesktopShell::first_load_over() {
  stop_timer(first_load_timer_);
  first_load_over_ = true;
  if (!after_first_load_ || after_first_load_idle_) return;
  after_first_load_idle_ = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<DesktopShell*>(p);
        self->after_first_load_idle_ = 0;
        if (auto fn = std::exchange(self->after_first_load_, nullptr)) fn();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void DesktopShell::after_first_load(std::function<void()> fn) {
  after_first_load_ = std::move(fn);
  if (first_load_over_) first_load_over();
}

void DesktopShell::show_window() {
  if (window_) gtk_widget_show(GTK_WIDGET(window_));
}

bool DesktopShell::ask_page(std::string_view event, const json::Json& payload, std::function<void()> no_answer) {
  if (!page_ || !page_->listens(event)) return false;
  if (!question_) {
    question_ = std::make_shared<Question>();
    question_->no_answer = std::move(no_answer);
    start_one_shot(question_->timer, answer_limit(), [this] {
      log::warn(kShellLog, "the page did not take the question within {} s", in_seconds(answer_limit()));
      question_settled(false);
    });
  }
  // Only the question asked now settles by its answer: a late answer to one that is
  // settled already does nothing.
  std::weak_ptr<Question> asked = question_;
  page_->emit(event, payload, [this, asked](bool taken) {
    if (auto q = asked.lock(); q && q == question_) question_settled(taken);
  });
  return true;
}

void DesktopShell::question_settled(bool taken) {
  auto q = std::exchange(question_, nullptr);
  if (!q) return;
  stop_timer(q->timer);
  if (taken) log::info(kShellLog, "the page took the question");
  if (!taken && q->no_answer) q->no_answer();
}

bool DesktopShell::window_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

int DesktopShell::run_loop() {
  g_application_hold(G_APPLICATION(app_));
  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_application_run(G_APPLICATION(app_), static_cast<int>(argv_.size()), argv.data());
  // Every way of ending comes here: the page's processes end with the program, whether
  // they answer or not, and nothing of the window stays on the screen.
  if (page_) page_->end_for_good();
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  drop_tray();
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  // The wait for the work to keep follows, without an event loop to answer a later start.
  give_up_instance();
  return exit_code_;
}

void DesktopShell::give_up_instance() {
  if (instance_given_up_) return;
  instance_given_up_ = true;
  if (!g_application_get_is_registered(G_APPLICATION(app_))) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  const char* name = g_application_get_application_id(G_APPLICATION(app_));
  if (!bus || !name) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kGiveUpLimitMs,
                                                nullptr, &error);
  if (!reply) {
    log::warn(kShellLog, "could not give up the program's name on the session bus: {}", error->message);
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
}

std::expected<void, std::string> DesktopShell::create_tray(TrayHooks hooks) {
  tray_hooks_ = std::move(hooks);
  // A panel may start after the program (a session's programs start side by side) or come
  // back after a restart: the icon is made when one registers.
  if (!tray_hosts_) tray_hosts_ = std::make_unique<StatusNotifierHosts>([this] { tray_host_registered(); });
  // Without a host nothing would show the item, and the indicator library would fall back
  // to an old-style status icon of its own; none is made.
  if (!tray_hosts_->registered()) {
    tray_awaits_host_ = true;
    return std::unexpected(std::string("no StatusNotifier host is registered on the session bus"));
  }
  tray_awaits_host_ = false;
  return make_tray_icon();
}

// Makes the item anew: the one before goes first (the two would share the item's path on the
// bus), and the state is the new item's before the library can say anything about it.
std::expected<void, std::string> DesktopShell::make_tray_icon() {
  if (!tray_hooks_.build) return std::unexpected(std::string("the tray is gone"));
  stop_timer(tray_item_timer_);
  tray_.reset();
  tray_on_panel_ = false;
  kernel::TrayMenu menu;
  try {
    menu = tray_hooks_.build();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto icon = TrayIcon::create(
      menu,
      [this](const std::string& id) {
        if (tray_hooks_.choose) tray_hooks_.choose(id);
      },
      [this](bool on_panel) { tray_item_on_panel(on_panel); });
  if (!icon) return std::unexpected(icon.error());
  tray_ = std::move(*icon);
  if (!tray_on_panel_) {
    start_one_shot(tray_item_timer_, std::chrono::seconds(kTrayLimitSeconds), [this] { tray_item_late(); });
  }
  return {};
}

void DesktopShell::tray_item_on_panel(bool on_panel) {
  if (on_panel != tray_on_panel_) log::info(kShellLog, "the tray item {} the panel", on_panel ? "is on" : "left");
  tray_on_panel_ = on_panel;
  if (on_panel) {
    stop_timer(tray_item_timer_);
    tray_awaits_host_ = false;
    tray_made_again_ = false;
  } else {
    // The watcher went, and its hosts with it: the next host that registers gets the item.
    tray_awaits_host_ = true;
  }
}

// The item is not on a panel within the limit: the library lost its registration (a race
// of its own, or a watcher that did not take it). A host that is there gets a new item now;
// without one, or when the new item missed its limit too, the next host to register does.
void DesktopShell::tray_item_late() {
  if (tray_on_panel_ || !tray_) return;
  if (!tray_made_again_ && tray_hosts_ && tray_hosts_->last_answer()) {
    log::warn(kShellLog, "the tray item is not on a panel after {} s: it is made again", kTrayLimitSeconds);
    tray_made_again_ = true;
    if (auto made = make_tray_icon(); !made) log::warn(kShellLog, "no tray icon: {}", made.error());
    return;
  }
  log::warn(kShellLog, "the tray item is not on a panel after {} s: it is made again once a host registers",
            kTrayLimitSeconds);
  tray_awaits_host_ = true;
}

void DesktopShell::tray_host_registered() {
  if (!tray_awaits_host_ || tray_on_panel_) return;
  tray_awaits_host_ = false;
  tray_made_again_ = false;
  if (auto made = make_tray_icon(); made) {
    log::info(kShellLog, "tray icon made: a StatusNotifier host registered");
  } else {
    log::warn(kShellLog, "no tray icon: {}", made.error());
  }
}

// The program ends: the tray goes at once, and nothing makes it again.
void DesktopShell::drop_tray() {
  stop_timer(tray_item_timer_);
  tray_hooks_ = {};
  tray_awaits_host_ = false;
  tray_.reset();
}

bool DesktopShell::has_tray() const {
  return tray_ && tray_on_panel_ && tray_hosts_ && tray_hosts_->registered();
}

void DesktopShell::show_window_unless_tray() {
  if (!tray_) {
    show_window();
    return;
  }
  if (tray_limit_timer_) return;
  start_one_shot(tray_limit_timer_, hidden_start_limit(), [this] {
    if (has_tray()) return;
    log::warn(kShellLog, "the tray item is not on a panel after {} s: the window shows",
              in_seconds(hidden_start_limit()));
    show_window();
  });
}

void DesktopShell::refresh_tray() {
  run_on_main([this] {
    if (!tray_) return;
    kernel::TrayMenu menu;
    try {
      menu = tray_hooks_.build();
    } catch (const std::exception& e) {
      log::warn("tolvara_connect_lib::tray", "could not build the tray menu: {}", e.what());
      return;
    }
    tray_->set_menu(menu);
  });
}

void DesktopShell::save_window_state() {
  if (window_) state_file_.save(geometry_);
}

void DesktopShell::emit(std::string_view event, const json::Json& payload) {
  run_on_main([this, event = std::string(event), payload] {
    if (page_) page_->emit(event, payload);
  });
}

void DesktopShell::run_on_main(std::function<void()> fn) { queue_on_main(std::move(fn)); }

void DesktopShell::show_main_window() {
  run_on_main([this] {
    if (!window_) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  });
}

void DesktopShell::hide_main_window() {
  run_on_main([this] {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  });
}

void DesktopShell::exit(int code) {
  // The end begins here, on the caller's thread: no new work to keep starts from now on,
  // also while the window still goes.
  process_end::begin();
  run_on_main([this, code] {
    exit_code_ = code;
    save_window_state();
    // The window and the tray go at once; the process may still have work to keep.
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
    drop_tray();
    g_application_quit(G_APPLICATION(app_));
  });
}

std::expected<void, std::string> DesktopShell::set_theme(std::optional<std::string> theme) {
  run_on_main([this, theme = std::move(theme)] {
    if (!window_) return;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : desktop_prefers_dark_;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  });
  return {};
}

std::expected<void, std::string> DesktopShell::open_url(const std::string& url) { return open_uri(url); }

void DesktopShell::pick_folder(std::optional<std::string> start, std::optional<std::string> title,
                               std::function<void(std::optional<std::string>)> done) {
  run_on_main([this, start = std::move(start), title = std::move(title), done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, window_,
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* held = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
          auto& cb = *static_cast<std::function<void(std::optional<std::string>)>*>(p);
          std::optional<std::string> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
            if (file) {
              if (char* path = g_file_get_path(file)) {
                chosen = path;
                g_free(path);
              }
              g_object_unref(file);
            }
          }
          if (cb) std::exchange(cb, nullptr)(std::move(chosen));
          g_object_unref(d);
        }),
        held, [](gpointer p, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(p); },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace tolvara::shell
