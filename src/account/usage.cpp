#include "account/usage.hpp"

#include "account/query.hpp"
#include "account/thin_command.hpp"

namespace tolvara::account {

bool valid_request_id(std::string_view text) { return url_safe_text(text, 1, 100); }

Task<kernel::Answer> usage_breakdown(const kernel::App& app, const kernel::Args& args) {
  std::string path = "/api/v1/usage/report/breakdown" + build_query(args.text_map("query"), kUsageQueryKeys);
  co_return co_await service_call(app.state(), "GET", std::move(path), std::nullopt, AnswerForm::data);
}

Task<kernel::Answer> requests_list(const kernel::App& app, const kernel::Args& args) {
  std::string path = "/api/v1/routing/requests" + build_query(args.text_map("query"), kRequestsQueryKeys);
  co_return co_await service_call(app.state(), "GET", std::move(path), std::nullopt, AnswerForm::whole_body);
}

Task<kernel::Answer> request_detail(const kernel::App& app, const kernel::Args& args) {
  std::string id = args.text("id");
  if (auto refused = refused_unless(valid_request_id(id), "invalid id")) co_return std::unexpected(*refused);
  co_return co_await service_call(app.state(), "GET", "/api/v1/routing/requests/" + id, std::nullopt, AnswerForm::data);
}

}  // namespace tolvara::account
