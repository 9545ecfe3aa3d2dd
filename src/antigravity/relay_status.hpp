// The relay's status as the page's Antigravity panel shows it, gathered afresh on every
// call from the relay folder, the hosts file and a probe of the running relay; and the
// pause switch in relay.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "antigravity/hosts.hpp"
#include "antigravity/relay_files.hpp"
#include "kernel/command.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::antigravity {

namespace fs = std::filesystem;

// Where the relay's commands look: this user's relay folder, the system hosts file and
// port 443 of the loopback address (tests give their own).
struct RelayPlaces {
  fs::path folder;
  fs::path hosts_file = hosts_file_path();
  std::uint16_t port = 443;
  // The pause after each probe while waiting for the relay.
  std::chrono::milliseconds probe_pause = std::chrono::milliseconds(500);

  static RelayPlaces of_this_user();
};

// One model of Antigravity's that the page can map.
struct AntigravityModel {
  std::string id;
  std::optional<std::string> name;
  bool seen = false;  // Antigravity's own list (models.json) holds it

  bool operator==(const AntigravityModel&) const = default;
};

struct AntigravityStatus {
  HostsStatus installed;               // trusted and the login item are false, the variable "missing"
  std::optional<json::Json> relay;     // the relay's own answer on its status path
  std::optional<RelayState> state;     // relay-state.json
  bool current = false;                // the answering relay runs this version
  std::optional<std::string> key_id;
  std::optional<std::string> key_name;
  bool has_key = false;
  bool paused = false;
  std::map<std::string, std::string> models;
  std::vector<AntigravityModel> antigravity_models;
  bool list_tolvara = false;
  std::vector<ListedModel> listed;
  std::optional<std::string> quota_fallback;
  fs::path log_path;
};

// The page's record, keys in their order.
json::Json status_json(const AntigravityStatus& status);

// Families (Gemini, Claude, GPT, others), named before unnamed, newer versions first,
// then base name, variant (thinking, high, medium, low, others) and id; stable.
void sort_antigravity_models(std::vector<AntigravityModel>& models);

// The relay's answer on its status path: trusting only ca.pem of the folder, the daily
// host pinned to 127.0.0.1 and the port, no proxy, 3 seconds in all. Nothing when no
// relay of ours answers.
Task<std::optional<json::Json>> probe_relay(const RelayPlaces& places);

// Never fails.
Task<AntigravityStatus> build_relay_status(const RelayPlaces& places);

// The commands antigravity_status and antigravity_pause.
Task<kernel::Answer> antigravity_status(RelayPlaces places);
Task<kernel::Answer> antigravity_pause(RelayPlaces places, bool paused);

}  // namespace tolvara::antigravity
