#include "account/session_store.hpp"
#include "platform/text.hpp"

#include <utility>

#include "account/connect_marker.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"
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

void delete_stored_session_now(const kernel::Services* services) {
  auto entry = session_entry(*services);
  if (!entry) return;
  if (auto removed = entry->keyring->remove(entry->service, entry->user); !removed) {
    log::warn(kSessionLogTarget, "keychain delete failed: {}", removed.error().message);
  }
}

// The session is over: the keyring entry and the connection marker go with it.
Task<void> forget_stored_session(const kernel::AppState& state) {
  runtime::WorkToKeep keep(kKeyringLimit);
  const kernel::Services* services = &state.services;
  co_await runtime::on_blocking([services] {
    delete_stored_session_now(services);
    write_connect_marker(false);
  });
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

Task<void> store_refresh_token(kernel::AppState& state, std::string token) {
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

Task<void> delete_stored_session(const kernel::AppState& state) {
  runtime::WorkToKeep keep(kKeyringLimit);
  const kernel::Services* services = &state.services;
  co_await runtime::on_blocking([services] { delete_stored_session_now(services); });
}

Task<void> store_token_pair(kernel::AppState& state, std::optional<kernel::Session>& slot, TokenPair pair) {
  co_await store_refresh_token(state, pair.refresh_token);
  const std::uint64_t lifetime = pair.expires_in == 0 ? kDefaultLifetime : pair.expires_in;
  set_session(state, slot,
              kernel::Session{.refresh_token = std::move(pair.refresh_token),
                              .access_token = std::move(pair.access_token),
                              .expires_at = later_by(state.services.monotonic_now(), lifetime)});
}

Task<kernel::ApiResult<std::string>> fresh_access_token(kernel::AppState& state) {
  auto guard = co_await state.session.lock();
  std::optional<kernel::Session>& slot = *guard;
  if (!slot) co_return std::unexpected(kernel::ApiError::signed_out());
  if (slot->access_token && still_fresh(slot->expires_at, state.services.monotonic_now()))
    co_return *slot->access_token;

  json::Json body = json::Json::object();
  body["refresh_token"] = slot->refresh_token;
  http::Request request;
  request.method = "POST";
  request.url = api_url(kRefreshPath);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact(body);
  // The service retires the old refresh token once it answers: the new one must be stored.
  KeepUntilStored keep(state);
  auto answer = co_await state.http_client->send(std::move(request));
  if (!answer) co_return std::unexpected(kernel::network_error(answer.error()));

  if (answer->status == 401 || answer->status == 403) {
    // The service refuses the refresh token: the session is over.
    set_session(state, slot, std::nullopt);
    co_await forget_stored_session(state);
    co_return std::unexpected(kernel::ApiError::signed_out());
  }
  auto pair = read_answer<TokenPair>(*answer, decode_token_pair);
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  std::string access_token = pair->access_token;
  co_await store_token_pair(state, slot, std::move(*pair));
  co_return access_token;
}

Task<void> forget_access_token(kernel::AppState& state) {
  auto guard = co_await state.session.lock();
  if (*guard) (*guard)->access_token.reset();
}

Task<std::optional<std::string>> end_session(kernel::AppState& state) {
  // The lock is held until the keyring entry and the marker are gone, so a sign-in that
  // waits for it cannot store its token only to see it deleted.
  auto guard = co_await state.session.lock();
  std::optional<kernel::Session> taken = std::move(*guard);
  set_session(state, *guard, std::nullopt);
  co_await forget_stored_session(state);
  if (!taken) co_return std::nullopt;
  co_return std::move(taken->refresh_token);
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
