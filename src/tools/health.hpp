// The health check of one coding tool: whether each link from the tool to the service
// works (installed, configured for the service, its key known and usable, its models
// offered to the key, one real request through them). It only reads; no configuration is
// ever changed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api_error.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "tools/tool_status.hpp"

namespace tolvara::kernel {
struct AppState;
}

namespace tolvara::tools {

struct HealthCheck {
  std::string id;      // installed, config, key, models or request
  std::string status;  // ok, fail or skip
  std::optional<std::string> detail;
  std::optional<std::string> reason;  // only with "fail"
};

struct HealthReport {
  std::string tool;
  std::vector<HealthCheck> checks;  // always five, in the order above
  std::optional<std::string> key_id;
  std::vector<std::string> models_missing;
};

json::Json to_json(const HealthCheck& check);
json::Json to_json(const HealthReport& report);

// The test request for a tool and a model: the path under the API origin and the body.
struct ProbeRequest {
  std::string path;
  json::Json body;
};
ProbeRequest probe_request(std::string_view tool_id, std::string_view model);

// What the quick probe's two statuses say: "key_refused", "gateway", "path_missing", or
// nothing when the path and the key work.
std::optional<std::string> classify_probe_status(int first, int second);

// The text of a failed answer: its "/error/message", else its "message", else "HTTP {}";
// at most 300 characters.
std::string error_message_of(int status, const json::Json& body);

// The tool's key in the service's key list.
struct ToolKey {
  std::string id;
  std::string name;
  std::string status;
  std::optional<std::string> spend_period;  // "day", "week", "month" or "total" when reached
};
// The first key of the list whose "key_prefix" is the tool's; nothing without a prefix,
// a list or a match.
std::optional<ToolKey> find_tool_key(const json::Json& keys, const std::optional<std::string>& key_prefix);

// The model a test request uses: the first "model" pair's, else the first "sonnet" pair's,
// else the first pair's.
std::optional<std::string> probe_model(const std::vector<ModelPair>& models);

// The page's "tool_health". The tool's own "--version" run is given `version_limit`.
Task<kernel::ApiResult<json::Json>> tool_health(kernel::AppState& state, std::string tool_id, bool quick,
                                                std::chrono::milliseconds version_limit = std::chrono::seconds(10));

}  // namespace tolvara::tools
