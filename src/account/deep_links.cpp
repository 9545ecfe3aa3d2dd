#include "account/deep_links.hpp"
#include "platform/text.hpp"

#include <optional>
#include <utility>

#include "account/agent_request.hpp"
#include "account/auth.hpp"
#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "kernel/args.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

namespace tolvara::account {
namespace {

constexpr std::size_t kMaxAuthorizationAddressBytes = 4096;
constexpr std::size_t kMaxClientIdBytes = 64;
constexpr std::size_t kChallengeBytes = 43;

bool link_to(const url::Url& link, std::string_view host) {
  return link.scheme == "tolvara" && link.host && link.host->kind == url::HostKind::opaque && link.host->text == host;
}

// The request the link carries, or nothing when it is not an acceptable one.
std::optional<AgentRequest> agent_request_of(const url::Url& link) {
  auto carried = url::first_query_value(link, "url");
  if (!carried || carried->size() > kMaxAuthorizationAddressBytes) return std::nullopt;
  auto address = url::parse(*carried);
  auto site = url::parse(site_base_url());
  if (!address || !site || !url::same_origin(*address, *site)) return std::nullopt;
  if (address->path != "/oauth/authorize") return std::nullopt;
  // Neither a user name nor a password: the address is later opened in the browser.
  if (!address->username.empty() || !address->password.empty() || address->fragment) return std::nullopt;

  AgentRequest request;
  request.address = std::move(*carried);
  auto required = [&](std::string_view name, std::string& into) {
    auto value = url::first_query_value(*address, name);
    if (!value) return false;
    into = std::move(*value);
    return true;
  };
  if (!required("response_type", request.response_type) || !required("client_id", request.client_id) ||
      !required("redirect_uri", request.redirect_uri) || !required("code_challenge", request.code_challenge) ||
      !required("code_challenge_method", request.code_challenge_method)) {
    return std::nullopt;
  }
  request.state = url::first_query_value(*address, "state");
  request.device_name = url::first_query_value(*address, "device_name");
  if (request.device_name && text::trim_white_space(*request.device_name).empty()) request.device_name.reset();

  if (request.response_type != "code" || request.client_id.empty() || request.client_id.size() > kMaxClientIdBytes ||
      request.code_challenge_method != "S256" || request.code_challenge.size() != kChallengeBytes ||
      !loopback_callback_url(request.redirect_uri)) {
    return std::nullopt;
  }
  return request;
}

void handle_agent_sign_in(const kernel::App& app, const url::Url& link) {
  auto request = agent_request_of(link);
  if (!request) {
    log::warn(kAgentSignInLogTarget, "ignored an agent sign-in link that is not for this site");
    return;
  }
  request->received = app.state().services.monotonic_now();
  put_agent_request(std::move(*request));
  emit_agent_sign_in_request(app);
}

// True when the link was a sell link with an acceptable source.
bool handle_sell(const kernel::App& app, const url::Url& link) {
  if (link.path != "" && link.path != "/") return false;
  auto source = url::first_query_value(link, "source");
  if (!source || !kernel::valid_uuid(*source)) return false;
  std::string action = "sell:";
  for (char c : *source) action += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  queue_app_action(app, std::move(action));
  return true;
}

// True when the link was a complete sign-in callback.
bool handle_callback(const kernel::App& app, const url::Url& link) {
  if (link.path != "/callback") return false;
  std::optional<std::string> code, state;
  for (auto& [name, value] : url::query_pairs(link)) {
    if (name == "code") code = std::move(value);
    if (name == "state") state = std::move(value);
  }
  if (!code || !state) return false;

  auto waiting = pending_login(app);
  if (!waiting) {
    log::info(kAuthLogTarget, "ignored a sign-in callback with no sign-in waiting");
    return true;
  }
  if (!encoding::constant_time_equal(*state, waiting->state)) {
    log::warn(kAuthLogTarget, "ignored a sign-in callback whose state does not match");
    return true;
  }
  // The waiting sign-in stays until an exchange succeeds.
  runtime::spawn_detached(app.runner().executor(), finish_sign_in(app, std::move(*code), std::move(waiting->verifier)));
  return true;
}

}  // namespace

void handle_deep_link(const kernel::App& app, std::string_view text) {
  app.shell().show_main_window();
  auto link = url::parse(text);
  if (link && link_to(*link, "agent-sign-in")) {
    handle_agent_sign_in(app, *link);
    return;
  }
  if (link && link_to(*link, "sell") && handle_sell(app, *link)) return;
  if (link && link_to(*link, "auth") && handle_callback(app, *link)) return;
  log::info(kAuthLogTarget, "ignored a deep link that is not the sign-in callback");
}

void on_deep_link(const kernel::App& app, std::string_view payload) {
  auto links = json::parse(payload);
  if (!links || !links->is_array()) return;
  for (const auto& link : *links) {
    if (!link.is_string() || !url::parse(link.get_ref<const std::string&>())) return;
  }
  for (const auto& link : *links) handle_deep_link(app, link.get_ref<const std::string&>());
}

void queue_app_action(const kernel::App& app, std::string action) {
  *app.state().pending_action.lock() = action;
  app.shell().emit("app://action", json::Json(std::move(action)));
}

void emit_agent_sign_in_request(const kernel::App& app) {
  app.shell().emit("agent-sign-in://request", json::Json(nullptr));
}

}  // namespace tolvara::account
