// The service's catalogue of the tools it can connect, passed to the page as it comes.
#pragma once

#include "kernel/api_error.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::kernel {
struct AppState;
}

namespace tolvara::tools {

// GET "/api/v1/connect/catalog" without a sign-in; the envelope's "data" unchanged.
Task<kernel::ApiResult<json::Json>> catalog(kernel::AppState& state);

}  // namespace tolvara::tools
