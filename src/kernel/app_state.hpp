// The one application state of the desktop process. Each part sits behind its own lock:
// named blocking locks for short work, FIFO asynchronous locks where the holder waits for
// input or output, atomics for flags and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/running_tunnel.hpp"
#include "kernel/services.hpp"
#include "kernel/session.hpp"
#include "kernel/setup_state.hpp"
#include "kernel/tunnel_status.hpp"
#include "kernel/updater_types.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace tolvara::kernel {

using runtime::AsyncLocked;
using runtime::NamedLock;

// The updater's group, handed as one reference to the updater's and language functions.
struct UpdaterGroup {
  NamedLock<std::string> ui_language{"lang lock"};  // "", "vi" or "en"; read as "vi" when empty
  std::uint64_t ui_language_arrival = 0;             // the number of the request in force; under "lang lock"
  NamedLock<UpdateStatus> updater_status{"status lock"};
  NamedLock<std::optional<ReadyUpdate>> ready_update{"ready lock"};
  NamedLock<std::optional<std::uint64_t>> next_check{"due lock"};  // unix seconds
  std::atomic<bool> check_running{false};
};

// The tray's group.
struct TrayGroup {
  NamedLock<std::vector<std::string>> tray_lines{"lines lock"};
  NamedLock<std::optional<std::string>> sell_line{"sell line lock"};
  NamedLock<std::optional<std::string>> tray_update_version{"update lock"};
  NamedLock<Prefs> prefs{"prefs lock"};
};

// Notification tag to the time (unix seconds) it was last shown.
using NotifiedMap = std::map<std::string, std::uint64_t>;

struct AppState {
  AppState(std::shared_ptr<const http::Client> client, std::optional<Session> loaded_session, Services services = {})
      : services(std::move(services)),
        http_client(std::move(client)),
        signed_in(loaded_session.has_value()),
        session(std::move(loaded_session)) {}

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Set before the first command runs; read without a lock afterwards.
  Services services;

  std::shared_ptr<const http::Client> http_client;

  // Whether the session slot holds a session, for readers that cannot wait for the session
  // lock (the tray menu). Written with the slot, under the session lock.
  std::atomic<bool> signed_in;
  AsyncLocked<std::optional<Session>> session;  // the session lock
  // Calls to the session lock are numbered as they come (from 1). A wait for another
  // process's hold on the stored session that ends without it answers every call numbered
  // up to `stored_wait_failed_through` with `stored_wait_failure`: a call queued behind that
  // wait does not wait again. Both under the session lock.
  std::atomic<std::uint64_t> session_calls{0};
  std::uint64_t stored_wait_failed_through = 0;
  std::string stored_wait_failure;
  std::atomic<bool> persistent_session{true};
  AsyncLocked<std::map<std::string, std::string>> key_secret_cache;  // key id -> secret
  NamedLock<std::optional<PendingLogin>> waiting_login{"login lock"};
  AsyncLocked<std::optional<ActiveRun>> setup_slot;  // the one active setup run
  std::atomic<std::uint64_t> setup_run_counter{0};   // setup runs are numbered from 1

  UpdaterGroup updater;
  TrayGroup tray;

  // The notified map's lock has no name and a failure while holding it is ignored.
  std::mutex notified_mutex;
  std::optional<NotifiedMap> notified;  // nothing until loaded

  // Lock order: running_tunnel before applied_pause; last_status is never held with
  // another seller lock.
  NamedLock<std::optional<RunningTunnel>> running_tunnel{"seller lock"};
  NamedLock<std::optional<TunnelStatus>> last_status{"seller lock"};
  NamedLock<std::optional<bool>> applied_pause{"seller lock"};
  std::atomic<std::uint64_t> run_generation{0};  // each tunnel start takes the next value

  NamedLock<std::optional<std::string>> pending_action{"pending action lock"};
};

// The shared HTTP client of the application state: the program's user agent, 15 s to
// connect, 60 s for a whole request (development builds: TVA_REQUEST_LIMIT_MS), the
// environment's proxies, gzip, no redirects.
std::shared_ptr<const http::Client> build_http_client();

}  // namespace tolvara::kernel
