// Saving the relay settings that the page's Antigravity panel chose into relay.json: the
// key that answers Antigravity's turns, the model mapping, the service models added to
// Antigravity's list with their stable slots, and the quota fallback. Every check comes
// before the write, so a refused save leaves relay.json as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "antigravity/relay_status.hpp"
#include "kernel/api_error.hpp"
#include "kernel/command.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace tolvara::antigravity {

// 1 to 200 bytes of ASCII letters, digits, "-", ".", "/", ":" and "_".
bool valid_model_id(std::string_view id);

// One service model the page picked for Antigravity's list.
struct ListedPick {
  std::optional<std::string> name{};
  std::string model{};
  std::optional<std::int64_t> context{};
  std::optional<std::int64_t> max_output{};
  bool images = false;
  bool pdf = false;
};

// The page's picks (an array of objects; null members count as absent, other members are
// ignored), or the argument error's detail.
std::expected<std::vector<ListedPick>, std::string> read_listed_picks(const json::Json& value);
// The same check as the command table asks for it: the detail, or nothing.
std::optional<std::string> listed_picks_problem(const json::Json& value);

// Every member has an initializer, so that a request names only what it sets.
struct SaveRequest {
  std::optional<std::string> key_id{};
  std::optional<std::string> key_name{};
  std::map<std::string, std::string> models{};
  std::optional<bool> list_tolvara{};
  std::optional<std::vector<ListedPick>> listed{};
  std::optional<std::string> quota_fallback{};
};

// What the save needs of the rest of the program.
struct SaveServices {
  std::string api_url;      // the service's API origin
  bool vietnamese = true;   // the note's language
  // The secret of the key with that id, as the account keeps or reveals it.
  std::function<Task<kernel::ApiResult<std::string>>(std::string key_id)> key_secret_of;
};

// The note Antigravity shows beside each listed model.
std::string listed_note(const std::optional<std::string>& key_name, bool vietnamese);

// The command antigravity_save.
Task<kernel::Answer> antigravity_save(RelayPlaces places, SaveRequest request, SaveServices services);

}  // namespace tolvara::antigravity
