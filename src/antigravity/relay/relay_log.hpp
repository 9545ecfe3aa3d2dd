// The relay process's log: one line per event on standard error, the UTC time first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tolvara::antigravity {

// "2025-03-04 7:08:09.25 +00:00:00 {message}\n": the hour without a leading zero, the
// nanoseconds without their trailing zeros (at least one digit).
std::string relay_log_line(std::chrono::system_clock::time_point when, std::string_view message);

// Writes one line for the message; lines of different threads never interleave. A line
// that cannot be written is dropped.
void relay_log(std::string_view message);

}  // namespace tolvara::antigravity
