// The signed-in session: the refresh token kept in the keyring and the access token held
// in memory with its expiry on the monotonic clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tolvara::kernel {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct Session {
  std::string refresh_token;                // exactly as stored or received
  std::optional<std::string> access_token;  // absent after start-up and after a 401 answer
  MonotonicTime expires_at{};               // meaningful only while access_token is present
};

// The waiting browser sign-in: the state and PKCE verifier, the sign-in address that was
// opened, and when it began. It lives in memory only and is never logged.
struct PendingLogin {
  std::string state;
  std::string verifier;
  std::string address;
  MonotonicTime started{};
};

}  // namespace tolvara::kernel
