#include "antigravity/model_list.hpp"

#include <algorithm>
#include <tuple>

#include "antigravity/models.hpp"

namespace tolvara::antigravity {

namespace {

constexpr std::size_t kMaxListed = 100;
constexpr std::uint64_t kMaxTokens = 2147483647;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_true(const json::Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

std::string enum_name(const EffortLevel& level, unsigned slot) {
  unsigned n = level.variant ? 1100 + 3 * slot + static_cast<unsigned>(*level.variant) : 1000 + slot;
  return "MODEL_PLACEHOLDER_M" + std::to_string(n);
}

bool has_id(const std::vector<std::pair<std::string, json::Json>>& pairs, const std::string& id) {
  return std::ranges::any_of(pairs, [&](const auto& p) { return p.first == id; });
}

}  // namespace

std::vector<const EffortLevel*> effort_order() {
  std::vector<const EffortLevel*> out;
  for (const EffortLevel& e : EFFORT_LEVELS)
    if (!e.variant) out.push_back(&e);
  for (const EffortLevel& e : EFFORT_LEVELS)
    if (e.variant) out.push_back(&e);
  return out;
}

json::Json thinking_levels() {
  json::Json out = json::Json::array();
  for (const EffortLevel& e : EFFORT_LEVELS)
    out.push_back({{"thinkingSuffix", e.id}, {"thinkingDisplayName", e.long_label}});
  return out;
}

bool template_eligible(std::string_view id, const json::Json& entry) {
  if (id.starts_with("tab_") || id.starts_with("chat_") || id.starts_with("tolvara-")) return false;
  if (!entry.is_object() || is_true(entry, "isInternal") || is_true(entry, "disabled")) return false;
  auto it = entry.find("model");
  return it != entry.end() && it->is_string();
}

std::set<std::string> used_model_names(const json::Json& models) {
  std::set<std::string> out;
  if (!models.is_object()) return out;
  for (const auto& [id, entry] : models.items()) {
    if (!entry.is_object()) continue;
    if (auto it = entry.find("model"); it != entry.end() && it->is_string()) out.insert(it->get<std::string>());
  }
  return out;
}

bool keep_mime_type(const ListedModel& model, std::string_view key) {
  std::string k = ascii_lower(key);
  if (k.empty()) return true;
  if (k.size() >= 6 && k.starts_with("image/")) return model.images;
  if (k == "application/pdf") return model.pdf;
  return !k.starts_with("video/") && !k.starts_with("audio/");
}

std::expected<Injected, NoTemplate> inject_models(json::Json& answer, const std::vector<ListedModel>& listed,
                                                  const std::optional<std::string>& listed_note) {
  if (!answer.is_object()) return std::unexpected(NoTemplate{});
  auto models_it = answer.find("models");
  if (models_it == answer.end() || !models_it->is_object()) return std::unexpected(NoTemplate{});
  json::Json& models = *models_it;

  std::string default_id;
  if (auto it = answer.find("defaultAgentModelId"); it != answer.end() && it->is_string())
    default_id = it->get<std::string>();

  // Lower wins: Gemini first, then the default model, then the id.
  std::optional<std::tuple<int, bool, std::string>> best_key;
  const json::Json* best = nullptr;
  for (const auto& [id, entry] : models.items()) {
    if (!template_eligible(id, entry)) continue;
    auto provider = entry.find("apiProvider");
    bool gemini = (provider != entry.end() && provider->is_string() && *provider == "API_PROVIDER_GOOGLE_GEMINI") ||
                  std::string_view(id).starts_with("gemini");
    std::tuple<int, bool, std::string> key{gemini ? 0 : 1, id != default_id, id};
    if (!best_key || key < *best_key) {
      best_key = key;
      best = &entry;
    }
  }
  if (!best) return std::unexpected(NoTemplate{});

  Injected injected;
  injected.template_id = std::get<2>(*best_key);
  json::Json template_copy = *best;
  for (const char* key : {"modelExperimentIds", "modelExperiments", "ignoreExperimentNames", "vertexModelId",
                          "tagTitle", "tagDescription", "description", "betaWarningMessage", "beta", "preview",
                          "modelUrl", "recommended", "disabled", "isInternal"})
    template_copy.erase(key);
  std::set<std::string> used = used_model_names(models);
  const json::Json* google_groups = nullptr;
  if (auto it = answer.find("groupedModels"); it != answer.end() && it->is_object()) google_groups = &*it;

  std::vector<std::pair<std::string, json::Json>> groups;
  std::vector<std::pair<std::string, json::Json>> variants;
  const std::vector<const EffortLevel*> efforts = effort_order();

  for (std::size_t i = 0; i < listed.size() && i < kMaxListed; ++i) {
    const ListedModel& m = listed[i];
    const std::string group_id = listed_model_id(m.model);
    std::vector<std::string> variant_ids;
    std::vector<std::string> names;
    for (const EffortLevel* e : efforts) {
      variant_ids.push_back(group_id + "-" + std::string(e->id));
      names.push_back(enum_name(*e, m.slot));
    }
    bool skip = m.slot >= 100 || std::ranges::any_of(names, [&](const auto& n) { return used.contains(n); }) ||
                models.contains(group_id) || (google_groups && google_groups->contains(group_id)) ||
                has_id(groups, group_id) || std::ranges::any_of(variant_ids, [&](const std::string& v) {
                  return models.contains(v) || has_id(variants, v);
                });
    if (skip) {
      injected.skipped.push_back(m.model);
      continue;
    }
    used.insert(names.begin(), names.end());

    json::Json entry = template_copy;
    entry["tagTitle"] = "TOLVARA";
    if (listed_note) entry["tagDescription"] = *listed_note;
    json::Json quota = json::Json::object();
    if (auto it = template_copy.find("quotaInfo"); it != template_copy.end() && it->is_object()) quota = *it;
    quota["remainingFraction"] = 1;
    entry["quotaInfo"] = std::move(quota);
    if (m.context && *m.context != 0) entry["maxTokens"] = std::min(*m.context, kMaxTokens);
    if (m.max_output && *m.max_output != 0) entry["maxOutputTokens"] = std::min(*m.max_output, kMaxTokens);
    entry["supportsImages"] = m.images;
    entry["supportsPdf"] = m.pdf;
    entry["supportsVideo"] = false;
    if (auto it = entry.find("supportedMimeTypes"); it != entry.end() && it->is_object()) {
      json::Json kept = json::Json::object();
      for (const auto& [key, value] : it->items())
        if (keep_mime_type(m, key)) json::append_member(kept, key, value);
      *it = std::move(kept);
    }

    for (std::size_t v = 0; v < efforts.size(); ++v) {
      json::Json variant = entry;
      variant["displayName"] = m.name + " (" + std::string(efforts[v]->short_label) + ")";
      variant["model"] = names[v];
      variants.emplace_back(variant_ids[v], std::move(variant));
    }
    groups.emplace_back(group_id, json::Json{{"displayName", m.name},
                                             {"supportedThinkingLevels", thinking_levels()},
                                             {"defaultThinkingSuffix", "medium"}});
  }

  for (auto& [id, value] : variants) models[id] = std::move(value);
  if (!groups.empty()) {
    json::Json& grouped = answer["groupedModels"];
    if (!grouped.is_object()) grouped = json::Json::object();
    for (auto& [id, value] : groups) grouped[id] = std::move(value);
  }
  if (!variants.empty()) {
    auto sorts = answer.find("agentModelSorts");
    if (sorts != answer.end() && sorts->is_array()) {
      json::Json ids = json::Json::array();
      for (const auto& [id, value] : variants) ids.push_back(id);
      for (json::Json& sort : *sorts) {
        if (!sort.is_object()) continue;
        if (!sort.contains("groups")) sort["groups"] = json::Json::array();
        json::Json& sort_groups = sort["groups"];
        if (!sort_groups.is_array()) continue;
        auto first = std::ranges::find_if(sort_groups, [](const json::Json& g) {
          return g.is_object() && g.contains("modelIds") && g["modelIds"].is_array();
        });
        if (first != sort_groups.end()) {
          for (const auto& id : ids) (*first)["modelIds"].push_back(id);
        } else {
          sort_groups.push_back({{"modelIds", ids}});
        }
      }
    }
  }
  injected.added = groups.size();
  return injected;
}

}  // namespace tolvara::antigravity
