// Sign-out: stops what runs on the user's behalf, then ends the session here and at the
// service. The setup runner and the supplier tunnel own the first steps; the start-up
// hands them in as the services' sign-out hooks (kernel/services.hpp).
#pragma once

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

// The command: cancels a running setup, stops selling, forgets the tunnel's secrets,
// empties the key secret cache, ends the session, sends the refresh token it held to the
// service's sign-out call, and sends "auth://changed" {"status": "signed_out"}. Never
// fails; the result is null.
Task<kernel::ApiResult<json::Json>> auth_sign_out(const kernel::App& app);

}  // namespace tolvara::account
