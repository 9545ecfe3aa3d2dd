// Saved tool profiles: a named choice of key and models for one coding tool, kept in
// profiles.json in the configuration folder with the active profile of each tool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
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

struct Profiles {
  std::vector<Profile> profiles;              // in the order they were first saved
  std::map<std::string, std::string> active;  // tool id -> profile id

  bool operator==(const Profiles&) const = default;
};

inline constexpr std::string_view kProfilesFile = "profiles.json";
inline constexpr std::size_t kMaxProfiles = 40;

// From an object with the fields' names (id, tool, name and key_id required; tool_label
// "", models {} and created_at 0 when absent) or an array of the seven in field order.
// Only the form is read here: the rules a stored profile obeys are the saver's. The error
// is the reader's text.
std::expected<Profile, std::string> read_profile(const json::Json& value);

// {"profiles": [...], "active": {...}} with each profile's keys in field order.
json::Json profiles_json(const Profiles& profiles);
// The file's text: nothing when it is not a valid profiles file (the whole file counts).
std::optional<Profiles> parse_profiles_text(std::string_view text);
// The file at the path; empty when it is missing or does not read.
Profiles parse_profiles(const std::filesystem::path& path);
// profiles.json of the configuration folder; empty on any failure.
Profiles load_profiles();
// Writes the whole file (pretty, two-space indent, no final line break), creating its folder.
kernel::ApiResult<void> save_profiles(const std::filesystem::path& path, const Profiles& profiles);

// The page's profile commands. Each change is one read-modify-write under the store's lock,
// and a successful change rebuilds the tray menu. They answer the whole store.
kernel::ApiResult<json::Json> profiles_list();
kernel::ApiResult<json::Json> profile_save(const kernel::App& app, Profile profile);
kernel::ApiResult<json::Json> profile_delete(const kernel::App& app, const std::string& id);
kernel::ApiResult<json::Json> profile_mark(const kernel::App& app, const std::string& tool,
                                           const std::optional<std::string>& id);

}  // namespace tolvara::tools
