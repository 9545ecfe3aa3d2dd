// The seller's account at the service: the supplier programme, the sources a tunnel
// serves, the models the local tool has, and the earnings. Each command makes one request
// through the service's API and hands its data back unchanged; ids are checked before they
// enter a path, and sources made here are always tunnel sources.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/command.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "supplier_tunnel/selling.hpp"

namespace tolvara::supplier_tunnel {

// A source as the service is sent it: an object ("a source is an object" otherwise), with
// "transport" set to "tunnel" and without "keys" or "base_url".
std::expected<json::Json, kernel::ApiError> source_body(json::Json body);
// "/api/v1/supplier/sources/{id}" and the suffix, for a UUID id ("invalid source id"
// otherwise).
std::expected<std::string, kernel::ApiError> source_path(std::string_view id, std::string_view suffix = {});
// {"kind": the canonical kind, "models": the names trimmed, blanks dropped, at most 2000}.
json::Json local_models_body(std::string_view kind, const std::vector<std::string>& models);
inline constexpr std::size_t max_local_models = 2000;

Task<kernel::Answer> supplier_program(ServiceRequest request);
Task<kernel::Answer> supplier_sources(ServiceRequest request);
Task<kernel::Answer> supplier_source(ServiceRequest request, std::string id);
Task<kernel::Answer> supplier_source_create(ServiceRequest request, json::Json body);
Task<kernel::Answer> supplier_source_update(ServiceRequest request, std::string id, json::Json body);
// action: "test", "pause", "resume" or "submit" ("unknown source action" otherwise).
Task<kernel::Answer> supplier_source_action(ServiceRequest request, std::string id, std::string action);
Task<kernel::Answer> supplier_models(ServiceRequest request);
Task<kernel::Answer> supplier_join(ServiceRequest request, std::optional<std::string> contact_email);
// The period asked for is 7 days below 8, else 30.
Task<kernel::Answer> supplier_earnings(ServiceRequest request, std::uint32_t days);
Task<kernel::Answer> supplier_local_models(ServiceRequest request, std::string kind, std::vector<std::string> models);

}  // namespace tolvara::supplier_tunnel
