// The desktop program lives in a module of its own, the only part of the program that
// loads GTK and WebKit: the headless start modes never load them. The executable carries
// the module and loads it for a desktop start only.
#pragma once

namespace tolvara::core {

// The name under which the module offers its start: `void (int argc, char** argv)`, never
// returning.
inline constexpr const char* kWindowEntry = "tva_window_main";

// Run as root for another user's home, while the process acts with that user's file identity
// and still has root's rights (before it becomes them wholly): notes the folders where the
// loader will look for the module's libraries that the user cannot search, and what they hold,
// so that a refusal can name a library that lies there. Call it while the process runs one
// thread.
void note_folders_closed_to_user();

// Loads the module that the executable carries and starts the desktop program; never
// returns. A module that cannot be loaded ends the process with status 1 and the reason.
[[noreturn]] void run_window_module(int argc, char** argv);

}  // namespace tolvara::core
