// The end of the connection to the X display (the X server ended, as at a logout).
#pragma once

namespace tolvara::shell {

// On an X11 display, `lost` runs when the connection to it is lost, on the thread whose
// call to the display found it out; it must end the process (the display library ends it
// once `lost` returns). Nothing it does may talk to the display. Elsewhere this does
// nothing. Main thread, after the display has been opened.
void when_display_lost(void (*lost)());

}  // namespace tolvara::shell
