// Browser sign-in with an authorization code and PKCE (S256). `auth_start` keeps one
// waiting sign-in and opens the service's sign-in page; the code comes back as a link of
// the program's scheme (deep_links.hpp, then `finish_sign_in`) or typed by the user
// (`auth_submit_code`). The page follows along through "auth://changed".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "kernel/session.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

inline constexpr std::string_view kAuthLogTarget = "tolvara_connect_lib::auth";

// The S256 challenge of a verifier: unpadded URL-safe Base64 of its SHA-256 digest.
std::string pkce_challenge(std::string_view verifier);

// "{site}/{lang}/dashboard/connect/app?challenge=..&state=..&device=..&platform=..&v=..",
// lang being "en" only for the locale "en" exactly, "vi" otherwise.
kernel::ApiResult<std::string> sign_in_address(std::string_view locale, std::string_view challenge,
                                               std::string_view state, std::string_view device);

// The typed code with only its ASCII letters and digits kept, letters in capitals.
std::string normalize_typed_code(std::string_view typed);

// Opens the address in the desktop's default program; a failure is "other" with the
// opener's text.
kernel::ApiResult<void> open_in_browser(const kernel::App& app, const std::string& address);

// A copy of the waiting sign-in; one 900 s old or older is dropped and counts as none.
std::optional<kernel::PendingLogin> pending_login(const kernel::App& app);
void clear_pending_login(const kernel::App& app);

// A JSON request to the service on the shared client, without the session's token.
Task<http::Result> send_without_session(kernel::AppState& state, std::string method, std::string path, json::Json body);

// Trades the code and the verifier for a token pair and starts the session with it (the
// key secret cache emptied, the keyring, the connection marker). A failure touches none
// of them.
Task<kernel::ApiResult<void>> exchange_code(kernel::AppState& state, std::string code, std::string verifier);

// The link's sign-in: "working", the exchange, then "signed_in" or "failed". Nobody waits
// for it.
Task<void> finish_sign_in(const kernel::App& app, std::string code, std::string verifier);

// "auth://changed" {"status": status, "error": null or the page's error object}.
void emit_auth_changed(const kernel::App& app, std::string_view status, const kernel::ApiError* error = nullptr);

// The commands.
kernel::ApiResult<json::Json> auth_start(const kernel::App& app, std::string_view locale);
kernel::ApiResult<json::Json> auth_reopen(const kernel::App& app);
kernel::ApiResult<json::Json> auth_cancel(const kernel::App& app);
Task<kernel::ApiResult<json::Json>> auth_submit_code(const kernel::App& app, std::string code);

}  // namespace tolvara::account
