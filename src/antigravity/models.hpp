// Antigravity's model list as the relay has seen it (models.json), the built-in list that
// stands in until then, and the id under which a service model is listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace tolvara::antigravity {

namespace fs = std::filesystem;

struct SeenModel {
  std::string id;
  std::optional<std::string> name;

  bool operator==(const SeenModel&) const = default;
};

// Retired model id -> the id that replaces it; kept in ascending byte order.
using RenamedModels = std::map<std::string, std::string>;

// models.json.
struct SeenModels {
  std::uint64_t at = 0;
  std::vector<SeenModel> models;
  RenamedModels renamed;

  bool operator==(const SeenModels&) const = default;
};

struct ModelRow {
  std::string_view id;
  std::string_view name;
};

// The 22 built-in Antigravity models, in their order.
std::span<const ModelRow> default_models();

// "tolvara-" and the service model id, each character other than ASCII letters, digits,
// ".", "_" and "-" replaced by one "-".
std::string listed_model_id(std::string_view service_model_id);

// The models of Google's model-list answer that Antigravity may be offered: public ones,
// with plain ids, not retired, not ours; sorted by id, unique, at most 200.
std::vector<SeenModel> seen_models_from_answer(const json::Json& answer);
// The retired ids of the same answer and the ids that replace them, at most 200.
RenamedModels renamed_from_answer(const json::Json& answer);

std::string seen_models_text(const SeenModels& seen);
std::optional<SeenModels> seen_models_from_text(std::string_view text);
std::optional<SeenModels> load_seen_models(const fs::path& folder);
// Writes models.json when the list or the renamed map differ from the file's (its time is
// then now); the folder is not created and failures are ignored.
void save_seen_models(const fs::path& folder, const std::vector<SeenModel>& models, const RenamedModels& renamed);

}  // namespace tolvara::antigravity
