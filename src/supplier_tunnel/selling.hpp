// Selling from the desktop program: one tunnel run at a time, started, re-tuned, paused and
// stopped from the page, the tray and the start-up; the seller's status for the page and
// the tray's seller line; the selling window in local time.
//
// The run's record in the application state is kernel::RunningTunnel, with the latest
// status (last_status), the pause the run was last given (applied_pause) and the run
// counter (run_generation). Settings and secrets are always read from the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "kernel/command.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "supplier_tunnel/commands.hpp"
#include "supplier_tunnel/run_config.hpp"
#include "supplier_tunnel/seller_records.hpp"
#include "supplier_tunnel/status.hpp"
#include "supplier_tunnel/store.hpp"
#include "supplier_tunnel/supervisor.hpp"

namespace tolvara::supplier_tunnel {

inline constexpr std::string_view kAppLogTarget = "tolvara_connect_lib::supplier_tunnel::app";

// The present time and the local time zone, as the selling window reads them.
struct SellingClock {
  std::function<std::uint64_t()> now;  // unix seconds; empty: the system clock
  // The local offset from UTC in seconds at that moment; nothing when it cannot be read.
  // Empty: the C library's local time.
  std::function<std::optional<std::int64_t>(std::uint64_t)> utc_offset;

  std::uint64_t seconds() const;
  std::optional<std::int64_t> offset_at(std::uint64_t seconds) const;
};

// An authorised request to the service: method, path under the API origin, optional JSON
// body; the answer's "data", or the error.
using ServiceRequest =
    std::function<Task<kernel::ApiResult<json::Json>>(std::string, std::string, std::optional<json::Json>)>;

// What selling needs from outside the tunnel: the service's API origin (the tunnel's
// server), where the seller's secrets are kept, the service's API, and the clock.
struct SellerService {
  std::string server;
  SecretsPlace place;
  ServiceRequest request;
  SellingClock clock;
  TunnelOptions tunnel;  // how runs connect and retry
};

// ---- The selling window ------------------------------------------------------------------

// "HH:MM" (white space around it ignored, an optional "+" before each number) as the
// minute of the day; nothing when it is not a time of day.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);
// True without a window, with a window that cannot be read, or with an empty one (start
// equal to end: the whole day); otherwise whether the present local minute lies in it.
bool within_selling_hours(const SellSettings& settings, const SellingClock& clock);
// The pause switch, or outside the selling window.
bool effective_pause(const SellSettings& settings, const SellingClock& clock);

// SHA-256 (lowercase hex) of what a run cannot change without reconnecting: the local
// address and kind, the local key, the token and the proxy.
std::string settings_fingerprint(const SellSettings& settings, const SellSecrets& secrets);

// ---- The tray's seller line --------------------------------------------------------------

// Each line's characters without the control characters (below U+0020 and U+007F to
// U+009F), at most 80; lines left empty or blank are dropped; at most `max` lines.
std::vector<std::string> clean_tray_lines(const std::vector<std::string>& lines, std::size_t max);
// The seller line for a status, in English for "en" and in Vietnamese otherwise; nothing
// for a stopped run.
std::optional<std::string> sell_line_text(const TunnelStatus& status, std::string_view lang);
// Keeps the status as the latest, sends it to the page ("sell://status") and refreshes
// the tray when the seller line changed.
void update_sell_line(const kernel::App& app, const TunnelStatus& status);

// ---- Runs --------------------------------------------------------------------------------

// The task of one run: the supervisor, then the run's record is cleared (when it is still
// this run's) and, while the run is the current one, its final status shown.
Task<void> tunnel_task(const kernel::App& app, TunnelConfig config, std::shared_ptr<SharedTunnelStatus> status,
                       std::shared_ptr<CommandReceiver> commands, std::uint64_t generation, bool initial_paused,
                       TunnelOptions options);

// Sends the run Stop and forgets it; nothing when no run exists. Never fails.
void stop_selling(kernel::AppState& state);
// Replaces any run by a new one from the settings and secrets. Errors: "no tunnel token
// yet", the local address's and the proxy's refusal texts.
kernel::ApiResult<void> start_tunnel(const kernel::App& app, const SellerService& service,
                                     const SellSettings& settings, const SellSecrets& secrets);
// Gives the run the effective pause of the settings, when it differs from what it was
// last given. Nothing without a run.
void apply_pause(kernel::AppState& state, const SellSettings& settings, const SellingClock& clock);

// The seller's status for the page.
struct SellerSnapshot {
  SellSettings settings;
  bool has_token = false;
  std::optional<std::string> token_source;
  bool has_local_key = false;
  std::optional<std::string> proxy;  // the saved proxy without its password
  bool within_hours = true;
  bool running = false;
  std::optional<TunnelStatus> tunnel;
};
json::Json seller_snapshot_json(const SellerSnapshot& snapshot);
Task<kernel::ApiResult<SellerSnapshot>> seller_snapshot(const kernel::App& app, const SellerService& service);

// Runs store work on the blocking pool; the worker's failure becomes an "other" error.
template <class F>
Task<kernel::ApiResult<std::invoke_result_t<F>>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  std::optional<std::string> failure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await runtime::on_blocking(std::move(fn));
      co_return kernel::ApiResult<void>{};
    } else {
      co_return co_await runtime::on_blocking(std::move(fn));
    }
  } catch (const Panic&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the blocking worker failed";
  }
  co_return std::unexpected(kernel::other_error(*failure));
}

// ---- The page's seller commands (each answers the snapshot's JSON) -----------------------

Task<kernel::Answer> sell_status(const kernel::App& app, SellerService service);
Task<kernel::Answer> sell_save(const kernel::App& app, SellerService service, SellInput input,
                               std::optional<std::string> local_key, std::optional<std::string> proxy);
Task<kernel::Answer> sell_start(const kernel::App& app, SellerService service, std::string source_id,
                                std::optional<std::string> source_name);
Task<kernel::Answer> sell_pause(const kernel::App& app, SellerService service, bool paused);
Task<kernel::Answer> sell_stop(const kernel::App& app, SellerService service);

// ---- Background tasks --------------------------------------------------------------------

// Resumes selling when it was left on with a token, then every period (the first at
// once, missed ones delivered in turn) re-applies the effective pause to a running tunnel.
// Never ends.
Task<void> seller_watch_task(const kernel::App& app, SellerService service,
                             std::chrono::milliseconds period = std::chrono::seconds(30));
// The tray's seller items: pause or resume, and stop. Each then has the page refresh and
// the tray rebuilt; failures go to the log only.
Task<void> tray_pause_task(const kernel::App& app, SellerService service, bool paused);
Task<void> tray_stop_task(const kernel::App& app, SellerService service);
// Sends the page "app://action" with the action; a page that does not listen misses it.
void emit_action(const kernel::App& app, std::string_view action);

}  // namespace tolvara::supplier_tunnel
