#include "account/keys.hpp"
#include "platform/text.hpp"

#include <algorithm>

#include "account/api.hpp"
#include "account/device_keys.hpp"
#include "account/key_secrets.hpp"
#include "account/origins.hpp"
#include "account/thin_command.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace tolvara::account {
namespace {

constexpr std::string_view kLogTarget = "tolvara_connect_lib::profiles";

// The "data" of a new key: its id, its secret, and whatever else the service says of it.
struct CreatedKey {
  std::string id;
  std::string key;
  json::Json rest;  // the other members, in the order received
};

Decoded<CreatedKey> created_key(const json::Json& data) {
  if (auto object = expect_object(data); !object) return std::unexpected(object.error());
  auto id = string_member(data, "id");
  if (!id) return std::unexpected(id.error());
  auto key = string_member(data, "key");
  if (!key) return std::unexpected(key.error());
  CreatedKey created{std::move(*id), std::move(*key), json::Json::object()};
  for (const auto& [name, value] : data.items()) {
    if (name != "id" && name != "key") json::append_member(created.rest, name, value);
  }
  return created;
}

// Appends the new key unless it is already listed. Runs on the blocking pool.
void record_device_key(const DeviceKey* key) {
  auto path = paths::app_config_path(kDeviceKeysFile);
  if (!path) return;
  auto saved = update_device_keys(*path, [key](std::vector<DeviceKey>& keys) {
    if (std::ranges::any_of(keys, [key](const DeviceKey& k) { return k.id == key->id; })) return false;
    keys.push_back(*key);
    return true;
  });
  if (!saved) log::warn(kLogTarget, "could not remember the new key: {}", kernel::api_error_text(saved.error()));
}

// Drops the revoked keys from the record; the file is written even when none was listed.
void forget_device_keys(const std::vector<std::string>* revoked) {
  auto path = paths::app_config_path(kDeviceKeysFile);
  if (!path) return;
  (void)update_device_keys(*path, [revoked](std::vector<DeviceKey>& keys) {
    std::erase_if(keys, [revoked](const DeviceKey& k) { return std::ranges::find(*revoked, k.id) != revoked->end(); });
    return true;
  });
}

}  // namespace

Task<kernel::Answer> key_create(const kernel::App& app, const kernel::Args& args) {
  std::string name(text::cut_chars(text::trim_white_space(args.text("name")), kKeyNameChars));
  if (name.empty()) co_return std::unexpected(kernel::other_error("the key needs a name"));
  kernel::AppState& state = app.state();

  json::Json body = json::Json::object();
  body["name"] = name;
  auto answer = co_await api_send(state, "POST", "/api/v1/keys", std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto created = read_answer<CreatedKey>(*answer, created_key);
  if (!created) co_return std::unexpected(std::move(created.error()));

  co_await remember_key_secret(state, created->id, created->key);

  auto tool = args.optional_text("tool");
  DeviceKey record{created->id, name, tool && kernel::is_tool_id(*tool) ? tool : std::nullopt, unix_now()};
  const DeviceKey* recorded = &record;
  co_await runtime::on_blocking([recorded] { record_device_key(recorded); });

  json::Json result = std::move(created->rest);
  result["id"] = created->id;
  co_return result;
}

Task<kernel::Answer> keys_revoke(const kernel::App& app, const kernel::Args& args) {
  kernel::AppState& state = app.state();
  std::vector<std::string> ids = args.text_list("ids");
  if (ids.size() > kRevokeAtMost) ids.resize(kRevokeAtMost);

  std::vector<std::string> revoked;
  std::optional<kernel::ApiError> failure;
  for (auto& id : ids) {
    if (!kernel::valid_uuid(id)) continue;
    auto gone = co_await service_call(state, "DELETE", "/api/v1/keys/" + id, std::nullopt, AnswerForm::unused_body);
    bool already_gone = !gone && gone.error().kind == kernel::ApiError::Kind::http && gone.error().status == 404;
    if (gone || already_gone) {
      revoked.push_back(std::move(id));
    } else {
      failure = std::move(gone.error());
    }
  }

  const std::vector<std::string>* listed = &revoked;
  co_await runtime::on_blocking([listed] { forget_device_keys(listed); });

  if (revoked.empty() && failure) co_return std::unexpected(std::move(*failure));
  co_return json::Json(revoked);
}

kernel::Answer device_keys(const kernel::App&, const kernel::Args&) {
  auto path = paths::app_config_path(kDeviceKeysFile);
  if (!path) return json::Json::array();
  return device_keys_json(load_device_keys(*path));
}

}  // namespace tolvara::account
