// The signed-in session: the refresh token kept in the keyring and the access token held
// in memory with its expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvara::account {

struct Session {
  std::string refresh_token;
  std::optional<std::string> access_token;
  std::uint64_t access_expires_at = 0;  // whole seconds since 1970
};

// The waiting browser sign-in: the PKCE verifier and state, and when it began.
struct PendingLogin {
  std::string verifier;
  std::string state;
  std::uint64_t started_at = 0;
};

}  // namespace tolvara::account
