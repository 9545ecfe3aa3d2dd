// Sign-out: stops what runs on the user's behalf, then ends the session here and at the
// service. The setup runner and the supplier tunnel own the first steps; they hand them
// in as hooks at start-up. A hook that is not set is a step with nothing to do.
#pragma once

#include <functional>

#include "account/api_error.hpp"
#include "core/app.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::account {

// Takes the running setup's cancel signal out of the setup runner (under its lock) and
// fires it. Does not wait for the setup to end.
using CancelSetupHook = std::function<Task<void>(core::AppState&)>;
// Sends a running tunnel its stop message. Returns at once.
using StopSellingHook = std::function<void(core::AppState&)>;
// Deletes the tunnel's stored secrets and saves the seller settings with selling off and
// no source. Blocks; run on the blocking pool.
using ForgetSellSecretsHook = std::function<void()>;

void set_cancel_setup_hook(CancelSetupHook hook);
void set_stop_selling_hook(StopSellingHook hook);
void set_forget_sell_secrets_hook(ForgetSellSecretsHook hook);

// The command: cancels a running setup, stops selling, forgets the tunnel's secrets,
// empties the key secret cache, ends the session, sends the refresh token it held to the
// service's sign-out call, and sends "auth://changed" {"status": "signed_out"}. Never
// fails; the result is null.
Task<ApiResult<json::Json>> auth_sign_out(const core::App& app);

}  // namespace tolvara::account
