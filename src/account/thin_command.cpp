#include "account/thin_command.hpp"

#include "account/api.hpp"

namespace tolvara::account {
namespace {

struct FixedRow {
  std::string_view command;
  std::string_view method;
  std::string_view path;
  AnswerForm form;
  bool empty_object_body = false;  // {} with the JSON content type, not an empty body
};

constexpr FixedRow kFixedRows[] = {
    {"summary", "GET", "/api/v1/connect-app/summary", AnswerForm::data},
    {"devices_list", "GET", "/api/v1/devices", AnswerForm::data},
    {"notifications_list", "GET", "/api/v1/notifications", AnswerForm::data},
    {"notifications_unread", "GET", "/api/v1/notifications/unread-count", AnswerForm::data},
    {"notifications_read_all", "POST", "/api/v1/notifications/read-all", AnswerForm::unused_body},
    // The page shows the last few sessions; the limit is not the page's to choose.
    {"agent_threads", "GET", "/api/v1/agent-sync/threads?limit=5", AnswerForm::data},
    {"keys_list", "GET", "/api/v1/keys", AnswerForm::data},
    {"keys_limits", "GET", "/api/v1/keys/limits", AnswerForm::data},
    {"go_qr_invite_create", "POST", "/api/v1/go-app/qr-invite", AnswerForm::data, true},
};

}  // namespace

bool url_safe_text(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Task<kernel::Answer> service_call(kernel::AppState& state, std::string method, std::string path,
                                  std::optional<json::Json> body, AnswerForm form) {
  switch (form) {
    case AnswerForm::data: co_return co_await api_request(state, std::move(method), std::move(path), std::move(body));
    case AnswerForm::whole_body:
      co_return co_await api_request_raw(state, std::move(method), std::move(path), std::move(body));
    case AnswerForm::unused_body:
      co_return co_await api_request_raw_or_empty(state, std::move(method), std::move(path), std::move(body));
  }
  panic("unknown answer form");
}

Task<kernel::Answer> fixed_service_command(const kernel::App& app, const kernel::Args& args) {
  for (const auto& row : kFixedRows) {
    if (row.command != args.command()) continue;
    std::optional<json::Json> body;
    if (row.empty_object_body) body = json::Json::object();
    co_return co_await service_call(app.state(), std::string(row.method), std::string(row.path), std::move(body),
                                    row.form);
  }
  panic("no service call for the command " + std::string(args.command()));
}

}  // namespace tolvara::account
