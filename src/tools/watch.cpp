#include "tools/watch.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "kernel/app.hpp"
#include "kernel/app_state.hpp"
#include "platform/log.hpp"
#include "tools/tool_status.hpp"

namespace tolvara::tools {
namespace {

constexpr std::string_view kWatchLog = "tolvara_connect_lib::watch";

// Absent counts as earlier than any time.
ModifiedTime later(ModifiedTime a, ModifiedTime b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

ModifiedTime modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::vector<std::string> ConfigWatch::pass() {
  std::vector<std::string> changed;
  for (const auto& tool : tool_table()) {
    // Derived on every pass: a Kilo file of an earlier candidate name is followed once it appears.
    ConfigLocation location = tool.location(environment_);
    if (location.file.empty()) continue;
    ModifiedTime time = modified_time(location.path());
    if (!tool.companion_file.empty()) time = later(time, modified_time(location.folder / tool.companion_file));
    auto it = seen_.find(tool.id);
    if (it == seen_.end()) {
      seen_.emplace(std::string(tool.id), time);
    } else if (it->second != time) {
      it->second = time;
      changed.emplace_back(tool.id);
    }
  }
  return changed;
}

void watch_tool_configs(const kernel::App& app, ConfigWatch watch, std::stop_token stop,
                        std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    auto changed = watch.pass();
    if (!changed.empty()) {
      json::Json ids = json::Json::array();
      for (auto& id : changed) ids.push_back(std::move(id));
      try {
        app.shell().emit("tools://changed", ids);
      } catch (...) {
        // The page may be gone; the next change is reported again.
      }
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, period, [] { return false; });
  }
}

std::optional<std::jthread> start_config_watch(const kernel::App& app, std::chrono::milliseconds period) {
  ConfigWatch watch(app.state().services.tool_environment);
  watch.pass();
  try {
    return std::jthread([&app, watch = std::move(watch), period](std::stop_token stop) mutable {
      pthread_setname_np(pthread_self(), "config-watch");
      watch_tool_configs(app, std::move(watch), std::move(stop), period);
    });
  } catch (const std::system_error& e) {
    log::warn(kWatchLog, "the config watch did not start: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace tolvara::tools
