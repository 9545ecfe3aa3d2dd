// Apart from the other sources of the shell: Xlib's header defines short macros (None,
// Status, Bool) that would clash with them in a build that joins sources.
#include "shell/display_lost.hpp"

#include <gdk/gdkwayland.h>
#include <poll.h>
#include <wayland-client.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tolvara::shell {
namespace {

void (*on_lost)() = nullptr;

int x_display_lost(Display*) {
  if (on_lost) on_lost();
  return 0;
}

// The compositor's connection. GDK gives no hook: its event source ends the process itself
// (status 1, "Error reading events from display") once a read or a flush on the connection
// fails. A source of ours watches the connection's descriptor at a higher priority than
// GDK's: the main loop asks it first, both before it sleeps and after, and once a source is
// ready it asks none of lower priority. So the hang-up is found here before GDK touches the
// broken connection.
struct WaylandWatch {
  GSource source;
  GPollFD fd;
};

// The peer has hung up (or the descriptor failed); ordinary input is left to GDK.
bool hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

gboolean watch_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return hung_up(reinterpret_cast<WaylandWatch*>(source)->fd.fd);
}

gboolean watch_check(GSource* source) {
  auto* watch = reinterpret_cast<WaylandWatch*>(source);
  return (watch->fd.revents & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) != 0 || hung_up(watch->fd.fd);
}

gboolean watch_dispatch(GSource*, GSourceFunc, gpointer) {
  if (on_lost) on_lost();
  return G_SOURCE_REMOVE;
}

GSourceFuncs wayland_watch_funcs = {watch_prepare, watch_check, watch_dispatch, nullptr, nullptr, nullptr};

void watch_wayland(GdkDisplay* display) {
  const int fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
  GSource* source = g_source_new(&wayland_watch_funcs, sizeof(WaylandWatch));
  auto* watch = reinterpret_cast<WaylandWatch*>(source);
  watch->fd.fd = fd;
  watch->fd.events = G_IO_HUP | G_IO_ERR;
  g_source_add_poll(source, &watch->fd);
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_can_recurse(source, FALSE);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace

void when_display_lost(void (*lost)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  if (GDK_IS_X11_DISPLAY(display)) {
    on_lost = lost;
    // GDK set its own handler when it opened the display; it only ends the process.
    XSetIOErrorHandler(&x_display_lost);
  } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
    on_lost = lost;
    watch_wayland(display);
  }
}

}  // namespace tolvara::shell
