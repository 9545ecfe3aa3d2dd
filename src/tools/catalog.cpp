#include "tools/catalog.hpp"

#include "account/api.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"

namespace tolvara::tools {

Task<kernel::ApiResult<json::Json>> catalog(kernel::AppState& state) {
  http::Request request;
  request.url = account::api_url("/api/v1/connect/catalog");
  auto answer = co_await state.http_client->send(std::move(request));
  if (!answer) co_return std::unexpected(kernel::network_error(answer.error()));
  co_return account::read_answer(*answer);
}

}  // namespace tolvara::tools
