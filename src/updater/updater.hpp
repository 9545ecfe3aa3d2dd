// Keeping the program up to date: the schedule of update checks, the status the page
// watches ("updates://status"), the downloaded update kept ready, and its installation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "kernel/updater_types.hpp"
#include "platform/runtime.hpp"
#include "updater/facility.hpp"

namespace tolvara::updater {

inline constexpr std::string_view kStatusEvent = "updates://status";
// The phase of a build without the packages' key: it has no updates.
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::chrono::seconds kFirstCheck{4};
inline constexpr std::chrono::seconds kTick{60};
inline constexpr std::chrono::seconds kAfterSuccess{10800};
inline constexpr std::chrono::seconds kAfterFailure{900};
inline constexpr std::uint64_t kProgressStep = 262144;

// What the updater reaches outside itself. The start-up sets it once for the program;
// tests set their own. Every member has an initializer, so that a caller names only what
// it sets.
struct Settings {
  std::string public_key{};                 // Base64 of the minisign public-key text
  std::function<std::string()> api_origin{};  // the service's API origin, without a final "/"
  // Unset (no package type): found out by the first check, off the caller's thread where it
  // can wait (detect_installation asks the package manager), and kept once known.
  Installation installation{};
  Limits limits{};
  // The wall clock; unset: the system's.
  std::function<std::chrono::system_clock::time_point()> clock{};
  // Waits that long; false ends the schedule (tests). Unset: a timer on the task runner.
  std::function<Task<bool>(std::chrono::seconds)> sleep{};
  // Starts the installed program in place of this one: answers the reason when that
  // failed, nothing when this process goes on (tests). Unset: restart_in_place.
  std::function<std::optional<std::string>(const Installation&)> restart{};
};

// Replaces the settings; an installation found out under the earlier ones is found out again.
void configure(Settings settings);
std::shared_ptr<const Settings> settings();
// Whether the program offers updates: not in a build without the packages' key.
bool updates_available();

// "{origin}/api/v1/connect-app/update/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}?lang={lang}"
std::string manifest_address(std::string_view origin, std::string_view lang);

// Starts the schedule on the task runner: the first check 4 s after, then one whenever it
// falls due, looking every 60 s.
void spawn_update_task(const kernel::App& app);
Task<void> update_task(const kernel::App& app);

// One check with its download, or the present status when a check runs already or an
// update is ready.
Task<kernel::ApiResult<kernel::UpdateStatus>> check_for_update(const kernel::App& app);

kernel::UpdateStatus update_status(const kernel::AppState& state);
void publish_update_status(const kernel::App& app, const kernel::UpdateStatus& status);
void set_tray_update_flag(const kernel::App& app, const kernel::UpdateStatus& status);

// Installs the ready update and restarts the program; answers only when that failed.
kernel::ApiResult<void> install_ready_update(const kernel::App& app);

// The page's commands.
Task<kernel::ApiResult<json::Json>> updates_check(const kernel::App& app);
kernel::ApiResult<json::Json> updates_install(const kernel::App& app);
json::Json updates_status(const kernel::App& app);

}  // namespace tolvara::updater
