// The shell's one way onto the GTK main thread, for the shell's own calls into GTK and
// WebKit. (The program's code goes through Shell::run_on_main, or kernel::on_main_thread
// when it waits for a result.)
#pragma once

#include <functional>

namespace tolvara::shell {

// Queues fn on the default main context: it runs on the main thread in a later turn of
// the loop, whichever thread calls, even the main thread itself.
void queue_on_main(std::function<void()> fn);

// Runs fn at once when the caller is the thread that runs the main loop, else queues it
// as queue_on_main does.
void run_on_main_now_or_later(std::function<void()> fn);

}  // namespace tolvara::shell
