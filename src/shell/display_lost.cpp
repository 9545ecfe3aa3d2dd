// Apart from the other sources of the shell: Xlib's header defines short macros (None,
// Status, Bool) that would clash with them in a build that joins sources.
#include "shell/display_lost.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tolvara::shell {
namespace {

void (*on_lost)() = nullptr;

int display_lost(Display*) {
  if (on_lost) on_lost();
  return 0;
}

}  // namespace

void when_display_lost(void (*lost)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  on_lost = lost;
  // GDK set its own handler when it opened the display; it only ends the process.
  XSetIOErrorHandler(&display_lost);
}

}  // namespace tolvara::shell
