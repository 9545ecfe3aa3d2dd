// Development builds: a backtrace of every thread when the process ends by a fault of its own
// (a crash, an abort, a trap such as a fatal GLib critical or a failed assertion of a
// library). TVA_CRASH_TRACES names a folder; the first such signal writes
// "<folder>/tolvara-connect.<pid>.trace": the signal, the frames of the thread it hit, then
// gdb's backtrace of every thread, attached for the moment it reads them. The process then
// ends by that signal as it would have without the trace (the same exit status). The window
// tests set it, so that a test that fails keeps why a program of its ended.
#pragma once

namespace tolvara::crash_trace {

// Arms the handler when the setting names a folder (development builds only; elsewhere it does
// nothing). Call it at the start, before any thread: what the handler needs is made here.
void arm_from_setting();

}  // namespace tolvara::crash_trace
