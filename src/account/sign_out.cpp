#include "account/sign_out.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "account/auth.hpp"
#include "account/session_store.hpp"

namespace tolvara::account {
namespace {

constexpr std::string_view kSignOutPath = "/api/v1/connect-app/logout";

// The tunnel's secrets job; a failure of its own is dropped, sign-out goes on.
void forget_sell_secrets_job(const std::function<void()>* job) {
  try {
    (*job)();
  } catch (...) {
  }
}

}  // namespace

Task<kernel::ApiResult<json::Json>> auth_sign_out(const kernel::App& app) {
  kernel::AppState& state = app.state();

  const kernel::SignOutHooks& hooks = state.services.sign_out;
  if (hooks.cancel_setup) co_await hooks.cancel_setup(state);
  if (hooks.stop_selling) hooks.stop_selling(state);
  if (hooks.forget_sell_secrets) {
    const std::function<void()>* job = &hooks.forget_sell_secrets;
    co_await runtime::on_blocking([job] { forget_sell_secrets_job(job); });
  }
  {
    auto cache = co_await state.key_secret_cache.lock();
    cache->clear();
  }

  // The session ends here and at the service: the end of the program waits for both.
  KeepUntilStored keep(state);
  // The keyring's session first (another process may have renewed it), then this
  // process's own where it differs. Whatever comes back, or does not, the session here is
  // over all the same.
  std::vector<std::string> refresh_tokens = co_await end_session(state);
  for (std::string& refresh_token : refresh_tokens) {
    json::Json body = json::Json::object();
    body["refresh_token"] = std::move(refresh_token);
    std::string method = "POST";
    std::string path(kSignOutPath);
    (void)co_await send_without_session(state, std::move(method), std::move(path), std::move(body));
  }

  emit_auth_changed(app, "signed_out");
  co_return json::Json(nullptr);
}

}  // namespace tolvara::account
