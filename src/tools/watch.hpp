// The "config-watch" thread: polls the modification times of the tools' configuration
// files and tells the page which tools changed ("tools://changed"), so that the page
// scans again only when something moved.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/environment.hpp"

namespace tolvara::kernel {
class App;
}

namespace tolvara::tools {

inline constexpr std::chrono::milliseconds kWatchPeriod{8000};

// Seconds and nanoseconds since 1970; nothing when the path cannot be examined.
using ModifiedTime = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The modification time of the file the path names, links followed.
ModifiedTime modified_time(const std::filesystem::path& path);

// The times seen so far, one per tool, kept in memory only.
class ConfigWatch {
 public:
  // Finds the configurations in the given environment.
  explicit ConfigWatch(Environment environment) : environment_(std::move(environment)) {}

  // One pass over the nine tools: the ids whose configuration's time differs from the
  // previous pass (absent and present count as different), in table order. A tool seen
  // for the first time is only recorded, so the first pass reports nothing.
  std::vector<std::string> pass();

 private:
  Environment environment_;
  std::map<std::string, ModifiedTime, std::less<>> seen_;
};

// The thread's body: a pass, an event when anything changed, then a wait of one period,
// until a stop is requested (in the program: never).
void watch_tool_configs(const kernel::App& app, ConfigWatch watch, std::stop_token stop = {},
                        std::chrono::milliseconds period = kWatchPeriod);

// Starts the "config-watch" thread, which looks for the configurations in the environment
// of the application state's services. The first pass is made before the thread starts, so
// a change made once this returns is reported. Nothing, and a warning in the log, when the thread
// cannot be made. The application must outlive the thread.
std::optional<std::jthread> start_config_watch(const kernel::App& app, std::chrono::milliseconds period = kWatchPeriod);

}  // namespace tolvara::tools
