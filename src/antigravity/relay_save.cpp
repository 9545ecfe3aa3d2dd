#include "antigravity/relay_save.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "antigravity/shown_text.hpp"
#include "platform/text.hpp"

namespace tolvara::antigravity {

namespace {

using json::Json;
using kernel::other_error;

constexpr std::size_t kMaxSavedModels = 100;
constexpr std::uint16_t kSlotCount = 100;  // slots 0 to 99
constexpr std::size_t kMaxKeyNameChars = 100;
constexpr std::size_t kMaxListedNameChars = 120;

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

std::unexpected<kernel::ApiError> refused(std::string text) { return std::unexpected(other_error(text)); }

// A member that may be absent or null, else of one kind; the detail when it is another.
template <class T, class Read>
std::expected<std::optional<T>, std::string> optional_member(const Json& object, std::string_view key,
                                                             std::string_view expected, Read read) {
  const Json* v = json::find_member(object, key);
  if (!v || v->is_null()) return std::optional<T>();
  auto value = read(*v);
  if (!value) return std::unexpected(json::type_error(*v, expected));
  return std::optional<T>(std::move(*value));
}

std::optional<std::string> as_text(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}
std::optional<bool> as_flag(const Json& v) { return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt; }
std::optional<std::int64_t> as_whole(const Json& v) { return v.is_number_integer() ? json::as_i64(v) : std::nullopt; }

std::expected<ListedPick, std::string> read_pick(const Json& element) {
  if (!element.is_object()) return std::unexpected(json::type_error(element, "a map"));
  ListedPick pick;
  auto name = optional_member<std::string>(element, "name", "a string", as_text);
  if (!name) return std::unexpected(name.error());
  pick.name = *name;
  const Json* model = json::find_member(element, "model");
  if (!model) return std::unexpected(std::string("missing field `model`"));
  if (!model->is_string()) return std::unexpected(json::type_error(*model, "a string"));
  pick.model = model->get<std::string>();
  for (auto [key, target] : {std::pair{"context", &pick.context}, std::pair{"max_output", &pick.max_output}}) {
    const Json* v = json::find_member(element, key);
    if (v && v->is_number_integer() && !json::as_i64(*v)) {
      return std::unexpected(std::string("invalid value: integer out of range, expected i64"));
    }
    auto value = optional_member<std::int64_t>(element, key, "i64", as_whole);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }
  for (auto [key, target] : {std::pair{"images", &pick.images}, std::pair{"pdf", &pick.pdf}}) {
    auto value = optional_member<bool>(element, key, "a boolean", as_flag);
    if (!value) return std::unexpected(value.error());
    *target = value->value_or(false);
  }
  return pick;
}

// The listed models of this save, slots handed out: a model keeps the slot it had while
// no earlier entry took it, the others take the lowest free ones.
std::expected<std::vector<ListedModel>, kernel::ApiError> listed_models(const std::vector<ListedPick>& picks,
                                                                        const std::vector<ListedModel>& stored) {
  std::vector<ListedModel> list;
  for (const auto& pick : picks) {
    std::string model = trimmed(pick.model);
    if (!valid_model_id(model)) return refused("not a model id: " + shown_text(model));
    if (std::any_of(list.begin(), list.end(), [&](const ListedModel& m) { return m.model == model; })) continue;
    if (list.size() >= kMaxSavedModels) return refused(fmt::format("at most {} models can join Antigravity's list", kMaxSavedModels));
    ListedModel entry;
    entry.name = pick.name ? std::string(text::cut_chars(text::trim_white_space(*pick.name), kMaxListedNameChars)) : "";
    if (entry.name.empty()) entry.name = model;
    entry.model = std::move(model);
    if (pick.context && *pick.context > 0) entry.context = static_cast<std::uint64_t>(*pick.context);
    if (pick.max_output && *pick.max_output > 0) entry.max_output = static_cast<std::uint64_t>(*pick.max_output);
    entry.images = pick.images;
    entry.pdf = pick.pdf;
    list.push_back(std::move(entry));
  }

  std::array<bool, kSlotCount> taken{};
  std::vector<bool> placed(list.size(), false);
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto old = std::find_if(stored.begin(), stored.end(), [&](const ListedModel& m) { return m.model == list[i].model; });
    if (old == stored.end() || old->slot >= kSlotCount || taken[old->slot]) continue;
    list[i].slot = old->slot;
    taken[old->slot] = true;
    placed[i] = true;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (placed[i]) continue;
    auto free = std::find(taken.begin(), taken.end(), false);
    if (free == taken.end()) return refused("no free model slot");
    list[i].slot = static_cast<std::uint16_t>(free - taken.begin());
    *free = true;
  }
  return list;
}

}  // namespace

bool valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::expected<std::vector<ListedPick>, std::string> read_listed_picks(const Json& value) {
  if (!value.is_array()) return std::unexpected(json::type_error(value, "a sequence"));
  std::vector<ListedPick> picks;
  for (const auto& element : value) {
    auto pick = read_pick(element);
    if (!pick) return std::unexpected(pick.error());
    picks.push_back(std::move(*pick));
  }
  return picks;
}

std::optional<std::string> listed_picks_problem(const Json& value) {
  auto picks = read_listed_picks(value);
  if (picks) return std::nullopt;
  return std::move(picks.error());
}

std::string listed_note(const std::optional<std::string>& key_name, bool vietnamese) {
  if (!key_name) {
    return vietnamese ? "Do TOLVARA trả lời qua TOLVARA Connect." : "Answered by TOLVARA through TOLVARA Connect.";
  }
  std::string before = vietnamese ? "Do TOLVARA trả lời qua TOLVARA Connect, tính vào khóa "
                                  : "Answered by TOLVARA through TOLVARA Connect, billed to the key ";
  return before + "\"" + *key_name + "\".";
}

Task<kernel::Answer> antigravity_save(RelayPlaces places, SaveRequest request, SaveServices services) {
  std::optional<std::string> fallback;
  if (request.quota_fallback) {
    std::string value = trimmed(*request.quota_fallback);
    if (!value.empty()) {
      if (!valid_model_id(value)) co_return refused("not a model id: " + shown_text(value));
      fallback = std::move(value);
    }
  }

  std::map<std::string, std::string> mapping;
  for (const auto& [raw_key, raw_value] : request.models) {
    std::string key = trimmed(raw_key);
    std::string value = trimmed(raw_value);
    if (value.empty()) continue;
    if (!valid_model_id(key) || !valid_model_id(value) || key.starts_with("tab_")) {
      // The pair is shown as a whole, cut as one text.
      co_return refused("not a model id: " + shown_text(key + " \u2192 " + value));
    }
    mapping[key] = std::move(value);
  }

  RelayConfig config = load_relay_config(places.folder).value_or(RelayConfig{});
  const std::vector<ListedModel> stored = config.listed;

  if (!request.key_id || trimmed(*request.key_id).empty()) {
    config.key_id.reset();
    config.key_name.reset();
    config.key_secret.reset();
  } else {
    const std::string& id = *request.key_id;
    if (config.key_id != id || !config.key_secret) {
      auto secret = co_await services.key_secret_of(id);
      if (!secret) co_return std::unexpected(std::move(secret.error()));
      config.key_secret = std::move(*secret);
    }
    config.key_id = id;
    config.key_name.reset();
    if (request.key_name) {
      std::string name(text::cut_chars(text::trim_white_space(*request.key_name), kMaxKeyNameChars));
      if (!name.empty()) config.key_name = std::move(name);
    }
  }

  config.api_url = services.api_url;
  config.models = std::move(mapping);
  if (request.listed) {
    auto listed = listed_models(*request.listed, stored);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    config.listed = std::move(*listed);
  }
  if (request.list_tolvara) config.list_tolvara = *request.list_tolvara;
  config.listed_note = listed_note(config.key_name, services.vietnamese);
  config.quota_fallback = std::move(fallback);

  if (auto saved = save_relay_config(config, places.folder); !saved) {
    co_return std::unexpected(other_error(saved.error().message));
  }
  co_return status_json(co_await build_relay_status(places));
}

}  // namespace tolvara::antigravity
