#include "account/session_store.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "account/connect_marker.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/paths.hpp"

namespace tolvara::account {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRefreshPath = "/api/v1/connect-app/refresh";
// An access token is not used once it is this close to its expiry.
constexpr auto kExpiryMargin = 60s;
// The lifetime of an access token whose answer gave none (or 0).
constexpr std::uint64_t kDefaultLifetime = 300;
// How long a keyring call may take: the session bus's own limit for a call.
constexpr auto kKeyringLimit = 25s;

// now + seconds, held at the clock's end instead of running past it.
kernel::MonotonicTime later_by(kernel::MonotonicTime now, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(kernel::MonotonicTime::max() - now).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return kernel::MonotonicTime::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Strictly more than the margin left before expiry.
bool still_fresh(kernel::MonotonicTime expires_at, kernel::MonotonicTime now) {
  return expires_at > now && expires_at - now > kExpiryMargin;
}

std::chrono::steady_clock::duration request_limit(const kernel::AppState& state) {
  if (!state.http_client) return http::ClientOptions{}.timeout;
  return state.http_client->options().timeout;
}

// The keyring's session entry and what it holds; a blank secret counts as none.
using StoredToken = std::expected<std::optional<std::string>, keyring::KeyringError>;

StoredToken read_stored_token_now(const kernel::Services* services) {
  auto entry = session_entry(*services);
  if (!entry) return std::optional<std::string>();
  auto secret = entry->keyring->get(entry->service, entry->user);
  if (secret && *secret && text::trim_white_space(**secret).empty()) return std::optional<std::string>();
  return secret;
}

Task<StoredToken> read_stored_token(const kernel::AppState& state) {
  const kernel::Services* services = &state.services;
  co_return co_await runtime::on_blocking([services] { return read_stored_token_now(services); });
}

void delete_stored_session_now(const kernel::Services* services) {
  auto entry = session_entry(*services);
  if (!entry) return;
  if (auto removed = entry->keyring->remove(entry->service, entry->user); !removed) {
    log::warn(kSessionLogTarget, "keychain delete failed: {}", removed.error().message);
  }
}

// Deletes the keyring's session only while it holds `token` (compared under the stored
// session's lock, so nothing can come between), and the connection marker.
void forget_stored_token_now(const kernel::Services* services, const std::string* token) {
  auto stored = read_stored_token_now(services);
  if (!stored) {
    log::warn(kSessionLogTarget, "keychain read failed, the stored session stays: {}", stored.error().message);
  } else if (*stored == *token) {
    delete_stored_session_now(services);
  }
  write_connect_marker(false);
}

// The session is over for this process and for the keyring: whatever the keyring holds
// goes, and the connection marker with it.
Task<void> forget_stored_session(const kernel::AppState& state, const StoredSessionLock& held) {
  (void)held;
  runtime::WorkToKeep keep(kKeyringLimit);
  const kernel::Services* services = &state.services;
  co_await runtime::on_blocking([services] {
    delete_stored_session_now(services);
    write_connect_marker(false);
  });
}

// Ends the session held in the slot after the service refused `refused`.
Task<void> forget_refused_session(kernel::AppState& state, std::optional<kernel::Session>& slot,
                                  const StoredSessionLock& held, std::string refused) {
  (void)held;
  set_session(state, slot, std::nullopt);
  runtime::WorkToKeep keep(kKeyringLimit);
  const kernel::Services* services = &state.services;
  const std::string* token = &refused;
  co_await runtime::on_blocking([services, token] { forget_stored_token_now(services, token); });
}

// The lock file of the stored session, in the program's data folder (made when missing).
std::expected<std::filesystem::path, files::IoError> session_lock_file() {
  auto folder = paths::app_data_dir();
  if (!folder) return std::unexpected(files::IoError{{}, folder.error()});
  std::error_code ec = files::make_folders(*folder);
  if (ec) return std::unexpected(files::IoError{ec, "could not make the folder " + folder->string() + ": " + ec.message()});
  return *folder / "session.lock";
}

}  // namespace

KeepUntilStored::KeepUntilStored(const kernel::AppState& state)
    : runtime::WorkToKeep(request_limit(state) + kKeyringLimit, "an answer of the service being stored") {}

void set_session(kernel::AppState& state, std::optional<kernel::Session>& slot, std::optional<kernel::Session> value) {
  slot = std::move(value);
  if (state.signed_in.exchange(slot.has_value()) != slot.has_value() && state.services.signed_in_changed) {
    state.services.signed_in_changed();
  }
}

std::optional<KeyringEntry> session_entry(const kernel::Services& services) {
  if (!services.keyring) return std::nullopt;
  return KeyringEntry{services.keyring, std::string(paths::kIdentifier), "session@" + service_host()};
}

std::optional<kernel::Session> load_session(const kernel::Services& services) {
  auto entry = session_entry(services);
  if (!entry) {
    write_connect_marker(false);
    return std::nullopt;
  }
  std::optional<kernel::Session> session;
  auto secret = entry->keyring->get(entry->service, entry->user);
  if (!secret) {
    log::warn(kSessionLogTarget, "keychain read failed: {}", secret.error().message);
  } else if (*secret && !text::trim_white_space(**secret).empty()) {
    session = kernel::Session{.refresh_token = std::move(**secret), .access_token = std::nullopt, .expires_at = {}};
  }
  write_connect_marker(session.has_value());
  return session;
}

Task<SessionTurn> take_session_turn(kernel::AppState& state) {
  const std::uint64_t number = ++state.session_calls;
  // Awaited on a line of its own: g++ 12 destroys a guard awaited inside an aggregate's
  // initialiser once too often, which lets the lock go while the turn still holds it.
  auto guard = co_await state.session.lock();
  co_return SessionTurn{std::move(guard), number};
}

namespace {

// The stored session's lock file, locked within `limit`; without a data folder that can
// hold it the work goes on unlocked (said once).
std::expected<files::ProcessLock, files::IoError> lock_stored_session(std::chrono::milliseconds limit) {
  auto file = session_lock_file();
  if (!file) {
    file.error().message = "the stored session has no lock file: " + file.error().message;
    return files::ProcessLock::without_file(std::move(file.error()), kSessionLogTarget);
  }
  return files::ProcessLock::acquire(*file, limit, kSessionLogTarget);
}

// How long a call waits for another holder of the stored session: as long as that holder's
// work may take (a keyring read, the refresh request, the keyring write). Development builds
// take another wait from TVA_SESSION_WAIT_MS, for the window tests; without it, the request
// limit that they may set (TVA_REQUEST_LIMIT_MS) sets this wait too.
std::chrono::milliseconds stored_session_wait_limit(const kernel::AppState& state) {
#ifdef TVA_DEV_OVERRIDES
  if (auto given = paths::env_milliseconds("TVA_SESSION_WAIT_MS")) return *given;
#endif
  return std::chrono::duration_cast<std::chrono::milliseconds>(request_limit(state) + 2 * kKeyringLimit);
}

// The wait for another holder goes in rounds of this length.
constexpr std::chrono::milliseconds kWaitRound{1000};

void tell_stored_session_wait(const kernel::AppState& state, bool waiting) {
  if (state.services.stored_session_wait) state.services.stored_session_wait(waiting);
}

}  // namespace

Task<std::expected<StoredSessionLock, std::string>> StoredSessionLock::take(kernel::AppState& state,
                                                                          std::uint64_t turn) {
  if (!session_entry(state.services)) co_return StoredSessionLock();
  // Queued behind a wait that ended without the lock: the same answer, without a wait.
  if (turn <= state.stored_wait_failed_through) co_return std::unexpected(state.stored_wait_failure);
  auto taken = co_await runtime::on_blocking([] { return lock_stored_session(std::chrono::milliseconds(0)); });
  if (taken) co_return StoredSessionLock(std::move(*taken));

  // Another holder reads the keyring, waits for the service's answer and writes the
  // keyring; this one waits that long at most, in rounds: each tells the wait again, for a
  // page that began to listen meanwhile. A lock file that fails otherwise (no descriptors
  // left, an I/O error) ends it at once, the same way.
  if (files::ProcessLock::held_elsewhere(taken.error())) {
    const auto limit = stored_session_wait_limit(state);
    log::info(kSessionLogTarget, "another process of the program holds the stored session: waiting for it (at most {} ms)",
              limit.count());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      tell_stored_session_wait(state, true);
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto round = std::clamp(left, std::chrono::milliseconds(0), kWaitRound);
      taken = co_await runtime::on_blocking([round] { return lock_stored_session(round); });
      if (taken || !files::ProcessLock::held_elsewhere(taken.error()) || round == left ||
          left <= std::chrono::milliseconds(0)) {
        break;
      }
    }
    tell_stored_session_wait(state, false);
    if (taken) co_return StoredSessionLock(std::move(*taken));
  }
  state.stored_wait_failed_through = state.session_calls.load();
  state.stored_wait_failure = "the stored session cannot be locked: " + taken.error().message;
  co_return std::unexpected(state.stored_wait_failure);
}

Task<void> store_refresh_token(kernel::AppState& state, const StoredSessionLock& held, std::string token) {
  (void)held;
  runtime::WorkToKeep keep(kKeyringLimit);
  const std::string* secret = &token;
  const kernel::Services* services = &state.services;
  auto written = co_await runtime::on_blocking([secret, services]() -> std::expected<void, keyring::KeyringError> {
    auto entry = session_entry(*services);
    if (!entry) return std::unexpected(keyring::KeyringError{"no keyring entry can be made"});
    return entry->keyring->set(entry->service, entry->user, *secret);
  });
  if (written) {
    state.persistent_session = true;
  } else if (state.persistent_session.exchange(false)) {
    // Said once: later failures while the session is already memory-only stay quiet.
    log::warn(kSessionLogTarget, "keychain write failed, the session ends when the app quits: {}",
              written.error().message);
  }
}

Task<void> store_token_pair(kernel::AppState& state, std::optional<kernel::Session>& slot,
                            const StoredSessionLock& held, TokenPair pair) {
  co_await store_refresh_token(state, held, pair.refresh_token);
  const std::uint64_t lifetime = pair.expires_in == 0 ? kDefaultLifetime : pair.expires_in;
  set_session(state, slot,
              kernel::Session{.refresh_token = std::move(pair.refresh_token),
                              .access_token = std::move(pair.access_token),
                              .expires_at = later_by(state.services.monotonic_now(), lifetime)});
}

namespace {

enum class Spend { token, signed_out };

// The refresh token to spend, read from the keyring with the stored session's lock held:
// another process may have renewed it (taken into the slot) or ended it (the session ends
// here too). A session kept in memory only (the last write to the keyring failed, so the
// keyring may hold an older token than the slot), and a keyring that cannot be read, keep
// the slot's token; a refusal of it still looks at what is stored.
Task<Spend> token_to_spend(kernel::AppState& state, std::optional<kernel::Session>& slot) {
  if (!session_entry(state.services) || !persistent_session(state)) co_return Spend::token;
  auto stored = co_await read_stored_token(state);
  if (!stored) {
    log::warn(kSessionLogTarget, "keychain read failed, refreshing with the session held: {}", stored.error().message);
  } else if (*stored) {
    if (**stored != slot->refresh_token) {
      log::info(kSessionLogTarget, "the stored session was renewed elsewhere: refreshing with it");
      slot->refresh_token = std::move(**stored);
      slot->access_token.reset();
    }
  } else {
    log::info(kSessionLogTarget, "the stored session was ended elsewhere: signed out");
    set_session(state, slot, std::nullopt);
    co_await runtime::on_blocking([] { write_connect_marker(false); });
    co_return Spend::signed_out;
  }
  co_return Spend::token;
}

Task<http::Result> send_refresh(kernel::AppState& state, const std::string& token) {
  json::Json body = json::Json::object();
  body["refresh_token"] = token;
  http::Request request;
  request.method = "POST";
  request.url = api_url(kRefreshPath);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact(body);
  co_return co_await state.http_client->send(std::move(request));
}

// A refused token is retried with the one stored meanwhile, a few times at most.
constexpr int kRefreshRounds = 3;

}  // namespace

Task<kernel::ApiResult<std::string>> fresh_access_token(kernel::AppState& state) {
  auto turn = co_await take_session_turn(state);
  std::optional<kernel::Session>& slot = *turn.guard;
  if (!slot) co_return std::unexpected(kernel::ApiError::signed_out());
  if (slot->access_token && still_fresh(slot->expires_at, state.services.monotonic_now()))
    co_return *slot->access_token;

  if (runtime::end_begun()) co_return std::unexpected(kernel::other_error(kProgramEnding));
  auto held = co_await StoredSessionLock::take(state, turn.number);
  if (!held) co_return std::unexpected(kernel::other_error(held.error()));
  if (co_await token_to_spend(state, slot) == Spend::signed_out)
    co_return std::unexpected(kernel::ApiError::signed_out());

  for (int round = 1;; ++round) {
    // The service retires the old refresh token once it answers: the new one must be
    // stored. Held before the end is asked about, so an end that begins after the question
    // waits for this request.
    KeepUntilStored keep(state);
    if (runtime::end_begun()) co_return std::unexpected(kernel::other_error(kProgramEnding));
    const std::string token = slot->refresh_token;
    auto answer = co_await send_refresh(state, token);
    if (!answer) co_return std::unexpected(kernel::network_error(answer.error()));

    if (answer->status == 401 || answer->status == 403) {
      // Refused. Another process that stored a newer token meanwhile (one that took no
      // lock: the user, another version of the program) leaves its token to be taken.
      if (round < kRefreshRounds && session_entry(state.services)) {
        auto stored = co_await read_stored_token(state);
        if (stored && *stored && **stored != token) {
          log::info(kSessionLogTarget, "the refresh token was refused and a newer one is stored: refreshing with it");
          slot->refresh_token = std::move(**stored);
          continue;
        }
      }
      // The session is over; the keyring's goes only while it is still this one.
      co_await forget_refused_session(state, slot, *held, token);
      co_return std::unexpected(kernel::ApiError::signed_out());
    }
    auto pair = read_answer<TokenPair>(*answer, decode_token_pair);
    if (!pair) co_return std::unexpected(std::move(pair.error()));
    std::string access_token = pair->access_token;
    co_await store_token_pair(state, slot, *held, std::move(*pair));
    co_return access_token;
  }
}

Task<void> forget_access_token(kernel::AppState& state) {
  auto guard = co_await state.session.lock();
  if (*guard) (*guard)->access_token.reset();
}

Task<std::vector<std::string>> end_session(kernel::AppState& state) {
  // The lock is held until the keyring entry and the marker are gone, so a sign-in that
  // waits for it cannot store its token only to see it deleted.
  auto turn = co_await take_session_turn(state);
  std::optional<kernel::Session> taken = std::move(*turn.guard);
  set_session(state, *turn.guard, std::nullopt);
  auto held = co_await StoredSessionLock::take(state, turn.number);
  if (!held) {
    // A sign-out is the user's word: the keyring's session goes all the same.
    log::warn(kSessionLogTarget, "{}; signing out all the same", held.error());
    held = StoredSessionLock();
  }
  std::vector<std::string> tokens;
  if (session_entry(state.services)) {
    auto stored = co_await read_stored_token(state);
    if (!stored) {
      log::warn(kSessionLogTarget, "keychain read failed, revoking this session only: {}", stored.error().message);
    } else if (*stored) {
      tokens.push_back(std::move(**stored));
    }
  }
  co_await forget_stored_session(state, *held);
  if (taken && (tokens.empty() || tokens.front() != taken->refresh_token))
    tokens.push_back(std::move(taken->refresh_token));
  co_return tokens;
}

Task<void> end_refused_session(kernel::AppState& state) {
  auto turn = co_await take_session_turn(state);
  if (!*turn.guard) co_return;
  std::string token = (*turn.guard)->refresh_token;
  auto held = co_await StoredSessionLock::take(state, turn.number);
  if (!held) {
    // Without the lock the keyring's session cannot be compared: it stays.
    log::warn(kSessionLogTarget, "{}; the stored session stays", held.error());
    set_session(state, *turn.guard, std::nullopt);
    co_await runtime::on_blocking([] { write_connect_marker(false); });
    co_return;
  }
  co_await forget_refused_session(state, *turn.guard, *held, std::move(token));
}

bool persistent_session(const kernel::AppState& state) { return state.persistent_session.load(); }

Decoded<TokenPair> decode_token_pair(const json::Json& data) {
  if (auto object = expect_object(data); !object) return std::unexpected(std::move(object.error()));
  auto access_token = string_member(data, "access_token");
  if (!access_token) return std::unexpected(std::move(access_token.error()));
  auto refresh_token = string_member(data, "refresh_token");
  if (!refresh_token) return std::unexpected(std::move(refresh_token.error()));
  auto expires_in = optional_u64_member(data, "expires_in");
  if (!expires_in) return std::unexpected(std::move(expires_in.error()));
  return TokenPair{std::move(*access_token), std::move(*refresh_token), expires_in->value_or(0)};
}

}  // namespace tolvara::account
