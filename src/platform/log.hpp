// The one log facade. Records go to standard output and to a size-limited file, one line
// each: "[2026-12-13][07:39:03][target][INFO] message", times in UTC. The target is the
// writing module's path, such as "tolvara_connect_lib::session".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvara::log {

enum class Level { error, warn, info, debug, trace };

struct FileOptions {
  std::filesystem::path folder;
  std::string base_name = "tolvara-connect";
  std::uint64_t max_bytes = 2'000'000;
  std::size_t keep = 3;  // rotated files kept beside the current one
};

enum class Console { stdout_lines, stderr_lines, none };

// Sets up the facility; before this only errors reach standard error. Calling it again
// replaces the outputs.
void init(Console console, std::optional<FileOptions> file);
void flush();
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

// The line format, exposed for tests and for the relay's own standard-error lines.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::error)) write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::warn)) write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::info)) write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::debug)) write(Level::debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace tolvara::log
