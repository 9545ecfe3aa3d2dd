#include "tools/profiles.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>

#include "kernel/args.hpp"
#include "platform/clock.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace tolvara::tools {
namespace {

constexpr std::string_view kLogTarget = "tolvara_connect_lib::profiles";
constexpr std::size_t kMaxNameChars = 40;
constexpr std::size_t kMaxModels = 8;
constexpr std::size_t kMaxModelIdBytes = 200;

// One lock for every read-modify-write of profiles.json in the process.
std::mutex& profiles_mutex() {
  static std::mutex m;
  return m;
}

json::Json profile_json(const Profile& p) {
  json::Json out = json::Json::object();
  out["id"] = p.id;
  out["tool"] = p.tool;
  out["tool_label"] = p.tool_label;
  out["name"] = p.name;
  out["key_id"] = p.key_id;
  json::Json models = json::Json::object();
  for (const auto& [role, model] : p.models) models[role] = model;
  out["models"] = std::move(models);
  out["created_at"] = p.created_at;
  return out;
}

std::optional<std::map<std::string, std::string>> read_active(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> active;
  for (const auto& [tool, id] : value.items()) {
    if (!id.is_string()) return std::nullopt;
    active[tool] = id.get<std::string>();
  }
  return active;
}

std::optional<std::vector<Profile>> read_list(const json::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Profile> list;
  for (const auto& item : value) {
    auto profile = read_profile(item);
    if (!profile) return std::nullopt;
    list.push_back(std::move(*profile));
  }
  return list;
}

bool is_model_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxModelIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._-/:@+").find(c) != std::string_view::npos;
  });
}

bool valid_models(const std::map<std::string, std::string>& models) {
  if (models.empty() || models.size() > kMaxModels) return false;
  return std::all_of(models.begin(), models.end(),
                     [](const auto& m) { return kernel::is_tool_id(m.first) && is_model_id(m.second); });
}

kernel::ApiResult<std::filesystem::path> profiles_path() {
  auto path = paths::app_config_path(kProfilesFile);
  if (!path) return std::unexpected(kernel::other_error(path.error()));
  return *path;
}

// Reads the store, lets `change` alter it (an error leaves the file alone), writes it back
// and rebuilds the tray menu. A file that does not read is kept aside before it is replaced.
// When nothing changed, nothing is written.
kernel::ApiResult<json::Json> change_profiles(const kernel::App& app,
                                              const std::function<kernel::ApiResult<void>(Profiles&)>& change) {
  auto path = profiles_path();
  if (!path) return std::unexpected(path.error());
  Profiles profiles;
  {
    std::lock_guard lock(profiles_mutex());
    auto text = files::read_file(*path);
    auto read = text ? parse_profiles_text(*text) : std::nullopt;
    std::error_code ec;
    bool unreadable = !read && std::filesystem::exists(*path, ec);
    profiles = read.value_or(Profiles{});
    const Profiles before = profiles;
    if (auto changed = change(profiles); !changed) return std::unexpected(changed.error());
    if (profiles == before) return profiles_json(profiles);
    if (unreadable) files::set_aside_unreadable(*path, kLogTarget);
    if (auto saved = save_profiles(*path, profiles); !saved) return std::unexpected(saved.error());
  }
  app.shell().refresh_tray();
  return profiles_json(profiles);
}

}  // namespace

std::expected<Profile, std::string> read_profile(const json::Json& value) {
  json::RecordReader r(value, "Profile", {"id", "tool", "tool_label", "name", "key_id", "models", "created_at"});
  Profile profile;
  profile.id = r.text("id");
  profile.tool = r.text("tool");
  profile.tool_label = r.text_or("tool_label", "");
  profile.name = r.text("name");
  profile.key_id = r.text("key_id");
  profile.models = r.text_map_or_empty("models");
  profile.created_at = r.u64_or("created_at", 0);
  if (auto error = r.error()) return std::unexpected(std::move(*error));
  return profile;
}

json::Json profiles_json(const Profiles& profiles) {
  json::Json out = json::Json::object();
  json::Json list = json::Json::array();
  for (const auto& p : profiles.profiles) list.push_back(profile_json(p));
  out["profiles"] = std::move(list);
  json::Json active = json::Json::object();
  for (const auto& [tool, id] : profiles.active) active[tool] = id;
  out["active"] = std::move(active);
  return out;
}

std::optional<Profiles> parse_profiles_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  Profiles out;
  if (parsed->is_array()) {
    if (parsed->size() != 2) return std::nullopt;
    auto list = read_list((*parsed)[0]);
    auto active = read_active((*parsed)[1]);
    if (!list || !active) return std::nullopt;
    return Profiles{std::move(*list), std::move(*active)};
  }
  if (!parsed->is_object()) return std::nullopt;
  if (const json::Json* list = json::find_member(*parsed, "profiles")) {
    auto read = read_list(*list);
    if (!read) return std::nullopt;
    out.profiles = std::move(*read);
  }
  if (const json::Json* active = json::find_member(*parsed, "active")) {
    auto read = read_active(*active);
    if (!read) return std::nullopt;
    out.active = std::move(*read);
  }
  return out;
}

Profiles parse_profiles(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) return {};
  return parse_profiles_text(*text).value_or(Profiles{});
}

Profiles load_profiles() {
  auto path = paths::app_config_path(kProfilesFile);
  if (!path) return {};
  return parse_profiles(*path);
}

kernel::ApiResult<void> save_profiles(const std::filesystem::path& path, const Profiles& profiles) {
  auto written = files::write_atomic(path, json::pretty(profiles_json(profiles)));
  if (!written) return std::unexpected(kernel::other_error(written.error().message));
  return {};
}

kernel::ApiResult<json::Json> profiles_list() { return profiles_json(load_profiles()); }

kernel::ApiResult<json::Json> profile_save(const kernel::App& app, Profile profile) {
  profile.name =
      std::string(text::cut_chars(text::trim_white_space(text::remove_controls(profile.name)), kMaxNameChars));
  profile.tool_label = std::string(text::cut_chars(text::remove_controls(profile.tool_label), kMaxNameChars));
  if (profile.name.empty()) return std::unexpected(kernel::other_error("the profile needs a name"));
  if (!kernel::is_tool_id(profile.tool)) return std::unexpected(kernel::other_error("unknown tool"));
  if (!kernel::valid_uuid(profile.key_id)) return std::unexpected(kernel::other_error("invalid key id"));
  if (!valid_models(profile.models)) return std::unexpected(kernel::other_error("the profile's models are not valid"));

  return change_profiles(app, [&profile](Profiles& store) -> kernel::ApiResult<void> {
    auto same = std::find_if(store.profiles.begin(), store.profiles.end(),
                             [&](const Profile& p) { return p.id == profile.id; });
    if (same != store.profiles.end()) {
      profile.created_at = same->created_at;
      *same = std::move(profile);
      return {};
    }
    if (store.profiles.size() >= kMaxProfiles) return std::unexpected(kernel::other_error("too many profiles"));
    profile.id = encoding::hex_lower(random::bytes(6));
    profile.created_at = unix_now();
    store.profiles.push_back(std::move(profile));
    return {};
  });
}

kernel::ApiResult<json::Json> profile_delete(const kernel::App& app, const std::string& id) {
  return change_profiles(app, [&id](Profiles& store) -> kernel::ApiResult<void> {
    std::erase_if(store.profiles, [&](const Profile& p) { return p.id == id; });
    std::erase_if(store.active, [&](const auto& entry) { return entry.second == id; });
    return {};
  });
}

kernel::ApiResult<json::Json> profile_mark(const kernel::App& app, const std::string& tool,
                                           const std::optional<std::string>& id) {
  if (!kernel::is_tool_id(tool)) return std::unexpected(kernel::other_error("unknown tool"));
  return change_profiles(app, [&](Profiles& store) -> kernel::ApiResult<void> {
    if (!id) {
      store.active.erase(tool);
      return {};
    }
    bool found = std::any_of(store.profiles.begin(), store.profiles.end(),
                             [&](const Profile& p) { return p.id == *id && p.tool == tool; });
    if (!found) return std::unexpected(kernel::other_error("no such profile"));
    store.active[tool] = *id;
    return {};
  });
}

}  // namespace tolvara::tools
