#include "account/session_store.hpp"

namespace tolvara::account {

// This build keeps no session between starts yet: every start is signed out.
std::optional<Session> load_session() { return std::nullopt; }

}  // namespace tolvara::account
