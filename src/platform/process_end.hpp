// The last steps of every end of the program, whatever began it (Quit, a signal, the
// display gone, an update's restart, a headless mode's end): the end's one-way state, the
// wait for the work to keep, and the exit itself.
#pragma once

#include <string>
#include <vector>

namespace tolvara::process_end {

// The end has begun (runtime::begin_end). From now on an interrupt, a termination or a
// hang-up of the terminal ends the process at once, as soon as it waits for its work to
// keep, or at once when it waits already; the log says what was not kept. Any thread; a
// second call does nothing.
void begin();

// Begins the end when that has not happened yet, then waits for the work to keep, each piece
// within its own limit, and logs what it waited for and what it could not. A signal of
// those above ends the process at once instead (by that signal, after the log line). True
// when every piece was kept.
bool wait_for_kept_work();

// The log flushed, then the process ends by the signal, as its default action does: the
// quick end on a second signal of an end that waits for its work.
[[noreturn]] void end_by_signal(int sig);

// The log flushed, then the process ends with the code; nothing else runs (no destructor of
// a static, no handler of atexit).
[[noreturn]] void exit_now(int code);

// "a token refresh, a keyring write": the work to keep held now, for the log.
std::string describe(const std::vector<std::string>& left);

}  // namespace tolvara::process_end
