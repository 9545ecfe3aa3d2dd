// Links of the program's "tolvara" scheme, from the desktop's link delivery, from the
// arguments at start and from a second start:
//   tolvara://auth/callback?code=..&state=..   the browser's return from the sign-in page
//   tolvara://agent-sign-in?url=..             a local agent asks to be signed in
//   tolvara://sell?source=..                   a seller source for the Sell screen
// Every other link is ignored with a log line. Nothing here fails towards the caller, and
// no link text is ever logged.
#pragma once

#include <string>
#include <string_view>

#include "kernel/app.hpp"

namespace tolvara::account {

// Handles one link. First of all, whatever the link, the main window comes forward.
void handle_deep_link(const kernel::App& app, std::string_view link);

// The listener of "deep-link://new-url": a JSON array of address strings, each handed to
// handle_deep_link in order. Any other payload, or any element that is not an absolute
// address, drops the whole event.
void on_deep_link(const kernel::App& app, std::string_view payload);

// Keeps the action as the pending action (until the page takes it) and sends it as
// "app://action".
void queue_app_action(const kernel::App& app, std::string action);

// "agent-sign-in://request" without payload.
void emit_agent_sign_in_request(const kernel::App& app);

}  // namespace tolvara::account
