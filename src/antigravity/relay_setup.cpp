#include "antigravity/relay_setup.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "antigravity/ca.hpp"
#include "antigravity/hosts.hpp"
#include "antigravity/redirected_hosts.hpp"
#include "antigravity/system_steps.hpp"
#include "platform/http.hpp"

namespace tolvara::antigravity {

namespace {

using json::Json;

StepResult step_success(AntigravityStatus status) { return StepResult{std::move(status), std::nullopt, false, std::nullopt}; }

}  // namespace

Json step_result_json(const StepResult& result) {
  Json out = Json::object();
  out["status"] = status_json(result.status);
  out["failed_step"] = json::or_null(result.failed_step);
  out["cancelled"] = result.cancelled;
  out["message"] = json::or_null(result.message);
  return out;
}

StepResult step_failure(AntigravityStatus status, std::string_view step, const StepError& error) {
  bool cancelled = std::holds_alternative<StepError::Cancelled>(error.kind);
  return StepResult{std::move(status), std::string(step), cancelled,
                    cancelled ? std::nullopt : std::optional<std::string>(error.text())};
}

Task<std::optional<Json>> wait_for_relay(const RelayPlaces& places, int probes) {
  for (int i = 0; i < probes; ++i) {
    auto answer = co_await probe_relay(places);
    if (answer) {
      const Json* version = json::find_member(*answer, "version");
      if (version && version->is_string() && version->get<std::string>() == http::kVersion) co_return answer;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, places.probe_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

bool vietnamese_ui(const kernel::AppState& state) {
  std::string lang = *state.updater.ui_language.lock();
  if (lang.empty()) lang = "vi";
  return lang.size() >= 2 && lang.starts_with("vi");
}

std::string admin_prompt_text(bool vietnamese, bool removing) {
  if (removing) {
    return vietnamese ? "TOLVARA Connect cần quyền quản trị để gỡ dòng hosts của relay Antigravity."
                      : "TOLVARA Connect needs an administrator to remove the Antigravity relay's hosts entry.";
  }
  std::string daily(kDailyCloudCodeHost);
  std::string cloud(kCloudCodeHost);
  if (vietnamese) {
    return "TOLVARA Connect cần quyền quản trị để trỏ " + daily + " và " + cloud +
           " về relay trên máy này (cho Antigravity dùng model TOLVARA).";
  }
  return "TOLVARA Connect needs an administrator to point " + daily + " and " + cloud +
         " at the relay on this computer (so Antigravity can use TOLVARA models).";
}

void delete_relay_files(const fs::path& folder) {
  RelayFiles certificates = relay_files(folder);
  for (const fs::path& file :
       {certificates.ca_pem, certificates.ca_key, certificates.server_pem, certificates.server_key,
        certificates.ca_json, folder / kRelayConfigFile, folder / kRelayStateFile, folder / kSeenModelsFile,
        folder / kRelayLogFile, folder / kListingFile}) {
    (void)::unlink(file.c_str());
  }
  (void)::rmdir(folder.c_str());
}

Task<kernel::Answer> antigravity_enable(RelayPlaces places) {
  // The steps that set the relay up are not supported on this system: none of them runs.
  AntigravityStatus status = co_await build_relay_status(places);
  co_return step_result_json(step_failure(std::move(status), kTrustStep, StepError::unsupported()));
}

Task<kernel::Answer> antigravity_disable(RelayPlaces places, bool vietnamese) {
  const std::string prompt = admin_prompt_text(vietnamese, true);
  const std::string* prompt_at = &prompt;
  const fs::path* folder = &places.folder;
  const fs::path* hosts = &places.hosts_file;

  std::optional<std::pair<std::string_view, StepError>> failed;
  auto remove_hosts = [prompt_at, hosts] { return remove_hosts_step(*prompt_at, *hosts); };
  auto remove_login_item = [] { return remove_login_item_step(); };
  auto untrust = [folder] { return untrust_ca_step(*folder); };
  auto remove_variable = [folder] { return remove_ca_variable_step(*folder); };
  if (auto done = co_await run_blocking_step(remove_hosts); !done) {
    failed.emplace(kHostsStep, done.error());
  } else if (done = co_await run_blocking_step(remove_login_item); !done) {
    failed.emplace(kLoginItemStep, done.error());
  } else if (done = co_await run_blocking_step(untrust); !done) {
    failed.emplace(kTrustStep, done.error());
  } else if (done = co_await run_blocking_step(remove_variable); !done) {
    failed.emplace(kTrustStep, done.error());
  } else {
    delete_relay_files(places.folder);
  }

  AntigravityStatus status = co_await build_relay_status(places);
  if (failed) co_return step_result_json(step_failure(std::move(status), failed->first, failed->second));
  co_return step_result_json(step_success(std::move(status)));
}

Task<kernel::Answer> antigravity_restart(RelayPlaces places) {
  const fs::path* folder = &places.folder;
  auto start = [folder] { return start_relay_step(*folder); };
  if (auto started = co_await run_blocking_step(start); !started) {
    co_return std::unexpected(kernel::other_error(started.error().text()));
  }
  (void)co_await wait_for_relay(places, 20);
  co_return status_json(co_await build_relay_status(places));
}

}  // namespace tolvara::antigravity
