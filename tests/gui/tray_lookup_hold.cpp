// Loaded into the program for the tray test (LD_PRELOAD): it holds back the session-bus
// lookup that the AppIndicator library starts for an indicator until the library's watch
// of the StatusNotifier watcher has answered, so the watch always answers first. Said on
// stderr: "hold: ..." lines.
//   TVA_TEST_HOLD=library    the library goes on by itself once the watch answered
//   TVA_TEST_HOLD=once       the same, for the first indicator only
//   TVA_TEST_HOLD=elsewhere  this module makes the library's failing call itself instead
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>
#include <vector>

namespace {

struct Lookup {
  GBusType type;
  GCancellable* cancellable;
  GAsyncReadyCallback callback;
  gpointer data;
};

struct Watch {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer data;
  GDestroyNotify free_data;
};

std::vector<Lookup> held;

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool from_library(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "appindicator");
}

bool elsewhere() { return g_strcmp0(g_getenv("TVA_TEST_HOLD"), "elsewhere") == 0; }

// Whether this call of the library's is let through: with "once", every call after the
// first indicator's.
bool let_through(bool& seen) {
  bool through = seen && g_strcmp0(g_getenv("TVA_TEST_HOLD"), "once") == 0;
  seen = true;
  return through;
}

void release() {
  auto real = next<void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer)>("g_bus_get");
  auto lookups = std::move(held);
  held.clear();
  for (const auto& l : lookups) {
    g_printerr("hold: the library's bus lookup let go\n");
    real(l.type, l.cancellable, l.callback, l.data);
  }
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static bool seen = false;
  if (!from_library(__builtin_return_address(0)) || let_through(seen)) {
    next<void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer)>("g_bus_get")(type, cancellable, callback,
                                                                                        data);
    return;
  }
  g_printerr("hold: the library's bus lookup held\n");
  held.push_back({type, cancellable, callback, data});
}

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished, gpointer data,
                                  GDestroyNotify free_data) {
  auto real = next<guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                             GBusNameVanishedCallback, gpointer, GDestroyNotify)>("g_bus_watch_name");
  static bool seen = false;
  if (!from_library(__builtin_return_address(0)) || let_through(seen))
    return real(type, name, flags, appeared, vanished, data, free_data);
  // The watch's answer goes to the library first; its own lookup follows.
  return real(
      type, name, flags,
      [](GDBusConnection* bus, const gchar* n, const gchar* owner, gpointer p) {
        auto* watch = static_cast<Watch*>(p);
        g_printerr("hold: the watcher appeared to the library\n");
        if (elsewhere()) {
          g_dbus_proxy_new(nullptr, G_DBUS_PROXY_FLAGS_NONE, nullptr, n, "/", "org.example.None", nullptr, nullptr,
                           nullptr);
          g_printerr("hold: survived the critical from elsewhere\n");
        } else {
          watch->appeared(bus, n, owner, watch->data);
        }
        release();
      },
      [](GDBusConnection* bus, const gchar* n, gpointer p) {
        auto* watch = static_cast<Watch*>(p);
        watch->vanished(bus, n, watch->data);
        release();
      },
      new Watch{appeared, vanished, data, free_data},
      [](gpointer p) {
        auto* watch = static_cast<Watch*>(p);
        if (watch->free_data) watch->free_data(watch->data);
        delete watch;
      });
}
