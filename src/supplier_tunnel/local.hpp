// The seller's local model server: checking its address, finding the known local gateways
// on their usual ports, and asking a server for its model list before selling starts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/url.hpp"
#include "supplier_tunnel/local_http.hpp"
#include "supplier_tunnel/store.hpp"

namespace tolvara::supplier_tunnel {

// A local address reduced to "scheme://host[:port]/": http or https, a host, no user name
// or password. Errors: "not a URL", "the local address must start with http:// or
// https://", "the local address must not carry a user name or password", "the local
// address has no host".
std::expected<url::Url, std::string> check_local_url(std::string_view text);

struct LocalTarget {
  url::Url url;
  std::optional<std::string> key;  // only a key with a character that is not white space
};
std::expected<LocalTarget, std::string> local_target(std::string_view address, const std::optional<std::string>& key);

// The model ids of a model list answer: "data"[*].id, else "models"[*].name; sorted by
// bytes, without repeats. Anything but an object gives none.
std::vector<std::string> parse_model_list(const json::Json& value);

struct DetectTarget {
  std::string_view kind;
  std::uint16_t port = 0;
};
inline constexpr std::array<DetectTarget, 6> detect_targets = {{{"9router", 20128},
                                                                {"cliproxyapi", 8317},
                                                                {"litellm", 4000},
                                                                {"ollama", 11434},
                                                                {"lmstudio", 1234},
                                                                {"newapi", 3000}}};

struct DetectedTool {
  std::string kind;
  std::string url;  // "http://127.0.0.1:{port}"
  std::uint16_t status = 0;
  std::size_t models = 0;
  bool operator==(const DetectedTool&) const = default;
};

struct LocalCheck {
  bool ok = false;
  std::uint16_t status = 0;
  std::vector<std::string> models;
  std::optional<std::string> error;
  bool operator==(const LocalCheck&) const = default;
};

json::Json detected_tool_json(const DetectedTool& tool);
json::Json local_check_json(const LocalCheck& check);

struct ProbeLimits {
  std::chrono::milliseconds head{900};  // until the answer's head
  std::chrono::milliseconds body{900};  // then for its body
  std::size_t max_body = 4u << 20;      // a longer model list counts as unreadable
};

// Probes every target at once with one client, on 127.0.0.1; the servers found, in table order.
Task<std::vector<DetectedTool>> detect_local_tools(std::span<const DetectTarget> targets = detect_targets,
                                                   ProbeLimits limits = {});

struct CheckLimits {
  std::chrono::milliseconds whole{10000};
  std::size_t max_body = 16u << 20;
};

// What the seller has stored, read when the check's key argument is blank.
struct StoredLocal {
  std::string local_url;
  std::optional<std::string> local_key;
};

// Asks the address for its model list. A blank key uses the stored key, and only when the
// address is the stored local address: the stored key never goes to another server.
Task<LocalCheck> check_local_server(std::string local_url, std::optional<std::string> local_key, StoredLocal stored,
                                    CheckLimits limits = {}, LocalHttpOptions client = {});

// The page commands: a JSON array of detected tools, and the check's record (the stored
// address and key read from the store on the blocking pool; the key from `place`).
Task<json::Json> sell_detect();
Task<json::Json> sell_check(SecretsPlace place, std::string local_url, std::optional<std::string> local_key);

}  // namespace tolvara::supplier_tunnel
