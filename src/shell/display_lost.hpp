// The end of the connection to the display: the X server ended, or the Wayland compositor
// went away (a logout, a crash of the desktop's shell).
#pragma once

namespace tolvara::shell {

// On an X11 or a Wayland display, `lost` runs when the connection to it is lost: under X on
// the thread whose call to the display found it out, under Wayland on the main thread from
// the main loop, before GDK reads from the broken connection. It must end the process (under
// X the display library ends it once `lost` returns). Nothing it does may talk to the
// display. Elsewhere this does nothing. Main thread, after the display has been opened.
void when_display_lost(void (*lost)());

}  // namespace tolvara::shell
