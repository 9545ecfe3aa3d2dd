#include "supplier_tunnel/supplier_account.hpp"

#include <array>
#include <algorithm>

#include "kernel/args.hpp"
#include "platform/text.hpp"
#include "supplier_tunnel/store.hpp"

namespace tolvara::supplier_tunnel {

using json::Json;
using kernel::other_error;

namespace {

constexpr std::string_view kSources = "/api/v1/supplier/sources";
constexpr std::array<std::string_view, 4> kSourceActions = {"test", "pause", "resume", "submit"};

// The one request of a command.
Task<kernel::Answer> send(const ServiceRequest& request, std::string method, std::string path,
                          std::optional<Json> body = std::nullopt) {
  co_return co_await request(std::move(method), std::move(path), std::move(body));
}

}  // namespace

std::expected<Json, kernel::ApiError> source_body(Json body) {
  if (!body.is_object()) return std::unexpected(other_error("a source is an object"));
  body["transport"] = "tunnel";
  body.erase("keys");
  body.erase("base_url");
  return body;
}

std::expected<std::string, kernel::ApiError> source_path(std::string_view id, std::string_view suffix) {
  if (!kernel::valid_uuid(id)) return std::unexpected(other_error("invalid source id"));
  return std::string(kSources) + "/" + std::string(id) + std::string(suffix);
}

Json local_models_body(std::string_view kind, const std::vector<std::string>& models) {
  Json list = Json::array();
  for (const auto& model : models) {
    if (list.size() >= max_local_models) break;
    auto name = text::trim_white_space(model);
    if (!name.empty()) list.push_back(std::string(name));
  }
  Json body = Json::object();
  body["kind"] = std::string(canonical_local_kind(kind));
  body["models"] = std::move(list);
  return body;
}

Task<kernel::Answer> supplier_program(ServiceRequest request) {
  co_return co_await send(request, "GET", "/api/v1/supplier");
}

Task<kernel::Answer> supplier_sources(ServiceRequest request) {
  co_return co_await send(request, "GET", std::string(kSources));
}

Task<kernel::Answer> supplier_source(ServiceRequest request, std::string id) {
  auto path = source_path(id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send(request, "GET", std::move(*path));
}

Task<kernel::Answer> supplier_source_create(ServiceRequest request, Json body) {
  auto source = source_body(std::move(body));
  if (!source) co_return std::unexpected(std::move(source.error()));
  co_return co_await send(request, "POST", std::string(kSources), std::move(*source));
}

Task<kernel::Answer> supplier_source_update(ServiceRequest request, std::string id, Json body) {
  auto source = source_body(std::move(body));
  if (!source) co_return std::unexpected(std::move(source.error()));
  source->erase("transport");
  auto path = source_path(id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send(request, "PATCH", std::move(*path), std::move(*source));
}

Task<kernel::Answer> supplier_source_action(ServiceRequest request, std::string id, std::string action) {
  if (std::find(kSourceActions.begin(), kSourceActions.end(), action) == kSourceActions.end()) {
    co_return std::unexpected(other_error("unknown source action"));
  }
  auto path = source_path(id, "/" + action);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send(request, "POST", std::move(*path));
}

Task<kernel::Answer> supplier_models(ServiceRequest request) {
  co_return co_await send(request, "GET", "/api/v1/supplier/models");
}

Task<kernel::Answer> supplier_join(ServiceRequest request, std::optional<std::string> contact_email) {
  Json body = Json::object();
  body["accept_terms"] = true;
  std::string_view email = contact_email ? text::trim_white_space(*contact_email) : std::string_view();
  body["contact_email"] = email.empty() ? Json(nullptr) : Json(std::string(email));
  co_return co_await send(request, "POST", "/api/v1/supplier/profile", std::move(body));
}

Task<kernel::Answer> supplier_earnings(ServiceRequest request, std::uint32_t days) {
  std::string path = std::string("/api/v1/supplier/earnings?days=") + (days < 8 ? "7" : "30");
  co_return co_await send(request, "GET", std::move(path));
}

Task<kernel::Answer> supplier_local_models(ServiceRequest request, std::string kind, std::vector<std::string> models) {
  Json body = local_models_body(kind, models);
  co_return co_await send(request, "PUT", "/api/v1/supplier/local-models", std::move(body));
}

}  // namespace tolvara::supplier_tunnel
