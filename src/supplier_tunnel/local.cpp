#include "supplier_tunnel/local.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/text.hpp"
#include "supplier_tunnel/deadline.hpp"
#include "supplier_tunnel/forward.hpp"
#include "supplier_tunnel/store.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using json::Json;

// Reads the body up to max bytes; nothing when it is longer or fails.
Task<std::optional<std::string>> read_body(LocalHttpResponse& response, std::size_t max) {
  std::string body;
  for (;;) {
    auto piece = co_await response.read();
    if (!piece) co_return std::nullopt;
    if (!*piece) co_return body;
    if (body.size() + (*piece)->size() > max) co_return std::nullopt;
    body += **piece;
  }
}

std::vector<std::string> models_of(const std::optional<std::string>& body) {
  if (!body) return {};
  auto parsed = json::parse(*body);
  if (!parsed) return {};
  return parse_model_list(*parsed);
}

}  // namespace

std::expected<url::Url, std::string> check_local_url(std::string_view text) {
  auto parsed = url::parse(text::trim_white_space(text));
  if (!parsed) return std::unexpected(std::string("not a URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected(std::string("the local address must start with http:// or https://"));
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return std::unexpected(std::string("the local address must not carry a user name or password"));
  }
  if (!parsed->host || parsed->host->text.empty()) return std::unexpected(std::string("the local address has no host"));
  std::string rebuilt = parsed->scheme + "://" + parsed->host->serialize();
  if (parsed->port) rebuilt += ":" + std::to_string(*parsed->port);
  auto again = url::parse(rebuilt);
  if (!again) return std::unexpected(std::string("not a URL"));
  return std::move(*again);
}

std::expected<LocalTarget, std::string> local_target(std::string_view address, const std::optional<std::string>& key) {
  auto url = check_local_url(address);
  if (!url) return std::unexpected(url.error());
  LocalTarget target{std::move(*url), std::nullopt};
  if (key && !text::trim_white_space(*key).empty()) target.key = key;
  return target;
}

std::vector<std::string> parse_model_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  auto collect = [&](const char* list, const char* member) {
    auto it = value.find(list);
    if (it == value.end() || !it->is_array()) return;
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto m = e.find(member);
      if (m != e.end() && m->is_string()) out.push_back(m->get<std::string>());
    }
  };
  collect("data", "id");
  if (out.empty()) collect("models", "name");
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Json detected_tool_json(const DetectedTool& t) {
  Json out = Json::object();
  out["kind"] = t.kind;
  out["url"] = t.url;
  out["status"] = t.status;
  out["models"] = t.models;
  return out;
}

Json local_check_json(const LocalCheck& c) {
  Json out = Json::object();
  out["ok"] = c.ok;
  out["status"] = c.status;
  out["models"] = c.models;
  out["error"] = c.error ? Json(*c.error) : Json(nullptr);
  return out;
}

namespace {

Task<std::optional<DetectedTool>> probe_local_tool(std::shared_ptr<LocalHttpClient> client, DetectTarget target,
                                                   ProbeLimits limits) {
  DetectedTool tool{std::string(target.kind), "http://127.0.0.1:" + std::to_string(target.port), 0, 0};
  auto address = url::parse(tool.url + "/v1/models");
  if (!address) co_return std::nullopt;
  LocalHttpRequest request{"GET", std::move(*address), {{"accept-encoding", "identity"}}, std::nullopt};
  auto answer = co_await within(limits.head, client->send(std::move(request)));
  if (!answer || !*answer) co_return std::nullopt;
  auto& response = **answer;
  tool.status = response->status;
  auto body = co_await within(limits.body, read_body(*response, limits.max_body));
  tool.models = models_of(body ? *body : std::nullopt).size();
  co_return tool;
}

}  // namespace

Task<std::vector<DetectedTool>> detect_local_tools(std::span<const DetectTarget> targets, ProbeLimits limits) {
  auto client = local_http_client();
  auto ex = co_await asio::this_coro::executor;
  // Every probe runs at once; the last one to end wakes the waiter.
  struct Probes {
    explicit Probes(asio::any_io_executor ex, std::size_t n) : found(n), left(n), all_done(ex) {}
    std::vector<std::optional<DetectedTool>> found;
    std::size_t left;
    asio::steady_timer all_done;
  };
  auto probes = std::make_shared<Probes>(ex, targets.size());
  probes->all_done.expires_at(asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    asio::co_spawn(ex, probe_local_tool(client, targets[i], limits),
                   [probes, i](std::exception_ptr e, std::optional<DetectedTool> tool) {
                     if (!e) probes->found[i] = std::move(tool);
                     if (--probes->left == 0) probes->all_done.cancel();
                   });
  }
  while (probes->left > 0) co_await probes->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  std::vector<DetectedTool> out;
  for (auto& tool : probes->found) {
    if (tool) out.push_back(std::move(*tool));
  }
  co_return out;
}

Task<LocalCheck> check_local_server(std::string local_url, std::optional<std::string> local_key, StoredLocal stored,
                                    CheckLimits limits, LocalHttpOptions client_options) {
  LocalCheck check;
  std::optional<std::string> key;
  if (local_key && !text::trim_white_space(*local_key).empty()) {
    key = local_key;
  } else if (auto given = check_local_url(local_url), kept = check_local_url(stored.local_url);
             given && kept && given->serialize() == kept->serialize()) {
    key = stored.local_key;
  }
  auto target = local_target(local_url, key);
  if (!target) {
    check.error = target.error();
    co_return check;
  }
  std::string address = target->url.serialize();
  while (address.ends_with('/')) address.pop_back();
  auto request_url = url::parse(address + "/v1/models");
  if (!request_url) {
    check.error = "not a URL";
    co_return check;
  }
  LocalHttpRequest request{"GET", std::move(*request_url), local_request_headers({}, "openai_chat", target->key),
                           std::nullopt};
  auto client = LocalHttpClient::make(std::move(client_options));

  struct Exchange {
    std::uint16_t status = 0;
    std::optional<std::string> body;
  };
  auto exchange = [&]() -> Task<std::expected<Exchange, LocalHttpError>> {
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    Exchange e;
    e.status = (*answer)->status;
    e.body = co_await read_body(**answer, limits.max_body);
    co_return e;
  };
  auto done = co_await within(limits.whole, exchange());
  if (!done) {
    check.error = "timeout";
  } else if (!*done) {
    check.error = done->error().kind == LocalHttpError::Kind::connect   ? "connect"
                  : done->error().kind == LocalHttpError::Kind::timeout ? "timeout"
                                                                        : done->error().text;
  } else {
    check.status = (*done)->status;
    check.ok = check.status >= 200 && check.status <= 299;
    check.models = models_of((*done)->body);
  }
  co_return check;
}

Task<Json> sell_detect() {
  Json out = Json::array();
  for (const auto& tool : co_await detect_local_tools()) out.push_back(detected_tool_json(tool));
  co_return out;
}

Task<Json> sell_check(SecretsPlace place, std::string local_url, std::optional<std::string> local_key) {
  StoredLocal stored;
  if (!local_key || text::trim_white_space(*local_key).empty()) {
    stored = co_await runtime::on_blocking([&place] {
      SellerFiles files = load_seller_files(place);
      return StoredLocal{std::move(files.settings.local_url), std::move(files.secrets.local_key)};
    });
  }
  // The check is made in a statement of its own: g++ 12 mishandles the temporaries of
  // defaulted arguments that live across a co_await, and frees a string it never owned.
  auto checking = check_local_server(std::move(local_url), std::move(local_key), std::move(stored));
  co_return local_check_json(co_await std::move(checking));
}

}  // namespace tolvara::supplier_tunnel
