// Saved tool profiles: a named choice of key and models for one coding tool.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "platform/json.hpp"

namespace tolvara::tools {

struct Profile {
  std::string id;
  std::string tool;
  std::string tool_label;
  std::string name;
  std::string key_id;
  std::map<std::string, std::string> models;  // role -> model id
  std::uint64_t created_at = 0;               // unix seconds

  bool operator==(const Profile&) const = default;
};

// From an object with the fields' names (id, tool, name and key_id required; tool_label
// "", models {} and created_at 0 when absent) or an array of the seven in field order.
// Only the form is read here: the rules a stored profile obeys are the saver's. The error
// is the reader's text.
std::expected<Profile, std::string> read_profile(const json::Json& value);

}  // namespace tolvara::tools
