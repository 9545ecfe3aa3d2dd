// The desktop program's start-up.
#pragma once

namespace tolvara::core {

// Console and log file of the desktop program.
void init_desktop_log();

// The desktop application; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tolvara::core
