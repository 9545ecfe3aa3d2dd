#include "tools/health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <utility>

#include "account/api.hpp"
#include "account/key_secrets.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "kernel/args.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "tools/config_text.hpp"
#include "tools/script_process.hpp"

namespace tolvara::tools {

using json::Json;
using kernel::ApiResult;
using kernel::other_error;

namespace {

constexpr std::string_view kPrompt = "Reply with the single word OK.";
constexpr int kProbeTokens = 16;
constexpr std::size_t kOutsideTextChars = 300;
constexpr std::size_t kVersionChars = 80;

struct SpendPeriod {
  std::string_view limit;  // member of "spend_limits"
  std::string_view spend;  // member of "spend", and the word shown
};
constexpr std::array<SpendPeriod, 4> kSpendPeriods{{
    {"daily", "day"},
    {"weekly", "week"},
    {"monthly", "month"},
    {"total", "total"},
}};

std::string cut(std::string_view text, std::size_t chars) { return std::string(text::cut_chars(text, chars)); }

// A JSON number, or a text that reads whole as a floating-point number.
std::optional<double> number_member(const Json& object, std::string_view key) {
  const Json* value = json::find_member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  double parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

std::string text_or_empty(const Json& object, std::string_view key) {
  return json::text_member(object, key).value_or("");
}

HealthCheck ok(std::string id, std::optional<std::string> detail = std::nullopt) {
  return {std::move(id), "ok", std::move(detail), std::nullopt};
}
HealthCheck fail(std::string id, std::string reason, std::optional<std::string> detail) {
  return {std::move(id), "fail", std::move(detail), std::move(reason)};
}

// The checks that the report still lacks, as "skip".
void skip_rest(HealthReport& report) {
  static constexpr std::array<std::string_view, 5> kIds{"installed", "config", "key", "models", "request"};
  for (std::size_t i = report.checks.size(); i < kIds.size(); ++i) {
    report.checks.push_back({std::string(kIds[i]), "skip", std::nullopt, std::nullopt});
  }
}

// The first line of the tool's "--version" output that is not blank, or nothing.
std::optional<std::string> version_line(const std::string& cli, const std::string& search_path,
                                        std::chrono::milliseconds limit) {
  auto run = run_bounded(cli, {"--version"}, environment_with({{"PATH", search_path}, {"NO_COLOR", "1"}}), limit,
                         64u << 10);
  if (!run || run->timed_out) return std::nullopt;
  const std::string output = text::utf8_lossy(run->out);
  for (auto line : split_lines(output)) {
    auto trimmed = text::trim_white_space(line);
    if (!trimmed.empty()) return cut(trimmed, kVersionChars);
  }
  return std::nullopt;
}

HealthCheck installed_check(const ToolStatus& status, const std::optional<std::string>& version) {
  if (status.cli) return ok("installed", version.value_or(*status.cli));
  if (status.desktop_app) return ok("installed");
  return fail("installed", "not_installed", std::nullopt);
}

http::Request probe(std::string method, std::string_view path, const std::string& secret) {
  http::Request request;
  request.method = std::move(method);
  request.url = account::api_url(path);
  request.headers.push_back({"Authorization", "Bearer " + secret});
  return request;
}

std::int64_t millis_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

// Step 5a: the real request.
Task<HealthCheck> full_probe(const kernel::AppState& state, const std::string& tool_id, const std::string& model,
                             const std::string& secret) {
  ProbeRequest shape = probe_request(tool_id, model);
  http::Request request = probe("POST", shape.path, secret);
  if (tool_id == "claude-code") request.headers.push_back({"anthropic-version", "2023-06-01"});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact(shape.body);
  const auto started = std::chrono::steady_clock::now();
  auto answer = co_await state.http_client->send(std::move(request));
  if (!answer) co_return fail("request", "request_failed", cut(answer.error().message, kOutsideTextChars));
  auto parsed = json::parse(answer->body);
  Json body = parsed ? std::move(*parsed) : Json(nullptr);
  const auto ms = millis_since(started);
  if (answer->status >= 200 && answer->status <= 299) co_return ok("request", fmt::format("{} · {} ms", model, ms));
  co_return fail("request", "request_failed",
                 fmt::format("{} · {}", model, error_message_of(answer->status, body)));
}

// Step 5b: two requests that run no model, and whose answers' bodies are not read.
Task<HealthCheck> quick_probe(const kernel::AppState& state, const std::string& tool_id, const std::string& model,
                              const std::string& secret) {
  const auto stop_at_body = [](std::string_view) { return false; };
  const auto started = std::chrono::steady_clock::now();
  http::Request listing = probe("GET", "/v1/models", secret);
  listing.on_body = stop_at_body;
  auto first = co_await state.http_client->send(std::move(listing));
  if (!first) co_return fail("request", "request_failed", cut(first.error().message, kOutsideTextChars));

  http::Request empty = probe("POST", probe_request(tool_id, model).path, secret);
  if (tool_id == "claude-code") empty.headers.push_back({"anthropic-version", "2023-06-01"});
  empty.headers.push_back({"content-type", "application/json"});
  empty.body = "{}";
  empty.on_body = stop_at_body;
  auto second = co_await state.http_client->send(std::move(empty));
  if (!second) co_return fail("request", "request_failed", cut(second.error().message, kOutsideTextChars));
  const auto ms = millis_since(started);

  if (auto cause = classify_probe_status(first->status, second->status)) {
    int shown = first->status >= 300 ? first->status : second->status;
    co_return fail("request", "request_failed", fmt::format("{} · HTTP {}", *cause, shown));
  }
  co_return ok("request", fmt::format("{} · {} ms", model, ms));
}

Task<ApiResult<HealthReport>> check_tool(kernel::AppState& state, std::string tool_id, bool quick,
                                         std::chrono::milliseconds version_limit) {
  // Step 0: the tool's status, read on a blocking worker.
  const Environment* environment = &state.services.tool_environment;
  std::optional<ToolStatus> found;
  std::string failure;
  try {
    found = co_await runtime::on_blocking([environment, &tool_id]() -> std::optional<ToolStatus> {
      for (auto& status : detect_all_tools(*environment)) {
        if (status.id == tool_id) return std::move(status);
      }
      return std::nullopt;
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return std::unexpected(other_error(failure));
  if (!found) co_return std::unexpected(other_error("this tool cannot be checked"));
  const ToolStatus& status = *found;

  HealthReport report;
  report.tool = tool_id;

  // Step 1: installed. A tool that is not installed can still be configured.
  std::optional<std::string> version;
  if (status.cli) {
    const std::string& cli = *status.cli;
    version = co_await runtime::on_blocking(
        [&cli, environment, version_limit] { return version_line(cli, environment->search_path(), version_limit); });
  }
  report.checks.push_back(installed_check(status, version));

  // Step 2: config.
  switch (status.connection) {
    case Connection::tolvara: report.checks.push_back(ok("config", status.config_path)); break;
    case Connection::other:
      report.checks.push_back(fail("config", "other_provider", status.other_host));
      skip_rest(report);
      co_return report;
    case Connection::none:
      report.checks.push_back(fail("config", "no_config", status.config_path));
      skip_rest(report);
      co_return report;
  }

  // Step 3: key.
  auto keys = co_await account::api_request(state, "GET", "/api/v1/keys");
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto key = find_tool_key(*keys, status.key_prefix);
  if (!key) {
    report.checks.push_back(fail("key", "unknown_key", status.key_prefix));
    skip_rest(report);
    co_return report;
  }
  report.key_id = key->id;
  if (key->status != "active") {
    report.checks.push_back(fail("key", "key_inactive", fmt::format("{} ({})", key->name, key->status)));
    skip_rest(report);
    co_return report;
  }
  if (key->spend_period) {
    report.checks.push_back(fail("key", "spend_limit", fmt::format("{} · {}", key->name, *key->spend_period)));
    skip_rest(report);
    co_return report;
  }
  report.checks.push_back(ok("key", key->name));

  // Step 4: models. The key's id comes from the service's answer: it enters the path only
  // in UUID form.
  if (!kernel::valid_uuid(key->id)) co_return std::unexpected(other_error("invalid key id"));
  auto offered_body =
      co_await account::api_request_raw(state, "GET", fmt::format("/api/v1/playground/keys/{}/v1/models", key->id));
  if (!offered_body) co_return std::unexpected(std::move(offered_body.error()));
  std::vector<std::string> offered;
  if (const Json* data = json::find_member(*offered_body, "data"); data && data->is_array()) {
    for (const auto& element : *data) {
      if (auto id = json::text_member(element, "id")) offered.push_back(std::move(*id));
    }
  }
  auto listed = [](const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  for (const auto& [role, model] : status.models) {
    if (!listed(offered, model) && !listed(report.models_missing, model)) report.models_missing.push_back(model);
  }
  if (report.models_missing.empty()) {
    report.checks.push_back(ok("models"));
  } else {
    std::string joined;
    for (const auto& model : report.models_missing) joined += (joined.empty() ? "" : ", ") + model;
    report.checks.push_back(fail("models", "models_missing", std::move(joined)));
  }

  // Step 5: request.
  auto model = probe_model(status.models);
  if (!model || listed(report.models_missing, *model)) {
    skip_rest(report);
    co_return report;
  }
  auto secret = co_await account::key_secret_of(state, key->id);
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  HealthCheck request;
  if (quick) {
    request = co_await quick_probe(state, tool_id, *model, *secret);
  } else {
    request = co_await full_probe(state, tool_id, *model, *secret);
  }
  report.checks.push_back(std::move(request));
  co_return report;
}

}  // namespace

Json to_json(const HealthCheck& check) {
  Json out = Json::object();
  out["id"] = check.id;
  out["status"] = check.status;
  out["detail"] = json::or_null(check.detail);
  out["reason"] = json::or_null(check.reason);
  return out;
}

Json to_json(const HealthReport& report) {
  Json out = Json::object();
  out["tool"] = report.tool;
  Json checks = Json::array();
  for (const auto& check : report.checks) checks.push_back(to_json(check));
  out["checks"] = std::move(checks);
  out["key_id"] = json::or_null(report.key_id);
  out["models_missing"] = report.models_missing;
  return out;
}

ProbeRequest probe_request(std::string_view tool_id, std::string_view model) {
  const std::string prompt(kPrompt);
  auto user_message = [&] {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = prompt;
    return Json::array({message});
  };
  Json body = Json::object();
  if (tool_id == "codex") {
    body["model"] = model;
    body["input"] = prompt;
    body["max_output_tokens"] = kProbeTokens;
    return {"/v1/responses", std::move(body)};
  }
  if (tool_id == "gemini-cli") {
    Json part = Json::object();
    part["text"] = prompt;
    Json content = Json::object();
    content["role"] = "user";
    content["parts"] = Json::array({part});
    body["contents"] = Json::array({content});
    Json config = Json::object();
    config["maxOutputTokens"] = kProbeTokens;
    body["generationConfig"] = std::move(config);
    // The model id comes from the tool's configuration: it stays one segment of the path.
    return {fmt::format("/v1beta/models/{}:generateContent", url::encode_component(model)), std::move(body)};
  }
  body["model"] = model;
  body["max_tokens"] = kProbeTokens;
  body["messages"] = user_message();
  return {tool_id == "claude-code" ? "/v1/messages" : "/v1/chat/completions", std::move(body)};
}

std::optional<std::string> classify_probe_status(int first, int second) {
  auto success = [](int status) { return status >= 200 && status <= 299; };
  if (first == 401 || first == 403) return "key_refused";
  if (!success(first)) return "gateway";
  if (second == 401 || second == 403) return "key_refused";
  if (second == 404 || second == 405) return "path_missing";
  if (second >= 500 && second <= 599) return "gateway";
  return std::nullopt;
}

std::string error_message_of(int status, const Json& body) {
  if (body.is_object()) {
    const Json* error = json::find_member(body, "error");
    if (auto message = error ? json::text_member(*error, "message") : std::nullopt) {
      return cut(*message, kOutsideTextChars);
    }
    if (auto message = json::text_member(body, "message")) return cut(*message, kOutsideTextChars);
  }
  return fmt::format("HTTP {}", status);
}

std::optional<ToolKey> find_tool_key(const Json& keys, const std::optional<std::string>& key_prefix) {
  if (!key_prefix || !keys.is_array()) return std::nullopt;
  for (const auto& element : keys) {
    if (!element.is_object() || json::text_member(element, "key_prefix") != key_prefix) continue;
    ToolKey key{text_or_empty(element, "id"), text_or_empty(element, "name"), text_or_empty(element, "status"), {}};
    const Json* limits = json::find_member(element, "spend_limits");
    const Json* spend = json::find_member(element, "spend");
    for (const auto& period : kSpendPeriods) {
      auto limit = limits ? number_member(*limits, period.limit) : std::nullopt;
      auto spent = spend ? number_member(*spend, period.spend) : std::nullopt;
      if (limit && spent && *limit > 0 && *spent >= *limit) {
        key.spend_period = std::string(period.spend);
        break;
      }
    }
    return key;
  }
  return std::nullopt;
}

std::optional<std::string> probe_model(const std::vector<ModelPair>& models) {
  for (std::string_view role : {"model", "sonnet"}) {
    for (const auto& [r, model] : models) {
      if (r == role) return model;
    }
  }
  if (models.empty()) return std::nullopt;
  return models.front().second;
}

Task<ApiResult<Json>> tool_health(kernel::AppState& state, std::string tool_id, bool quick,
                                  std::chrono::milliseconds version_limit) {
  auto report = co_await check_tool(state, std::move(tool_id), quick, version_limit);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return to_json(*report);
}

}  // namespace tolvara::tools
