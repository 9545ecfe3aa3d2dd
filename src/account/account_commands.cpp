#include "account/account_commands.hpp"

#include "account/thin_command.hpp"

namespace tolvara::account {
namespace {

// The invitation's status or the answer to it; the invitation text is checked first.
Task<kernel::Answer> invite_call(kernel::AppState& state, std::string invite, std::optional<bool> allow,
                                 std::string path) {
  if (auto refused = refused_unless(valid_invite(invite), "invalid invite")) co_return std::unexpected(*refused);
  json::Json body = json::Json::object();
  body["invite"] = std::move(invite);
  if (allow) body["allow"] = *allow;
  co_return co_await service_call(state, "POST", std::move(path), std::move(body), AnswerForm::data);
}

}  // namespace

bool valid_invite(std::string_view text) { return url_safe_text(text, 43, 43); }

Task<kernel::Answer> notification_read(const kernel::App& app, const kernel::Args& args) {
  std::string id = args.text("id");
  if (auto refused = refused_unless(kernel::valid_uuid(id).has_value(), "invalid notification id")) {
    co_return std::unexpected(*refused);
  }
  co_return co_await service_call(app.state(), "POST", "/api/v1/notifications/" + id + "/read", std::nullopt,
                                  AnswerForm::unused_body);
}

Task<kernel::Answer> go_qr_invite_status(const kernel::App& app, const kernel::Args& args) {
  co_return co_await invite_call(app.state(), args.text("invite"), std::nullopt, "/api/v1/go-app/qr-invite/status");
}

Task<kernel::Answer> go_qr_invite_answer(const kernel::App& app, const kernel::Args& args) {
  co_return co_await invite_call(app.state(), args.text("invite"), args.flag("allow"),
                                 "/api/v1/go-app/qr-invite/answer");
}

}  // namespace tolvara::account
