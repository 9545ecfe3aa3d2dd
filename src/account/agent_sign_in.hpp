// The page's side of a local agent's sign-in: it shows the waiting request, asks the
// service about it, and sends the user's decision. The service answers a decision with an
// address on the agent's own loopback callback (carrying its code or its refusal); the
// program checks that address and requests it itself, so the agent never sees the user's
// tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/agent_request.hpp"
#include "account/api.hpp"
#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/url.hpp"

namespace tolvara::account {

// The body of both service calls: response_type, client_id, redirect_uri, code_challenge,
// code_challenge_method, state (or null), device_name (or null), then "approve" only when
// a decision is given.
json::Json authorize_body(const AgentRequest& request, std::optional<bool> approval);

// The parsed answered address when it leads to the callback: the callback is an acceptable
// loopback callback, and scheme, host (kind and value), port and path are the same; the
// answer has no fragment and no user name or password. Its query is not compared.
std::optional<url::Url> matching_redirect_url(std::string_view answered, std::string_view callback);

// The service's view of a request, as the page receives it.
struct Inspected {
  std::string client_id;
  std::string client_name;
  std::string callback;
  std::optional<std::string> device_name;
  std::optional<std::int64_t> app_sign_ins;
  std::optional<std::int64_t> max_app_sign_ins;
};
Decoded<Inspected> decode_inspected(const json::Json& data);
// All six members, in order; absent ones as null.
json::Json inspected_json(const Inspected& inspected);

// Requests the answered address on the agent's callback, on a client of its own: no proxy,
// no redirect, no User-Agent or authorization, a name host pinned to the loopback
// addresses, the answer's body not read. True for an answer with a 2xx status.
Task<bool> deliver_to_agent(const url::Url& address);

// The time limit of a delivery (10 s); tests shorten it. Zero restores the default.
void set_agent_delivery_time_limit(std::chrono::milliseconds limit);

// The commands.
kernel::ApiResult<json::Json> agent_sign_in_pending(const kernel::App& app);
Task<kernel::ApiResult<json::Json>> agent_sign_in_inspect(const kernel::App& app);
Task<kernel::ApiResult<json::Json>> agent_sign_in_answer(const kernel::App& app, bool approve);
kernel::ApiResult<json::Json> agent_sign_in_browser(const kernel::App& app);
kernel::ApiResult<json::Json> agent_sign_in_dismiss(const kernel::App& app);

}  // namespace tolvara::account
