#include "shell/tray_icon.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unwind.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"

namespace tolvara::shell {

// The few AppIndicator functions the icon uses, looked up in the library at run time.
struct TrayIcon::Library {
  using New = void* (*)(const gchar* id, const gchar* icon_name, int category);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, GtkMenu* menu);
  using SetText = void (*)(void* indicator, const gchar* text);
  using SetWidget = void (*)(void* indicator, GtkWidget* widget);

  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetText set_title = nullptr;
  SetText set_icon_theme_path = nullptr;
  SetWidget set_secondary_target = nullptr;

  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusPassive = 0;
  static constexpr int kStatusActive = 1;

  static std::expected<const Library*, std::string> open() {
    static const std::expected<Library, std::string> loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
  }

 private:
  static std::expected<Library, std::string> load() {
    void* handle = nullptr;
    std::string errors;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle) break;
      if (const char* e = dlerror()) errors += std::string(errors.empty() ? "" : "; ") + e;
    }
    if (!handle) return std::unexpected("no AppIndicator library: " + errors);
    Library lib;
    auto find = [handle](auto& fn, const char* symbol) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, symbol));
      return fn != nullptr;
    };
    bool complete = find(lib.create, "app_indicator_new") && find(lib.set_status, "app_indicator_set_status") &&
                    find(lib.set_menu, "app_indicator_set_menu") && find(lib.set_title, "app_indicator_set_title") &&
                    find(lib.set_icon_theme_path, "app_indicator_set_icon_theme_path") &&
                    find(lib.set_secondary_target, "app_indicator_set_secondary_activate_target");
    if (!complete) return std::unexpected(std::string("the AppIndicator library lacks a function it should have"));
    keep_lost_watcher_critical_plain(lib.create);
    GType (*get_type)() = nullptr;
    if (!find(get_type, "app_indicator_get_type") || !make_no_fallback(get_type()))
      return std::unexpected(std::string("the AppIndicator library's fallback icon cannot be turned off"));
    return lib;
  }

  // The start of the indicator's class, as the library declares it: seven signal handlers
  // and a reserved slot, then the function that makes the fallback icon.
  struct IndicatorClass {
    GObjectClass parent;
    void (*signals_and_reserved[8])();
    void* (*fallback)(void* indicator);
    void (*unfallback)(void* indicator, void* status_icon);
  };

  // Without a watcher (it went away, or none was there) the library shows an old-style
  // status icon of its own instead of the item, and that code crashes the program once the
  // watcher has gone. The program shows no such icon anyway: it makes its item again when a
  // panel comes. The class's fallback is emptied, which the library checks before it calls
  // it. The slot is only touched when it holds the library's own function, so a library of
  // another layout is not written to; the class is kept for as long as the process runs.
  static bool make_no_fallback(GType type) {
    auto* klass = static_cast<IndicatorClass*>(g_type_class_ref(type));
    if (!klass) return false;
    if (!klass->fallback) return true;
    if (module_of(reinterpret_cast<const void*>(klass->fallback)) != library_module) return false;
    klass->fallback = nullptr;
    return true;
  }

  // The library's one known critical, and where it comes from. Making an indicator starts
  // two lookups of the session bus in the library: its own, and one inside a watch of the
  // StatusNotifier watcher's name. When the watch answers first, the library makes its
  // watcher proxy on a bus it does not hold yet, and GLib logs this critical; the indicator
  // then stays off the panel until the watcher comes again. Nothing the program does orders
  // the library's two lookups: the shell makes an item that is not on the panel in time
  // again. Where criticals are made fatal (G_DEBUG=fatal-criticals, as
  // in the window tests), this one is left a plain critical, and only when the library
  // itself raised it: the same message from any other caller stays fatal.
  static constexpr const char* kLostWatcherDomain = "GLib-GIO";
  static constexpr const char* kLostWatcherMessage =
      "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

  static const void* module_of(const void* address) {
    Dl_info info;
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
  }

  static inline const void* library_module = nullptr;

  // Whether a message made fatal still ends the process (GLib's fatal handler).
  static gboolean fatal_unless_lost_watcher(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & G_LOG_LEVEL_CRITICAL) == 0 || g_strcmp0(domain, kLostWatcherDomain) != 0 ||
        g_strcmp0(message, kLostWatcherMessage) != 0)
      return TRUE;
    // The first caller outside this handler, GLib and GIO is the one that raised it. The
    // stack is read from the unwind tables: GLib is built without frame pointers.
    struct Walk {
      const void* passed[3];
      const void* raiser = nullptr;
    } walk{{module_of(reinterpret_cast<const void*>(&fatal_unless_lost_watcher)),
            module_of(reinterpret_cast<const void*>(&g_log)),
            module_of(reinterpret_cast<const void*>(&g_dbus_proxy_new))}};
    _Unwind_Backtrace(
        [](_Unwind_Context* context, void* p) {
          auto& walk = *static_cast<Walk*>(p);
          const void* module = module_of(reinterpret_cast<const void*>(_Unwind_GetIP(context)));
          if (std::ranges::find(walk.passed, module) != std::end(walk.passed)) return _URC_NO_REASON;
          walk.raiser = module;
          return _URC_END_OF_STACK;
        },
        &walk);
    return walk.raiser != nullptr && walk.raiser == library_module ? FALSE : TRUE;
  }

  static void keep_lost_watcher_critical_plain(New create) {
    library_module = module_of(reinterpret_cast<const void*>(create));
    if (library_module) g_test_log_set_fatal_handler(fatal_unless_lost_watcher, nullptr);
  }
};

namespace {

constexpr const char* kIconName = "tolvara-connect-tray";

// The window icon as a file the tray's host can load by name: the icon folder's path.
std::optional<std::string> icon_folder() {
  auto png = window_icon_png();
  auto data = paths::app_data_dir();
  if (png.empty() || !data) return std::nullopt;
  auto folder = *data / "tray-icon";
  if (!files::write_atomic(folder / (std::string(kIconName) + ".png"), png)) return std::nullopt;
  return folder.string();
}

struct Chosen {
  TrayIcon::Choice* on_choice;
  std::string id;
};

void append_items(GtkMenuShell* shell, const kernel::TrayMenu& items, GtkWidget** open_item,
                  TrayIcon::Choice* on_choice) {
  using Kind = kernel::TrayItem::Kind;
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case Kind::separator: widget = gtk_separator_menu_item_new(); break;
      case Kind::plain: widget = gtk_menu_item_new_with_label(item.label.c_str()); break;
      case Kind::check:
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        // Set before the handler is connected: the state is not a choice.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case Kind::submenu: {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        append_items(GTK_MENU_SHELL(sub), item.children, open_item, on_choice);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.id.empty() && item.kind != Kind::submenu) {
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* chosen = static_cast<Chosen*>(p);
            // A copy: the choice may replace the menu this item belongs to.
            std::string id = chosen->id;
            TrayIcon::Choice* handler = chosen->on_choice;
            if (*handler) (*handler)(id);
          }),
          new Chosen{on_choice, item.id}, [](gpointer p, GClosure*) { delete static_cast<Chosen*>(p); },
          GConnectFlags{});
    }
    if (item.id == "tray.open") *open_item = widget;
    gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

TrayIcon::TrayIcon(const Library* lib, void* indicator, Choice on_choice, OnPanel on_panel)
    : lib_(lib), indicator_(indicator), on_choice_(std::move(on_choice)), on_panel_(std::move(on_panel)) {
  // The library says when its item got registered with the watcher, and when the watcher
  // went away with it.
  panel_signal_ = g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](GObject*, gboolean on, gpointer p) {
                                     auto* self = static_cast<TrayIcon*>(p);
                                     if (self->on_panel_) self->on_panel_(on != FALSE);
                                   }),
                                   this);
}

TrayIcon::~TrayIcon() {
  if (!indicator_) return;
  if (panel_signal_) g_signal_handler_disconnect(indicator_, panel_signal_);
  // Hidden first: a panel drops a passive item at once, also while the process still runs.
  lib_->set_status(indicator_, Library::kStatusPassive);
  // An indicator that lost the library's race with the watcher (see Library) keeps a
  // reference to itself that nothing ever lets go: let go of it here, it would stay on the
  // bus, hold the item's path and menu against the next icon, and register itself with the
  // next watcher that comes, a second item. Its dispose takes all that off the bus now. The
  // menu server goes first: the library's dispose lets go of it without forgetting it, and
  // would let go of it once more when the last reference goes.
  g_object_set(indicator_, "dbus-menu-server", nullptr, nullptr);
  g_object_run_dispose(G_OBJECT(indicator_));
  g_object_unref(indicator_);
}

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(const kernel::TrayMenu& menu, Choice on_choice,
                                                                      OnPanel on_panel) {
  auto lib = Library::open();
  if (!lib) return std::unexpected(lib.error());
  auto folder = icon_folder();
  void* indicator =
      (*lib)->create("main", folder ? kIconName : "application-x-executable", Library::kCategoryApplicationStatus);
  if (!indicator) return std::unexpected(std::string("the tray icon could not be created"));
  if (folder) (*lib)->set_icon_theme_path(indicator, folder->c_str());
  (*lib)->set_title(indicator, std::string(kProductName).c_str());
  std::unique_ptr<TrayIcon> icon(new TrayIcon(*lib, indicator, std::move(on_choice), std::move(on_panel)));
  icon->set_menu(menu);
  (*lib)->set_status(indicator, Library::kStatusActive);
  return icon;
}

void TrayIcon::set_menu(const kernel::TrayMenu& menu) {
  GtkWidget* gtk_menu = gtk_menu_new();
  GtkWidget* open_item = nullptr;
  append_items(GTK_MENU_SHELL(gtk_menu), menu, &open_item, &on_choice_);
  gtk_widget_show_all(gtk_menu);
  // The middle click's item is let go first: setting a menu looks the item up in the new
  // menu, and the item of the menu before goes with that menu.
  lib_->set_secondary_target(indicator_, nullptr);
  // The indicator holds the menu from here on and lets go of the one before.
  lib_->set_menu(indicator_, GTK_MENU(gtk_menu));
  // The host's secondary (middle) click opens the window: the primary click shows the menu.
  lib_->set_secondary_target(indicator_, open_item);
}

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

GVariant* host_question() {
  return g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered");
}

bool says_registered(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  return registered;
}

}  // namespace

// What the bus's callbacks reach: they hold it weakly, as an answer or a signal may come
// after the watch has gone.
struct StatusNotifierHosts::Watch {
  struct Core {
    std::function<void()> on_registered;
    GDBusConnection* bus = nullptr;
    GCancellable* cancel = nullptr;
    bool registered = false;  // the watcher's last answer
  };
  using Ref = std::weak_ptr<Core>;

  std::shared_ptr<Core> core = std::make_shared<Core>();
  guint name_watch = 0;
  guint signals = 0;

  static void forget(gpointer p) { delete static_cast<Ref*>(p); }

  // The watcher's answer, taken in; a yes runs on_registered.
  static void take(Core& core, GVariant* reply) {
    core.registered = says_registered(reply);
    if (core.registered && core.on_registered) core.on_registered();
  }

  // Asks the watcher without waiting: a busy watcher answers late, not never.
  static void ask(const std::shared_ptr<Core>& core) {
    g_dbus_connection_call(
        core->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", host_question(),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, core->cancel,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Ref> ref(static_cast<Ref*>(p));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto core = ref->lock();
          if (!reply) {
            bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            g_error_free(error);
            // No watcher, or not one that follows hosts; a watcher that did not answer in
            // time leaves the last answer.
            if (core && !timed_out) core->registered = false;
            return;
          }
          if (core) take(*core, reply);
          g_variant_unref(reply);
        },
        new Ref(core));
  }
};

StatusNotifierHosts::StatusNotifierHosts(std::function<void()> on_registered) : watch_(std::make_unique<Watch>()) {
  auto& core = *watch_->core;
  core.on_registered = std::move(on_registered);
  GError* error = nullptr;
  core.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!core.bus) {
    if (error) g_error_free(error);
    return;
  }
  core.cancel = g_cancellable_new();
  // A watcher that comes onto the bus is asked; one that leaves takes its hosts with it.
  watch_->name_watch = g_bus_watch_name_on_connection(
      core.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        if (auto core = static_cast<Watch::Ref*>(p)->lock()) Watch::ask(core);
      },
      +[](GDBusConnection*, const gchar*, gpointer p) {
        if (auto core = static_cast<Watch::Ref*>(p)->lock()) core->registered = false;
      },
      new Watch::Ref(watch_->core), Watch::forget);
  // The watcher says when a host registers (and some watchers when one leaves).
  watch_->signals = g_dbus_connection_signal_subscribe(
      core.bus, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*, gpointer p) {
        std::string_view name = member;
        if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered") return;
        if (auto core = static_cast<Watch::Ref*>(p)->lock()) Watch::ask(core);
      },
      new Watch::Ref(watch_->core), Watch::forget);
}

StatusNotifierHosts::~StatusNotifierHosts() {
  auto& core = *watch_->core;
  if (!core.bus) return;
  g_cancellable_cancel(core.cancel);
  g_dbus_connection_signal_unsubscribe(core.bus, watch_->signals);
  g_bus_unwatch_name(watch_->name_watch);
  g_object_unref(core.cancel);
  g_object_unref(core.bus);
}

bool StatusNotifierHosts::last_answer() const { return watch_->core->registered; }

bool StatusNotifierHosts::registered() const {
  auto& core = *watch_->core;
  if (!core.bus) return false;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(core.bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                  host_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                  kAnswerLimitMs, nullptr, &error);
  if (!reply) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) core.registered = false;
    g_error_free(error);
    return core.registered;
  }
  core.registered = says_registered(reply);
  g_variant_unref(reply);
  return core.registered;
}

}  // namespace tolvara::shell
