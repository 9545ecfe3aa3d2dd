#include "account/key_secrets.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "account/api.hpp"
#include "account/origins.hpp"
#include "account/thin_command.hpp"
#include "kernel/app_state.hpp"

namespace tolvara::account {
namespace {

Decoded<std::string> revealed_key(const json::Json& data) {
  if (auto object = expect_object(data); !object) return std::unexpected(object.error());
  return string_member(data, "key");
}

std::optional<kernel::ApiError> refused_key_id(std::string_view key_id) {
  return refused_unless(kernel::valid_uuid(key_id).has_value(), "invalid key id");
}

// A member that is a string at that JSON pointer, or nothing.
std::optional<std::string> string_at(const json::Json& body, const char* pointer) {
  json::Json::json_pointer at(pointer);
  if (!body.contains(at)) return std::nullopt;
  const auto& v = body.at(at);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The service's answer for the key's secret; nothing is kept.
Task<kernel::ApiResult<std::string>> reveal(kernel::AppState& state, const std::string& key_id, Until until = {}) {
  auto answer = co_await api_send(state, "POST", "/api/v1/keys/" + key_id + "/reveal", std::nullopt, until);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_answer<std::string>(*answer, revealed_key);
}

// 0: the check's own limit.
std::atomic<std::chrono::milliseconds::rep> g_own_key_limit_ms{0};

std::chrono::milliseconds own_key_check_limit() {
  const auto ms = g_own_key_limit_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kOwnKeyCheckLimit;
}

}  // namespace

Task<kernel::ApiResult<std::string>> key_secret_of(kernel::AppState& state, std::string key_id) {
  {
    auto cache = co_await state.key_secret_cache.lock();
    if (auto it = cache->find(key_id); it != cache->end()) co_return it->second;
  }
  if (auto refused = refused_key_id(key_id)) co_return std::unexpected(*refused);
  auto secret = co_await reveal(state, key_id);
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  co_await remember_key_secret(state, key_id, *secret);
  co_return std::move(*secret);
}

Task<void> remember_key_secret(kernel::AppState& state, std::string key_id, std::string secret) {
  auto cache = co_await state.key_secret_cache.lock();
  (*cache)[std::move(key_id)] = std::move(secret);
}

Task<std::vector<std::string>> kept_key_secrets(kernel::AppState& state) {
  std::vector<std::string> secrets;
  auto cache = co_await state.key_secret_cache.lock();
  for (const auto& [id, secret] : *cache) secrets.push_back(secret);
  co_return secrets;
}

void set_own_key_check_limit(std::chrono::milliseconds limit) { g_own_key_limit_ms = limit.count(); }

Task<bool> is_account_key_secret(kernel::AppState& state, std::string secret) {
  const auto until = std::chrono::steady_clock::now() + own_key_check_limit();
  // The keys whose secrets the program holds already: theirs are not asked for again.
  std::set<std::string> known;
  {
    auto cache = co_await state.key_secret_cache.lock();
    for (const auto& [id, kept] : *cache) {
      if (kept == secret) co_return true;
      known.insert(id);
    }
  }
  auto listed = co_await api_request(state, "GET", "/api/v1/keys", std::nullopt, until);
  if (!listed || !listed->is_array()) co_return false;
  std::size_t revealed = 0;
  for (const auto& key : *listed) {
    if (revealed == kOwnKeyReveals) break;
    const auto id = json::text_member(key, "id");
    if (!id || !kernel::valid_uuid(*id) || known.contains(*id)) continue;
    // A key whose shown prefix is unknown could be anyone's match: it is not asked for.
    const auto prefix = json::text_member(key, "key_prefix");
    if (!prefix || prefix->empty() || !secret.starts_with(*prefix)) continue;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    ++revealed;
    auto other = co_await reveal(state, *id, until);
    if (!other || *other != secret) continue;  // not kept: a secret the user did not ask for
    co_await remember_key_secret(state, *id, std::move(secret));
    co_return true;
  }
  co_return false;
}

Task<void> forget_key_secrets(kernel::AppState& state) {
  auto cache = co_await state.key_secret_cache.lock();
  cache->clear();
}

std::optional<json::Json> model_info(const json::Json& element) {
  auto id = json::text_member(element, "id");
  if (!id) return std::nullopt;

  json::Json record = json::Json::object();
  record["id"] = *id;

  json::Json name = nullptr;
  if (auto display = json::text_member(element, "display_name")) {
    std::string_view trimmed = text::trim_white_space(*display);
    if (!trimmed.empty() && trimmed != *id) name = std::string(trimmed);
  }
  record["name"] = std::move(name);

  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const json::Json* v = json::find_member(element, key);
    return v ? json::as_i64(*v) : std::nullopt;
  };
  record["context_length"] = json::or_null(integer("context_length"));
  if (auto max_output = integer("max_output_tokens")) record["max_output_tokens"] = *max_output;

  if (const json::Json* caps = json::find_member(element, "capabilities")) {
    if (auto v = json::flag_member(*caps, "vision")) record["vision"] = *v;
    if (auto v = json::flag_member(*caps, "document_input")) record["documents"] = *v;
  }

  bool chat = true;
  if (const json::Json* endpoints = json::find_member(element, "endpoints"); endpoints && endpoints->is_array()) {
    chat = false;
    for (const auto& e : *endpoints) {
      if (e == "chat.completions" || e == "responses") chat = true;
    }
  }
  record["chat"] = chat;
  return record;
}

json::Json key_model_list(const json::Json& body) {
  json::Json models = json::Json::array();
  const json::Json* data = json::find_member(body, "data");
  if (data && data->is_array()) {
    std::set<std::string> seen;
    for (const auto& element : *data) {
      auto record = model_info(element);
      if (record && seen.insert((*record)["id"].get<std::string>()).second) models.push_back(std::move(*record));
    }
  }
  return models;
}

Task<kernel::Answer> key_secret(const kernel::App& app, const kernel::Args& args) {
  auto secret = co_await key_secret_of(app.state(), args.text("keyId"));
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  co_return json::Json(std::move(*secret));
}

Task<kernel::Answer> key_models(const kernel::App& app, const kernel::Args& args) {
  std::string key_id = args.text("keyId");
  if (auto refused = refused_key_id(key_id)) co_return std::unexpected(*refused);
  auto body = co_await service_call(app.state(), "GET", "/api/v1/playground/keys/" + key_id + "/v1/models",
                                    std::nullopt, AnswerForm::whole_body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return key_model_list(*body);
}

Task<kernel::Answer> test_request(const kernel::App& app, const kernel::Args& args) {
  json::Json payload = args.value("payload");
  if (!payload.is_object()) co_return std::unexpected(kernel::other_error("the test request must be an object"));
  kernel::AppState& state = app.state();
  auto secret = co_await key_secret_of(state, args.text("keyId"));
  if (!secret) co_return std::unexpected(std::move(secret.error()));

  // Sent with the key itself, as the user's coding tools will send it; not with the session.
  http::Request request;
  request.method = "POST";
  request.url = api_url("/v1/chat/completions");
  request.headers.push_back({"Authorization", "Bearer " + *secret});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact(payload);

  auto started = std::chrono::steady_clock::now();
  auto answer = co_await state.http_client->send(std::move(request));
  if (!answer) co_return std::unexpected(kernel::network_error(answer.error()));
  auto parsed = json::parse(answer->body);
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  json::Json reply = parsed ? std::move(*parsed) : json::Json(nullptr);

  bool ok = answer->status >= 200 && answer->status <= 299;
  std::string text;
  if (ok) {
    text = string_at(reply, "/choices/0/message/content").value_or("");
  } else {
    text = string_at(reply, "/error/message").value_or(std::string(reason_phrase(answer->status)));
  }
  json::Json model = nullptr;
  if (auto m = reply.is_object() ? string_at(reply, "/model") : std::nullopt) model = *m;

  json::Json result = json::Json::object();
  result["ok"] = ok;
  result["status"] = answer->status;
  result["latency_ms"] = static_cast<std::uint64_t>(latency.count());
  result["model"] = std::move(model);
  result["text"] = std::string(text::cut_chars(text, kTestReplyChars));
  co_return result;
}

}  // namespace tolvara::account
