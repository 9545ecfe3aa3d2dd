#include "account/session_store.hpp"
#include "platform/text.hpp"

#include <mutex>
#include <utility>

#include "account/connect_marker.hpp"
#include "account/origins.hpp"
#include "core/app_state.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace tolvara::account {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRefreshPath = "/api/v1/connect-app/refresh";
// An access token is not used once it is this close to its expiry.
constexpr auto kExpiryMargin = 60s;
// The lifetime of an access token whose answer gave none (or 0).
constexpr std::uint64_t kDefaultLifetime = 300;

struct Seams {
  std::mutex mu;
  bool keyring_set = false;
  std::shared_ptr<Keyring> keyring;
  std::function<MonotonicTime()> clock;
};

Seams& seams() {
  static Seams s;
  return s;
}

std::shared_ptr<Keyring> current_keyring() {
  auto& s = seams();
  std::lock_guard lock(s.mu);
  if (!s.keyring_set) {
    s.keyring = secret_service_keyring();
    s.keyring_set = true;
  }
  return s.keyring;
}

// now + seconds, held at the clock's end instead of running past it.
MonotonicTime later_by(MonotonicTime now, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(MonotonicTime::max() - now).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return MonotonicTime::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Strictly more than the margin left before expiry.
bool still_fresh(MonotonicTime expires_at, MonotonicTime now) {
  return expires_at > now && expires_at - now > kExpiryMargin;
}

void delete_stored_session_now() {
  auto entry = session_entry();
  if (!entry) return;
  if (auto removed = entry->keyring->remove(entry->service, entry->user); !removed) {
    log::warn(kSessionLogTarget, "keychain delete failed: {}", removed.error().message);
  }
}

// The session is over: the keyring entry and the connection marker go with it.
Task<void> forget_stored_session() {
  co_await runtime::on_blocking([] {
    delete_stored_session_now();
    write_connect_marker(false);
  });
}

}  // namespace

std::optional<KeyringEntry> session_entry() {
  auto keyring = current_keyring();
  if (!keyring) return std::nullopt;
  return KeyringEntry{std::move(keyring), std::string(paths::kIdentifier), "session@" + service_host()};
}

std::optional<Session> load_session() {
  auto entry = session_entry();
  if (!entry) {
    write_connect_marker(false);
    return std::nullopt;
  }
  std::optional<Session> session;
  auto secret = entry->keyring->get(entry->service, entry->user);
  if (!secret) {
    log::warn(kSessionLogTarget, "keychain read failed: {}", secret.error().message);
  } else if (*secret && !text::trim_white_space(**secret).empty()) {
    session = Session{.refresh_token = std::move(**secret), .access_token = std::nullopt, .expires_at = {}};
  }
  write_connect_marker(session.has_value());
  return session;
}

Task<void> store_refresh_token(core::AppState& state, std::string token) {
  // The blocking call gets a pointer: g++ 12 may copy the callable of on_blocking byte
  // for byte, which only plain values survive. token outlives the wait in this frame.
  const std::string* secret = &token;
  auto written = co_await runtime::on_blocking([secret]() -> std::expected<void, KeyringError> {
    auto entry = session_entry();
    if (!entry) return std::unexpected(KeyringError{"no keyring entry can be made"});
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

Task<void> delete_stored_session() {
  co_await runtime::on_blocking([] { delete_stored_session_now(); });
}

Task<void> store_token_pair(core::AppState& state, std::optional<Session>& slot, TokenPair pair) {
  co_await store_refresh_token(state, pair.refresh_token);
  const std::uint64_t lifetime = pair.expires_in == 0 ? kDefaultLifetime : pair.expires_in;
  slot = Session{.refresh_token = std::move(pair.refresh_token),
                 .access_token = std::move(pair.access_token),
                 .expires_at = later_by(monotonic_now(), lifetime)};
}

Task<ApiResult<std::string>> fresh_access_token(core::AppState& state) {
  auto guard = co_await state.session.lock();
  std::optional<Session>& slot = *guard;
  if (!slot) co_return std::unexpected(ApiError::signed_out());
  if (slot->access_token && still_fresh(slot->expires_at, monotonic_now())) co_return *slot->access_token;

  json::Json body = json::Json::object();
  body["refresh_token"] = slot->refresh_token;
  http::Request request;
  request.method = "POST";
  request.url = api_url(kRefreshPath);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact(body);
  auto answer = co_await state.http_client->send(std::move(request));
  if (!answer) co_return std::unexpected(network_error(answer.error()));

  if (answer->status == 401 || answer->status == 403) {
    // The service refuses the refresh token: the session is over.
    slot.reset();
    co_await forget_stored_session();
    co_return std::unexpected(ApiError::signed_out());
  }
  auto pair = read_answer<TokenPair>(*answer, decode_token_pair);
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  std::string access_token = pair->access_token;
  co_await store_token_pair(state, slot, std::move(*pair));
  co_return access_token;
}

Task<void> forget_access_token(core::AppState& state) {
  auto guard = co_await state.session.lock();
  if (*guard) (*guard)->access_token.reset();
}

Task<std::optional<std::string>> end_session(core::AppState& state) {
  // The lock is held until the keyring entry and the marker are gone, so a sign-in that
  // waits for it cannot store its token only to see it deleted.
  auto guard = co_await state.session.lock();
  std::optional<Session> taken = std::exchange(*guard, std::nullopt);
  co_await forget_stored_session();
  if (!taken) co_return std::nullopt;
  co_return std::move(taken->refresh_token);
}

bool persistent_session(const core::AppState& state) { return state.persistent_session.load(); }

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

void set_session_keyring(std::shared_ptr<Keyring> keyring) {
  auto& s = seams();
  std::lock_guard lock(s.mu);
  s.keyring = std::move(keyring);
  s.keyring_set = true;
}

void set_monotonic_clock(std::function<MonotonicTime()> clock) {
  auto& s = seams();
  std::lock_guard lock(s.mu);
  s.clock = std::move(clock);
}

MonotonicTime monotonic_now() {
  std::function<MonotonicTime()> clock;
  {
    auto& s = seams();
    std::lock_guard lock(s.mu);
    clock = s.clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace tolvara::account
