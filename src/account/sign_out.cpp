#include "account/sign_out.hpp"

#include <mutex>
#include <utility>

#include "account/auth.hpp"
#include "account/session_store.hpp"

namespace tolvara::account {
namespace {

constexpr std::string_view kSignOutPath = "/api/v1/connect-app/logout";

struct Hooks {
  std::mutex mu;
  CancelSetupHook cancel_setup;
  StopSellingHook stop_selling;
  ForgetSellSecretsHook forget_sell_secrets;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

template <class Hook>
void set_hook(Hook Hooks::*member, Hook hook) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  h.*member = std::move(hook);
}

template <class Hook>
Hook get_hook(Hook Hooks::*member) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  return h.*member;
}

// The tunnel's secrets job; a failure of its own is dropped, sign-out goes on.
void forget_sell_secrets_job(const ForgetSellSecretsHook* job) {
  try {
    (*job)();
  } catch (...) {
  }
}

}  // namespace

void set_cancel_setup_hook(CancelSetupHook hook) { set_hook(&Hooks::cancel_setup, std::move(hook)); }
void set_stop_selling_hook(StopSellingHook hook) { set_hook(&Hooks::stop_selling, std::move(hook)); }
void set_forget_sell_secrets_hook(ForgetSellSecretsHook hook) {
  set_hook(&Hooks::forget_sell_secrets, std::move(hook));
}

Task<ApiResult<json::Json>> auth_sign_out(const core::App& app) {
  core::AppState& state = app.state();

  if (auto cancel_setup = get_hook(&Hooks::cancel_setup)) co_await cancel_setup(state);
  if (auto stop_selling = get_hook(&Hooks::stop_selling)) stop_selling(state);
  if (auto forget = get_hook(&Hooks::forget_sell_secrets)) {
    // The blocking call gets a pointer: the job stays in this frame while it runs.
    const ForgetSellSecretsHook* job = &forget;
    co_await runtime::on_blocking([job] { forget_sell_secrets_job(job); });
  }
  {
    auto cache = co_await state.key_secret_cache.lock();
    cache->clear();
  }

  std::optional<std::string> refresh_token = co_await end_session(state);
  if (refresh_token) {
    json::Json body = json::Json::object();
    body["refresh_token"] = std::move(*refresh_token);
    std::string method = "POST";
    std::string path(kSignOutPath);
    // Whatever comes back, or does not, the session here is over all the same.
    (void)co_await send_without_session(state, std::move(method), std::move(path), std::move(body));
  }

  emit_auth_changed(app, "signed_out");
  co_return json::Json(nullptr);
}

}  // namespace tolvara::account
