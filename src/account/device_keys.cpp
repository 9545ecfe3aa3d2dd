#include "account/device_keys.hpp"

#include <mutex>
#include <system_error>

#include "platform/files.hpp"

namespace tolvara::account {
namespace {

// key_create logs under the profiles' target: the record serves the profile commands.
constexpr std::string_view kDeviceKeysLog = "tolvara_connect_lib::profiles";

std::mutex& device_keys_mutex() {
  static std::mutex m;
  return m;
}

std::optional<DeviceKey> parse_record(const json::Json& v) {
  auto id = json::text_member(v, "id");
  auto name = json::text_member(v, "name");
  if (!id || !name) return std::nullopt;
  DeviceKey key{std::move(*id), std::move(*name), std::nullopt, 0};
  if (const json::Json* tool = json::find_member(v, "tool"); tool && !tool->is_null()) {
    if (!tool->is_string()) return std::nullopt;
    key.tool = tool->get<std::string>();
  }
  if (const json::Json* created = json::find_member(v, "created_at")) {
    auto seconds = json::as_u64(*created);
    if (!seconds) return std::nullopt;
    key.created_at = *seconds;
  }
  return key;
}

}  // namespace

std::optional<std::vector<DeviceKey>> parse_device_keys(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<DeviceKey> keys;
  for (const auto& v : *parsed) {
    auto key = parse_record(v);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::vector<DeviceKey> load_device_keys(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) return {};
  return parse_device_keys(*text).value_or(std::vector<DeviceKey>{});
}

json::Json device_keys_json(const std::vector<DeviceKey>& keys) {
  json::Json list = json::Json::array();
  for (const auto& key : keys) {
    json::Json record = json::Json::object();
    record["id"] = key.id;
    record["name"] = key.name;
    record["tool"] = json::or_null(key.tool);
    record["created_at"] = key.created_at;
    list.push_back(std::move(record));
  }
  return list;
}

kernel::ApiResult<void> save_device_keys(const std::filesystem::path& path, const std::vector<DeviceKey>& keys) {
  auto written = files::write_atomic(path, json::pretty(device_keys_json(keys)));
  if (!written) return std::unexpected(kernel::other_error(written.error().message));
  return {};
}

kernel::ApiResult<void> update_device_keys(const std::filesystem::path& path,
                                           const std::function<bool(std::vector<DeviceKey>&)>& change) {
  std::lock_guard lock(device_keys_mutex());
  auto text = files::read_file(path);
  auto read = text ? parse_device_keys(*text) : std::nullopt;
  std::error_code ec;
  bool unreadable = !read && std::filesystem::exists(path, ec);
  std::vector<DeviceKey> keys = read.value_or(std::vector<DeviceKey>{});
  if (!change(keys)) return {};
  if (unreadable) files::set_aside_unreadable(path, kDeviceKeysLog);
  return save_device_keys(path, keys);
}

}  // namespace tolvara::account
