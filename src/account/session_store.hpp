// Where the session outlives the process.
#pragma once

#include <optional>

#include "account/session.hpp"

namespace tolvara::account {

// The session found at start: a refresh token from the keyring, or nothing.
std::optional<Session> load_session();

}  // namespace tolvara::account
