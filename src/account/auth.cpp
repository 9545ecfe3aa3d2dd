#include "account/auth.hpp"

#include <chrono>
#include <utility>

#include "account/api.hpp"
#include "account/connect_marker.hpp"
#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/machine.hpp"
#include "platform/random.hpp"
#include "platform/url.hpp"

namespace tolvara::account {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTokenPath = "/api/v1/connect-app/token";
// A waiting sign-in is dropped once this many whole seconds have passed.
constexpr auto kSignInLifetime = 900s;

}  // namespace

std::string pkce_challenge(std::string_view verifier) { return encoding::base64url_nopad(encoding::sha256(verifier)); }

kernel::ApiResult<std::string> sign_in_address(std::string_view locale, std::string_view challenge,
                                               std::string_view state, std::string_view device) {
  const std::string_view lang = locale == "en" ? "en" : "vi";
  auto address = url::parse(site_base_url() + "/" + std::string(lang) + "/dashboard/connect/app");
  if (!address) return std::unexpected(kernel::other_error("the sign-in address is not a valid address"));
  url::append_query_pair(*address, "challenge", challenge);
  url::append_query_pair(*address, "state", state);
  url::append_query_pair(*address, "device", device);
  url::append_query_pair(*address, "platform", http::kPlatform);
  url::append_query_pair(*address, "v", http::kVersion);
  return address->serialize();
}

std::string normalize_typed_code(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') {
      code += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      code += c;
    }
  }
  return code;
}

kernel::ApiResult<void> open_in_browser(const kernel::App& app, const std::string& address) {
  auto opened = app.shell().open_url(address);
  if (!opened) return std::unexpected(kernel::other_error(opened.error()));
  return {};
}

std::optional<kernel::PendingLogin> pending_login(const kernel::App& app) {
  auto slot = app.state().waiting_login.lock();
  if (!*slot) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(app.state().services.monotonic_now() - (*slot)->started) >=
      kSignInLifetime) {
    slot->reset();
    return std::nullopt;
  }
  return **slot;
}

void clear_pending_login(const kernel::App& app) { app.state().waiting_login.lock()->reset(); }

Task<http::Result> send_without_session(kernel::AppState& state, std::string method, std::string path,
                                        json::Json body) {
  http::Request request;
  request.method = std::move(method);
  request.url = api_url(path);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact(body);
  co_return co_await state.http_client->send(std::move(request));
}

Task<kernel::ApiResult<void>> exchange_code(kernel::AppState& state, std::string code, std::string verifier) {
  json::Json body = json::Json::object();
  body["code"] = std::move(code);
  body["code_verifier"] = std::move(verifier);
  std::string method = "POST";
  std::string path(kTokenPath);
  // The code is spent once the service answers: the session it gives must be stored.
  // Held before the end is asked about, so an end that begins after the question waits.
  KeepUntilStored keep(state);
  if (runtime::end_begun()) co_return std::unexpected(kernel::other_error(kProgramEnding));
  auto answer = co_await send_without_session(state, std::move(method), std::move(path), std::move(body));
  if (!answer) co_return std::unexpected(kernel::network_error(answer.error()));
  auto pair = read_answer<TokenPair>(*answer, decode_token_pair);
  if (!pair) co_return std::unexpected(std::move(pair.error()));

  {
    auto cache = co_await state.key_secret_cache.lock();
    cache->clear();
  }
  auto turn = co_await take_session_turn(state);
  auto held = co_await StoredSessionLock::take(state, turn.number);
  if (!held) {
    // The new pair replaces whatever is stored and spends nothing stored: it is written
    // all the same rather than lost.
    log::warn(kSessionLogTarget, "{}; storing the new session all the same", held.error());
    held = StoredSessionLock();
  }
  co_await store_token_pair(state, *turn.guard, *held, std::move(*pair));
  co_await runtime::on_blocking([] { write_connect_marker(true); });
  co_return kernel::ApiResult<void>();
}

Task<void> finish_sign_in(const kernel::App& app, std::string code, std::string verifier) {
  emit_auth_changed(app, "working");
  auto exchanged = co_await exchange_code(app.state(), std::move(code), std::move(verifier));
  if (exchanged) {
    clear_pending_login(app);
    emit_auth_changed(app, "signed_in");
  } else {
    emit_auth_changed(app, "failed", &exchanged.error());
  }
}

void emit_auth_changed(const kernel::App& app, std::string_view status, const kernel::ApiError* error) {
  json::Json payload = json::Json::object();
  payload["status"] = status;
  payload["error"] = error ? kernel::serialize_api_error(*error) : json::Json(nullptr);
  app.shell().emit("auth://changed", payload);
}

kernel::ApiResult<json::Json> auth_start(const kernel::App& app, std::string_view locale) {
  std::string verifier = random::random_token();
  std::string state = random::random_token();
  auto address = sign_in_address(locale, pkce_challenge(verifier), state, machine::machine_name());
  if (!address) return std::unexpected(std::move(address.error()));
  *app.state().waiting_login.lock() = kernel::PendingLogin{.state = std::move(state),
                                                           .verifier = std::move(verifier),
                                                           .address = *address,
                                                           .started = app.state().services.monotonic_now()};
  // A browser that does not open leaves the sign-in waiting: the page may open it again,
  // or the user may type the code.
  if (auto opened = open_in_browser(app, *address); !opened) return std::unexpected(std::move(opened.error()));
  return json::Json(std::move(*address));
}

kernel::ApiResult<json::Json> auth_reopen(const kernel::App& app) {
  auto waiting = pending_login(app);
  if (!waiting) return std::unexpected(kernel::ApiError::signed_out());
  if (auto opened = open_in_browser(app, waiting->address); !opened) return std::unexpected(std::move(opened.error()));
  return json::Json(nullptr);
}

kernel::ApiResult<json::Json> auth_cancel(const kernel::App& app) {
  clear_pending_login(app);
  return json::Json(nullptr);
}

Task<kernel::ApiResult<json::Json>> auth_submit_code(const kernel::App& app, std::string typed) {
  auto waiting = pending_login(app);
  if (!waiting) co_return std::unexpected(kernel::ApiError::signed_out());
  std::string code = normalize_typed_code(typed);
  if (code.size() != 8)
    co_return std::unexpected(kernel::ApiError::http(400, "INVALID_CODE", "The code has 8 characters"));
  auto exchanged = co_await exchange_code(app.state(), std::move(code), std::move(waiting->verifier));
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  clear_pending_login(app);
  emit_auth_changed(app, "signed_in");
  co_return json::Json(nullptr);
}

}  // namespace tolvara::account
