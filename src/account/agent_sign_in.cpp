#include "account/agent_sign_in.hpp"

#include <atomic>
#include <utility>

#include "account/auth.hpp"
#include "account/deep_links.hpp"
#include "platform/http.hpp"

namespace tolvara::account {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInspectPath = "/api/v1/agent/oauth/authorize/inspect";
constexpr std::string_view kAuthorizePath = "/api/v1/agent/oauth/authorize";
constexpr std::string_view kNoneWaiting = "No sign-in is waiting";
constexpr std::string_view kOtherAddress = "The server answered with another address";
constexpr std::chrono::milliseconds kDeliveryTimeLimit = 10s;

std::atomic<std::chrono::milliseconds::rep> g_delivery_limit_ms{0};

std::chrono::milliseconds delivery_time_limit() {
  auto ms = g_delivery_limit_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kDeliveryTimeLimit;
}

// The callback as the page shows it: "127.0.0.1:8080", "[::1]:9000", "localhost:8080";
// empty when it is no acceptable callback.
std::string callback_shown(std::string_view redirect_uri) {
  auto callback = loopback_callback_url(redirect_uri);
  if (!callback) return "";
  return callback->host->serialize() + ":" + std::to_string(*callback->port);
}

struct Redirect {
  std::string redirect_url;
};

Decoded<Redirect> decode_redirect(const json::Json& data) {
  if (auto object = expect_object(data); !object) return std::unexpected(std::move(object.error()));
  auto address = string_member(data, "redirect_url");
  if (!address) return std::unexpected(std::move(address.error()));
  return Redirect{std::move(*address)};
}

}  // namespace

json::Json authorize_body(const AgentRequest& request, std::optional<bool> approval) {
  json::Json body = json::Json::object();
  body["response_type"] = request.response_type;
  body["client_id"] = request.client_id;
  body["redirect_uri"] = request.redirect_uri;
  body["code_challenge"] = request.code_challenge;
  body["code_challenge_method"] = request.code_challenge_method;
  body["state"] = json::or_null(request.state);
  body["device_name"] = json::or_null(request.device_name);
  if (approval) body["approve"] = *approval;
  return body;
}

std::optional<url::Url> matching_redirect_url(std::string_view answered, std::string_view callback) {
  auto address = url::parse(answered);
  if (!address) return std::nullopt;
  auto expected = loopback_callback_url(callback);
  if (!expected) return std::nullopt;
  if (address->scheme != expected->scheme || address->host != expected->host || address->port != expected->port ||
      address->path != expected->path || address->fragment) {
    return std::nullopt;
  }
  // Requested with a user name or password, the address would send them to the agent as
  // an authorization header.
  if (!address->username.empty() || !address->password.empty()) return std::nullopt;
  return address;
}

Decoded<Inspected> decode_inspected(const json::Json& data) {
  if (auto object = expect_object(data); !object) return std::unexpected(std::move(object.error()));
  Inspected inspected;
  for (auto [name, into] :
       {std::pair{"client_id", &inspected.client_id}, std::pair{"client_name", &inspected.client_name},
        std::pair{"callback", &inspected.callback}}) {
    auto value = string_member(data, name);
    if (!value) return std::unexpected(std::move(value.error()));
    *into = std::move(*value);
  }
  auto device_name = optional_string_member(data, "device_name");
  if (!device_name) return std::unexpected(std::move(device_name.error()));
  inspected.device_name = std::move(*device_name);
  for (auto [name, into] : {std::pair{"app_sign_ins", &inspected.app_sign_ins},
                            std::pair{"max_app_sign_ins", &inspected.max_app_sign_ins}}) {
    auto value = optional_i64_member(data, name);
    if (!value) return std::unexpected(std::move(value.error()));
    *into = *value;
  }
  return inspected;
}

json::Json inspected_json(const Inspected& inspected) {
  json::Json out = json::Json::object();
  out["client_id"] = inspected.client_id;
  out["client_name"] = inspected.client_name;
  out["callback"] = inspected.callback;
  out["device_name"] = json::or_null(inspected.device_name);
  out["app_sign_ins"] = json::or_null(inspected.app_sign_ins);
  out["max_app_sign_ins"] = json::or_null(inspected.max_app_sign_ins);
  return out;
}

void set_agent_delivery_time_limit(std::chrono::milliseconds limit) { g_delivery_limit_ms = limit.count(); }

Task<bool> deliver_to_agent(const url::Url& address) {
  http::ClientOptions options;
  options.proxy = http::ProxySettings::none();
  options.timeout = delivery_time_limit();
  options.connect_timeout = delivery_time_limit();
  options.decompress = false;

  http::Request request;
  request.url = address.serialize();
  // A header without a value keeps the client from sending its own.
  request.headers.push_back({"User-Agent", ""});
  request.on_body = [](std::string_view) { return false; };
  if (address.host && address.host->kind == url::HostKind::domain) {
    // "localhost": the loopback addresses themselves, never the resolver or the hosts file.
    std::string port = std::to_string(address.port.value_or(80));
    request.resolve.push_back(address.host->text + ":" + port + ":127.0.0.1,[::1]");
    options.plain_http_anywhere = true;
  }
  http::Client client(std::move(options));
  auto answer = co_await client.send(std::move(request));
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

kernel::ApiResult<json::Json> agent_sign_in_pending(const kernel::App& app) {
  const auto now = app.state().services.monotonic_now();
  auto request = pending_agent_request(now);
  note_agent_request_shown(request ? request->number : 0, now);
  if (!request) return json::Json(nullptr);
  json::Json out = json::Json::object();
  out["client_id"] = request->client_id;
  out["callback"] = callback_shown(request->redirect_uri);
  out["device_name"] = json::or_null(request->device_name);
  return out;
}

Task<kernel::ApiResult<json::Json>> agent_sign_in_inspect(const kernel::App& app) {
  auto request = pending_agent_request(app.state().services.monotonic_now());
  if (!request) co_return std::unexpected(kernel::other_error(kNoneWaiting));
  auto answer =
      co_await api_send(app.state(), "POST", std::string(kInspectPath), authorize_body(*request, std::nullopt));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto inspected = read_answer<Inspected>(*answer, decode_inspected);
  if (!inspected) co_return std::unexpected(std::move(inspected.error()));
  note_agent_request_shown(request->number, app.state().services.monotonic_now());
  co_return inspected_json(*inspected);
}

Task<kernel::ApiResult<json::Json>> agent_sign_in_answer(const kernel::App& app, bool approve) {
  auto waiting = pending_agent_request_shown(app.state().services.monotonic_now());
  if (!waiting) co_return std::unexpected(kernel::other_error(kNoneWaiting));
  if (!waiting->shown) {
    // Another request took the place of the one the user decided on: show that one first.
    emit_agent_sign_in_request(app);
    co_return std::unexpected(kernel::other_error(kNoneWaiting));
  }
  const AgentRequest request = std::move(waiting->request);

  auto answer = co_await api_send(app.state(), "POST", std::string(kAuthorizePath), authorize_body(request, approve));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto redirect = read_answer<Redirect>(*answer, decode_redirect);
  if (!redirect) co_return std::unexpected(std::move(redirect.error()));

  // The request is answered: the slot is emptied, a request that arrived meanwhile with it.
  (void)take_agent_request(app.state().services.monotonic_now());

  auto address = matching_redirect_url(redirect->redirect_url, request.redirect_uri);
  if (!address) co_return std::unexpected(kernel::other_error(kOtherAddress));
  bool delivered = co_await deliver_to_agent(*address);

  json::Json out = json::Json::object();
  out["approved"] = approve;
  out["delivered"] = delivered;
  co_return out;
}

kernel::ApiResult<json::Json> agent_sign_in_browser(const kernel::App& app) {
  auto request = take_agent_request(app.state().services.monotonic_now());
  if (!request) return std::unexpected(kernel::other_error(kNoneWaiting));
  if (auto opened = open_in_browser(app, request->address); !opened) return std::unexpected(std::move(opened.error()));
  return json::Json(nullptr);
}

kernel::ApiResult<json::Json> agent_sign_in_dismiss(const kernel::App& app) {
  (void)take_agent_request(app.state().services.monotonic_now());
  return json::Json(nullptr);
}

}  // namespace tolvara::account
