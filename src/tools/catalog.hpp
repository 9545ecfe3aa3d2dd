// The service's catalogue of the tools it can connect, passed to the page as it comes.
#pragma once

#include "account/api_error.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::core {
struct AppState;
}

namespace tolvara::tools {

// GET "/api/v1/connect/catalog" without a sign-in; the envelope's "data" unchanged.
Task<account::ApiResult<json::Json>> catalog(core::AppState& state);

}  // namespace tolvara::tools
