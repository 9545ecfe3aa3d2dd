#include "updater/updater.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "updater/version.hpp"

namespace tolvara::updater {

using kernel::ApiError;
using kernel::ApiResult;
using kernel::App;
using kernel::UpdateStatus;

namespace {

constexpr std::string_view kTarget = "tolvara_connect_lib::updater";

// The running program's installation, once found out under the present settings.
struct Detected {
  std::mutex mutex;
  std::optional<Installation> installation;
};

std::mutex settings_mutex;
std::shared_ptr<const Settings> current_settings = std::make_shared<const Settings>();
std::shared_ptr<Detected> current_detected = std::make_shared<Detected>();

std::chrono::system_clock::time_point wall_clock(const Settings& s) {
  return s.clock ? s.clock() : std::chrono::system_clock::now();
}

std::uint64_t since_1970(std::chrono::system_clock::time_point t, auto unit) {
  auto n = std::chrono::duration_cast<decltype(unit)>(t.time_since_epoch()).count();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}
std::uint64_t unix_seconds(const Settings& s) { return since_1970(wall_clock(s), std::chrono::seconds{}); }
std::uint64_t unix_millis(const Settings& s) { return since_1970(wall_clock(s), std::chrono::milliseconds{}); }

// Whether the file that the detection confirmed is at its path still, as it was then.
bool still_as_checked(const Installation& installation) {
  if (!installation.confirmed) return true;
  struct stat st{};
  return ::lstat(installation.executable.c_str(), &st) == 0 && installation.confirmed->unchanged(st);
}

std::shared_ptr<Detected> detected_now() {
  std::lock_guard lock(settings_mutex);
  return current_detected;
}

enum class Recheck { when_changed, never };

// The settings' installation, or the running program's, found out once for each
// configuration and again for a check once the confirmed file is no longer as it was. When
// it could not be told (the package manager did not say whether it owns the program, the
// AppImage could not be confirmed), the next check asks again. The install takes what the
// check found, and writes over nothing else.
std::expected<Installation, std::string> installation_of(const Settings& s, Recheck recheck) {
  if (!s.installation.package_type.empty()) return s.installation;
  std::shared_ptr<Detected> detected = detected_now();
  std::lock_guard lock(detected->mutex);
  if (!detected->installation || (recheck == Recheck::when_changed && !still_as_checked(*detected->installation))) {
    detected->installation.reset();
    auto found = detect_installation();
    if (!found) return found;
    detected->installation = std::move(*found);
  }
  return *detected->installation;
}

// The next check finds out the installation again.
void forget_installation() {
  std::shared_ptr<Detected> detected = detected_now();
  std::lock_guard lock(detected->mutex);
  detected->installation.reset();
}

Task<bool> sleep_for(const Settings& s, std::chrono::seconds d) {
  if (s.sleep) co_return co_await s.sleep(d);
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

std::string ui_language(const kernel::AppState& state) {
  std::string lang = *state.updater.ui_language.lock();
  return lang.empty() ? "vi" : lang;
}

// Changes the status under its lock, then tells the tray and the page.
template <class F>
void change_status(const App& app, F change) {
  UpdateStatus copy;
  {
    auto status = app.state().updater.updater_status.lock();
    change(*status);
    copy = *status;
  }
  set_tray_update_flag(app, copy);
  publish_update_status(app, copy);
}

// A build without the packages' key verifies none, so it has no updates: no check runs and
// the status says so once.
bool updates_unavailable(const App& app, const Settings& cfg) {
  if (!cfg.public_key.empty()) return false;
  if (update_status(app.state()).phase != kUnavailable) {
    change_status(app, [](UpdateStatus& s) {
      s = UpdateStatus{};
      s.phase = std::string(kUnavailable);
    });
  }
  return true;
}

// What an earlier install left beside the program under a name of its own, for the status:
// the user learns that it is there and can remove it. Empty when there is none.
std::vector<std::string> files_left_aside(const Installation& installation) {
  if (installation.package_type != "bin" && installation.package_type != "appimage") return {};
  if (installation.executable.empty()) return {};
  std::vector<std::string> named;
  for (const auto& file : files_set_aside(installation.executable)) named.push_back(file.string());
  return named;
}

// The log's line of files an earlier install left aside.
std::string left_aside_text(const std::vector<std::string>& files) {
  std::string named;
  for (const auto& file : files) named += (named.empty() ? "" : ", ") + file;
  return files.size() == 1
             ? "an earlier update left a file that it took out of the program's place at " + named +
                   "; remove it if you do not need it"
             : "an earlier update left files that it took out of the program's place at " + named +
                   "; remove them if you do not need them";
}

// Steps 5 to 12 of a check: ask, download, keep the update ready. `aside` gets the files an
// earlier install left aside once the installation is known (files_left_aside), said in the log.
Task<ApiResult<void>> run_check(const App& app, const Settings& cfg, std::string lang,
                                std::optional<std::vector<std::string>>& aside) {
  std::string address = manifest_address(cfg.api_origin ? cfg.api_origin() : std::string(), lang);
  if (!url::parse(address)) co_return std::unexpected(ApiError::other("the manifest address is not a valid URL"));
  auto installation = co_await runtime::on_blocking([&cfg, &aside] {
    auto found = installation_of(cfg, Recheck::when_changed);
    if (found) aside = files_left_aside(*found);
    return found;
  });
  if (aside && !aside->empty()) log::warn(kTarget, "{}", left_aside_text(*aside));
  if (!installation) co_return std::unexpected(ApiError::other(installation.error()));
  auto updater = Updater::build(cfg.public_key, address, *installation, cfg.limits);
  if (!updater) co_return std::unexpected(ApiError::other(updater.error()));
  auto offer = co_await updater->check();
  if (!offer) co_return std::unexpected(ApiError::network(offer.error()));
  const std::uint64_t checked = unix_millis(cfg);
  if (!*offer) {
    change_status(app, [checked, &aside](UpdateStatus& s) {
      s = UpdateStatus{};
      s.phase = "up_to_date";
      s.last_checked = checked;
      s.left_aside = *aside;
    });
    co_return ApiResult<void>{};
  }
  const Offer& update = **offer;
  bool required = false;
  if (const json::Json* min = json::find_member(update.manifest, "min_supported_version"); min && min->is_string()) {
    required = is_update_required(min->get<std::string>());
  }
  change_status(app, [&](UpdateStatus& s) {
    s.phase = "downloading";
    s.version = update.version;
    s.notes = update.notes;
    s.pub_date = update.pub_date;
    s.required = required;
    s.downloaded = 0;
    s.total.reset();
    s.last_checked = checked;
    s.left_aside = *aside;
  });

  // The progress callback runs on the HTTP client's thread while this task waits.
  struct Count {
    std::uint64_t received = 0;
    std::uint64_t published = 0;
  };
  auto count = std::make_shared<Count>();
  const App* handle = &app;
  Progress progress = [handle, count](std::size_t piece, std::optional<std::uint64_t> total) {
    count->received += piece;
    if (count->received - count->published < kProgressStep && !(total && count->received == *total)) return;
    count->published = count->received;
    change_status(*handle, [received = count->received, total](UpdateStatus& s) {
      s.downloaded = received;
      s.total = total;
    });
  };
  auto package = co_await updater->download(update, std::move(progress));
  if (!package) co_return std::unexpected(ApiError::network(package.error()));

  UpdateStatus record = update_status(app.state());
  record.phase = "ready";
  *app.state().updater.ready_update.lock() = kernel::ReadyUpdate{std::move(record), std::move(*package)};
  change_status(app, [](UpdateStatus& s) { s.phase = "ready"; });
  co_return ApiResult<void>{};
}

}  // namespace

void configure(Settings s) {
  auto next = std::make_shared<const Settings>(std::move(s));
  auto detected = std::make_shared<Detected>();
  std::lock_guard lock(settings_mutex);
  current_settings = std::move(next);
  current_detected = std::move(detected);
}

std::shared_ptr<const Settings> settings() {
  std::lock_guard lock(settings_mutex);
  return current_settings;
}

bool updates_available() { return !settings()->public_key.empty(); }

std::string manifest_address(std::string_view origin, std::string_view lang) {
  return std::string(origin) + "/api/v1/connect-app/update/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}?lang=" +
         std::string(lang);
}

void spawn_update_task(const App& app) { runtime::spawn_detached(app.runner().executor(), update_task(app)); }

Task<void> update_task(const App& app) {
  auto cfg = settings();
  if (updates_unavailable(app, *cfg)) co_return;
  if (!co_await sleep_for(*cfg, kFirstCheck)) co_return;
  for (;;) {
    auto due = *app.state().updater.next_check.lock();
    if (!due || unix_seconds(*cfg) >= *due) (void)co_await check_for_update(app);
    if (!co_await sleep_for(*cfg, kTick)) co_return;
  }
}

Task<ApiResult<UpdateStatus>> check_for_update(const App& app) {
  auto& group = app.state().updater;
  if (group.updater_status.lock()->phase == "ready") co_return update_status(app.state());
  auto cfg = settings();
  if (updates_unavailable(app, *cfg)) co_return update_status(app.state());
  if (group.check_running.exchange(true)) co_return update_status(app.state());
  std::string lang = ui_language(app.state());
  change_status(app, [](UpdateStatus& s) {
    s.phase = "checking";
    s.error.reset();
  });

  std::optional<std::vector<std::string>> aside;
  auto outcome = co_await run_check(app, *cfg, lang, aside);

  auto wait = outcome ? kAfterSuccess : kAfterFailure;
  *group.next_check.lock() = unix_seconds(*cfg) + static_cast<std::uint64_t>(wait.count());
  group.check_running = false;
  if (outcome) co_return update_status(app.state());

  std::string text = kernel::api_error_text(outcome.error());
  log::warn(kTarget, "update check failed: {}", text);
  const std::uint64_t checked = unix_millis(*cfg);
  change_status(app, [&](UpdateStatus& s) {
    s.phase = "error";
    s.error = text;
    s.last_checked = checked;
    if (aside) s.left_aside = std::move(*aside);
  });
  co_return std::unexpected(outcome.error());
}

UpdateStatus update_status(const kernel::AppState& state) { return *state.updater.updater_status.lock(); }

void publish_update_status(const App& app, const UpdateStatus& status) {
  app.shell().emit(kStatusEvent, kernel::to_json(status));
}

void set_tray_update_flag(const App& app, const UpdateStatus& status) {
  std::optional<std::string> version;
  if (status.phase == "ready" && status.version) version = status.version;
  {
    auto stored = app.state().tray.tray_update_version.lock();
    if (*stored == version) return;
    *stored = std::move(version);
  }
  app.shell().refresh_tray();
}

ApiResult<void> install_ready_update(const App& app) {
  std::optional<kernel::ReadyUpdate> ready = std::exchange(*app.state().updater.ready_update.lock(), std::nullopt);
  if (!ready) return std::unexpected(kernel::other_error("no update is ready"));
  auto cfg = settings();
  const auto installation = installation_of(*cfg, Recheck::never);
  std::expected<void, std::string> installed;
  if (installation) {
    installed = install_package(*installation, ready->package);
  } else {
    installed = std::unexpected(installation.error());
  }
  if (!installed && installed.error().starts_with(kChangedSinceCheck)) {
    // What the check confirmed is gone: the update is not kept for it, and the next check
    // starts over with what is there now.
    forget_installation();
    *app.state().updater.next_check.lock() = unix_seconds(*cfg) + static_cast<std::uint64_t>(kAfterFailure.count());
    log::warn(kTarget, "{}", installed.error());
    change_status(app, [&](UpdateStatus& s) {
      s.phase = "error";
      s.error = installed.error();
    });
    return std::unexpected(kernel::other_error(installed.error()));
  }
  if (!installed) {
    *app.state().updater.ready_update.lock() = std::move(ready);
    change_status(app, [&](UpdateStatus& s) { s.error = installed.error(); });
    return std::unexpected(kernel::other_error(installed.error()));
  }
  log::info(kTarget, "installed the update to {}", ready->status.version.value_or("?"));
  std::optional<std::string> failed =
      cfg->restart ? cfg->restart(*installation) : std::optional(restart_in_place(*installation));
  if (!failed) return {};
  // The new version is in place and starts with the next start of the program. The update
  // stays ready, so that the tray's item and the page's button try the restart again.
  log::warn(kTarget, "{}", *failed);
  *app.state().updater.ready_update.lock() = std::move(ready);
  change_status(app, [&](UpdateStatus& s) { s.error = *failed; });
  return std::unexpected(kernel::other_error(*failed));
}

Task<ApiResult<json::Json>> updates_check(const App& app) {
  auto status = co_await check_for_update(app);
  if (!status) co_return std::unexpected(status.error());
  co_return kernel::to_json(*status);
}

ApiResult<json::Json> updates_install(const App& app) {
  if (auto r = install_ready_update(app); !r) return std::unexpected(r.error());
  return json::Json(nullptr);
}

json::Json updates_status(const App& app) { return kernel::to_json(update_status(app.state())); }

}  // namespace tolvara::updater
