// The session's life: read from the keyring at start, refreshed through the service,
// stored again at every new token pair, and ended in memory, in the keyring and in the
// connection marker.
//
// The session slot sits behind the application state's asynchronous session lock. A
// refresh runs with the lock held, so concurrent callers wait for one refresh and then
// use its token.
//
// The keyring's session is one for every process of the program that the user runs (two
// desktop sessions, a start while the last one is still ending): the refresh token is read
// from the keyring, spent and its successor stored under a lock that holds across
// processes (StoredSessionLock), taken after the session lock. So no refresh token is
// spent twice, and a process that finds a newer token stored than its own takes it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/api.hpp"
#include "kernel/api_error.hpp"
#include "kernel/services.hpp"
#include "kernel/session.hpp"
#include "platform/files.hpp"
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

// The session lock, taken in turn, with the call's number among those that came to it.
struct SessionTurn {
  runtime::AsyncLocked<std::optional<kernel::Session>>::Guard guard;
  std::uint64_t number = 0;
};
Task<SessionTurn> take_session_turn(kernel::AppState& state);

// The lock around the keyring's session, across processes: a lock file in the program's
// data folder. Whoever reads the stored refresh token to spend it, or writes or deletes the
// stored session, holds it (taken after the session lock, never the other way round). The
// kernel lets it go however the holder ends. With no keyring there is nothing to share,
// and it holds nothing; where the data folder cannot hold a lock, the work goes on without
// it.
class StoredSessionLock {
 public:
  // With the session lock held in `turn`. Waits, on the blocking pool, at most as long as
  // another holder's work may take (a keyring read, the refresh request, the keyring
  // write), and tells the services' `stored_session_wait` while it waits. A wait that ends
  // without the lock answers this call and every call that came to the session lock
  // before its end with the same error, at once; so does a lock file that fails otherwise
  // (no descriptors left, an I/O error), without a wait. The error names the lock file.
  static Task<std::expected<StoredSessionLock, std::string>> take(kernel::AppState& state, std::uint64_t turn);
  StoredSessionLock() = default;

 private:
  explicit StoredSessionLock(files::ProcessLock lock) : lock_(std::move(lock)) {}
  files::ProcessLock lock_;
};

// Writes the refresh token to the keyring and records in `persistent_session` whether
// that worked. A failure keeps the session in memory only, and is logged once.
Task<void> store_refresh_token(kernel::AppState& state, const StoredSessionLock& held, std::string token);

// Puts a session in the slot or empties it (the session lock held: slot is the locked
// value), and keeps `signed_in` with it; a change of the signed-in state is announced
// through the services' `signed_in_changed`. Every change of the slot goes through here.
void set_session(kernel::AppState& state, std::optional<kernel::Session>& slot, std::optional<kernel::Session> value);

// A new token pair, with the session lock held (slot is the locked value) and the stored
// session's: the keyring first, then the slot.
Task<void> store_token_pair(kernel::AppState& state, std::optional<kernel::Session>& slot,
                            const StoredSessionLock& held, TokenPair pair);

// An access token that stays valid for more than 60 s, refreshing it under the session
// lock and the stored session's when needed, with the refresh token the keyring holds then
// (another process may have renewed it). "signed_out" when there is no session, when the
// keyring's session was ended by another process, or when the service refuses the refresh
// token: the stored session is deleted only while it is still the refused token; a newer
// one stored meanwhile is taken and refreshed instead. Any other failure of the refresh
// keeps the session; so does an end of the program that has begun, which lets no new
// refresh go out ("other", kProgramEnding).
Task<kernel::ApiResult<std::string>> fresh_access_token(kernel::AppState& state);

// The answer of a request whose answer would have to be stored, asked for after the end of
// the program began: it is not sent.
inline constexpr std::string_view kProgramEnding = "the program is ending: no new request is sent";

// Drops the access token, so that the next call refreshes.
Task<void> forget_access_token(kernel::AppState& state);

// Ends the session in memory, in the keyring and in the connection marker. A sign-out:
// whatever session the keyring holds goes, also one that another process stored. Returns
// the refresh tokens to revoke at the service: the keyring's, read under the stored
// session's lock (another process may have renewed it meanwhile), then this process's own
// where it differs (it may still be live: a session of this process's own sign-in, or one
// the keyring could not store).
Task<std::vector<std::string>> end_session(kernel::AppState& state);

// Ends the session that the service no longer takes, in memory and in the connection marker;
// the keyring's entry goes only while it still holds this session's refresh token (another
// process may have stored a newer one).
Task<void> end_refused_session(kernel::AppState& state);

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
