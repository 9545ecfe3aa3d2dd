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
#include "kernel/api_error.hpp"
#include "kernel/services.hpp"
#include "kernel/session.hpp"
#include "platform/json.hpp"
#include "platform/keyring.hpp"
#include "platform/runtime.hpp"

namespace tolvara::kernel {
struct AppState;
}

namespace tolvara::account {

inline constexpr std::string_view kSessionLogTarget = "tolvara_connect_lib::session";

// The "data" of the service's token answers (refresh and sign-in code exchange).
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;  // seconds; 0 (or absent) counts as 300
};

// The keyring entry of the session: service = the program's identifier, user =
// "session@" + the API host.
struct KeyringEntry {
  std::shared_ptr<keyring::Keyring> keyring;
  std::string service;
  std::string user;
};

// In the services' keyring; nothing when no keyring can be used.
std::optional<KeyringEntry> session_entry(const kernel::Services& services);

// At start-up: the session kept in the keyring (its refresh token, no access token) or
// nothing; writes or removes the connection marker to match. Sends nothing.
std::optional<kernel::Session> load_session(const kernel::Services& services);

// Writes the refresh token to the keyring and records in `persistent_session` whether
// that worked. A failure keeps the session in memory only, and is logged once.
Task<void> store_refresh_token(kernel::AppState& state, std::string token);

// Deletes the keyring entry; "no entry" is not a failure.
Task<void> delete_stored_session(const kernel::AppState& state);

// Puts a session in the slot or empties it (the session lock held: slot is the locked
// value), and keeps `signed_in` with it; a change of the signed-in state is announced
// through the services' `signed_in_changed`. Every change of the slot goes through here.
void set_session(kernel::AppState& state, std::optional<kernel::Session>& slot, std::optional<kernel::Session> value);

// A new token pair, with the session lock held (slot is the locked value): the keyring
// first, then the slot.
Task<void> store_token_pair(kernel::AppState& state, std::optional<kernel::Session>& slot, TokenPair pair);

// An access token that stays valid for more than 60 s, refreshing it under the session
// lock when needed. "signed_out" when there is no session or the service refuses the
// refresh token (the session is then ended everywhere); any other failure of the refresh
// keeps the session.
Task<kernel::ApiResult<std::string>> fresh_access_token(kernel::AppState& state);

// Drops the access token, so that the next call refreshes.
Task<void> forget_access_token(kernel::AppState& state);

// Ends the session in memory, in the keyring and in the connection marker; returns the
// refresh token it held.
Task<std::optional<std::string>> end_session(kernel::AppState& state);

// Held from sending a request whose answer must be stored (a refresh, a sign-in's exchange,
// a sign-out's call) until it is stored: the end of the program waits for it, within the
// request's own time limit and the keyring's.
struct KeepUntilStored : runtime::WorkToKeep {
  explicit KeepUntilStored(const kernel::AppState& state);
};

// True unless the last keyring write of the refresh token failed.
bool persistent_session(const kernel::AppState& state);

// The refresh and sign-in answers' "data".
Decoded<TokenPair> decode_token_pair(const json::Json& data);

}  // namespace tolvara::account
