// The connection marker ~/.tolvara/connect.json: tells coding agents on this computer that
// the program is installed and signed in, which service it talks to, and which link asks
// it to sign an agent in. It holds no secret; it exists exactly while a session is held.
#pragma once

namespace tolvara::account {

// Writes the marker (signed in) or removes it (signed out). Never fails towards the
// caller: a failed write is logged, anything else is ignored. A marker whose bytes are
// already right is left untouched.
void write_connect_marker(bool signed_in);

}  // namespace tolvara::account
