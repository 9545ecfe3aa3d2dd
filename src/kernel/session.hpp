// The signed-in session: the refresh token kept in the keyring and the access token held
// in memory with its expiry on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvara::account {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct Session {
  std::string refresh_token;                // exactly as stored or received
  std::optional<std::string> access_token;  // absent after start-up and after a 401 answer
  MonotonicTime expires_at{};               // meaningful only while access_token is present
};

// The "data" of the service's token answers (refresh and sign-in code exchange).
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;  // seconds; 0 (or absent) counts as 300
};

// The waiting browser sign-in: the state and PKCE verifier, the sign-in address that was
// opened, and when it began. It lives in memory only and is never logged.
struct PendingLogin {
  std::string state;
  std::string verifier;
  std::string address;
  MonotonicTime started{};
};

}  // namespace tolvara::account
