// Opens a page of the service's web dashboard or account area signed in, by way of the
// site's hand-off page: the service gives a one-time address for the wanted page, which is
// checked strictly and opened in the browser. The page never receives the address.
#pragma once

#include <string>
#include <string_view>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

// A wanted site path: "/dashboard" or "/account", alone or followed by "/..." (up to the
// first "?" or "#"), and nowhere "..", "//" or a backslash.
bool acceptable_next(std::string_view next);

// The service's hand-off address: on the site's origin, without user name, password or
// query, the path "/vi/connect/handoff" or "/en/connect/handoff", and the fragment "code="
// followed by 16 to 128 characters of the URL-safe alphabet.
bool acceptable_handoff_address(std::string_view address);

// The command: asks the service for the address and opens it; the result is null.
Task<kernel::ApiResult<json::Json>> web_handoff(const kernel::App& app, std::string next);

}  // namespace tolvara::account
