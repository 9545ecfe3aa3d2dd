// The session's life: read from the keyring at start, refreshed through the service,
// stored again at every new token pair, and ended in memory, in the keyring and in the
// connection marker.
//
// The session slot sits behind the application state's asynchronous session lock. A
// refresh runs with the lock held, so concurrent callers wait for one refresh and then
// use its token.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/api.hpp"
#include "account/api_error.hpp"
#include "account/keyring.hpp"
#include "account/session.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::core {
struct AppState;
}

namespace tolvara::account {

inline constexpr std::string_view kSessionLogTarget = "tolvara_connect_lib::session";

// The keyring entry of the session: service = the program's identifier, user =
// "session@" + the API host.
struct KeyringEntry {
  std::shared_ptr<Keyring> keyring;
  std::string service;
  std::string user;
};

// Nothing when no keyring can be used.
std::optional<KeyringEntry> session_entry();

// At start-up: the session kept in the keyring (its refresh token, no access token) or
// nothing; writes or removes the connection marker to match. Sends nothing.
std::optional<Session> load_session();

// Writes the refresh token to the keyring and records in `persistent_session` whether
// that worked. A failure keeps the session in memory only, and is logged once.
Task<void> store_refresh_token(core::AppState& state, std::string token);

// Deletes the keyring entry; "no entry" is not a failure.
Task<void> delete_stored_session();

// A new token pair, with the session lock held (slot is the locked value): the keyring
// first, then the slot.
Task<void> store_token_pair(core::AppState& state, std::optional<Session>& slot, TokenPair pair);

// An access token that stays valid for more than 60 s, refreshing it under the session
// lock when needed. "signed_out" when there is no session or the service refuses the
// refresh token (the session is then ended everywhere); any other failure of the refresh
// keeps the session.
Task<ApiResult<std::string>> fresh_access_token(core::AppState& state);

// Drops the access token, so that the next call refreshes.
Task<void> forget_access_token(core::AppState& state);

// Ends the session in memory, in the keyring and in the connection marker; returns the
// refresh token it held.
Task<std::optional<std::string>> end_session(core::AppState& state);

// True unless the last keyring write of the refresh token failed.
bool persistent_session(const core::AppState& state);

// The refresh and sign-in answers' "data".
Decoded<TokenPair> decode_token_pair(const json::Json& data);

// What the session reaches outside the process, replaceable for tests.
// The keyring: nullptr means no keyring can be used at all.
void set_session_keyring(std::shared_ptr<Keyring> keyring);
// The monotonic clock of token expiry; an empty function restores the system's.
void set_monotonic_clock(std::function<MonotonicTime()> clock);
MonotonicTime monotonic_now();

}  // namespace tolvara::account
