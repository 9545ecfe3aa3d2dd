#include "tools/tool_status.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <exception>

#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/url.hpp"
#include "tools/codex_config.hpp"
#include "tools/config_text.hpp"
#include "tools/environment.hpp"

namespace tolvara::tools {
namespace {

// Kilo reads the first of these that exists.
constexpr std::array<std::string_view, 5> kKiloFiles = {"kilo.jsonc", "kilo.json", "opencode.jsonc", "opencode.json",
                                                        "config.json"};

// Claude Code's model variables, in the order the models are listed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kClaudeModelVars = {{
    {"fable", "ANTHROPIC_DEFAULT_FABLE_MODEL"},
    {"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL"},
    {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
    {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
    {"subagent", "CLAUDE_CODE_SUBAGENT_MODEL"},
}};

const json::Json* value_at(const json::Json& value, std::initializer_list<std::string_view> keys) {
  const json::Json* at = &value;
  for (auto key : keys) {
    at = json::find_member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

void set_model(ConfigReading& reading, std::optional<std::string> model) {
  if (model) reading.models.emplace_back("model", std::move(*model));
}

fs::path config_home(const Environment& env) {
  if (auto dir = env_path_var(env, "XDG_CONFIG_HOME")) return *dir;
  return home_folder() / ".config";
}

bool is_regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// --- the readers, one per tool; each gets the parsed document --------------------------

ConfigReading read_claude_code(const json::Json& root) {
  ConfigReading reading;
  reading.base_url = json_str_at(root, {"env", "ANTHROPIC_BASE_URL"});
  reading.key = json_str_at(root, {"env", "ANTHROPIC_AUTH_TOKEN"});
  if (!reading.key) reading.key = json_str_at(root, {"env", "ANTHROPIC_API_KEY"});
  for (auto [role, name] : kClaudeModelVars) {
    if (auto pair = settings_env_value(root, role, name)) reading.models.push_back(std::move(*pair));
  }
  if (reading.models.empty()) set_model(reading, json_str_at(root, {"env", "ANTHROPIC_MODEL"}));
  return reading;
}

// A provider entry found under the collection by name, else the service's own entry.
const json::Json* provider_entry(const json::Json& root, std::string_view collection,
                                 const std::optional<std::string>& name) {
  if (name) {
    if (const json::Json* entry = value_at(root, {collection, *name})) return entry;
  }
  return value_at(root, {collection, "tolvara"});
}

// OpenCode and Kilo: "model" is "<provider>/<model id>".
ConfigReading read_opencode(const json::Json& root) {
  std::string model = json_str_at(root, {"model"}).value_or("");
  auto slash = model.find('/');
  std::optional<std::string> provider;
  if (slash != std::string::npos) provider = model.substr(0, slash);
  const json::Json* entry = provider_entry(root, "provider", provider);
  if (!entry) return {};
  ConfigReading reading;
  reading.base_url = json_str_at(*entry, {"options", "baseURL"});
  reading.key = json_str_at(*entry, {"options", "apiKey"});
  if (slash != std::string::npos) reading.models.emplace_back("model", model.substr(slash + 1));
  return reading;
}

ConfigReading read_droid(const json::Json& root) {
  const json::Json* models = value_at(root, {"customModels"});
  if (!models || !models->is_array() || models->empty()) return {};
  const json::Json* entry = &models->front();
  for (const auto& element : *models) {
    if (json_str_at(element, {"id"}).value_or("").starts_with("custom:TOLVARA")) {
      entry = &element;
      break;
    }
  }
  ConfigReading reading;
  reading.base_url = json_str_at(*entry, {"baseUrl"});
  reading.key = json_str_at(*entry, {"apiKey"});
  set_model(reading, json_str_at(*entry, {"model"}));
  return reading;
}

ConfigReading read_crush(const json::Json& root) {
  const json::Json* entry = provider_entry(root, "providers", json_str_at(root, {"models", "large", "provider"}));
  if (!entry) return {};
  ConfigReading reading;
  reading.base_url = json_str_at(*entry, {"base_url"});
  reading.key = json_str_at(*entry, {"api_key"});
  set_model(reading, json_str_at(root, {"models", "large", "model"}));
  return reading;
}

ConfigReading read_qwen_code(const json::Json& root) {
  ConfigReading reading;
  auto model = json_str_at(root, {"model", "name"});
  set_model(reading, model);
  if (auto type = json_str_at(root, {"security", "auth", "selectedType"}); type && *type != "openai") {
    reading.configured_elsewhere = true;
    return reading;
  }
  const json::Json* providers = value_at(root, {"modelProviders", "openai"});
  if (!providers || !providers->is_array() || providers->empty()) return {};
  auto first_where = [&](std::string_view key, std::string_view wanted) -> const json::Json* {
    for (const auto& element : *providers) {
      if (json_str_at(element, {key}) == wanted) return &element;
    }
    return nullptr;
  };
  const json::Json* entry = model ? first_where("id", *model) : nullptr;
  if (!entry) entry = first_where("envKey", "TOLVARA_API_KEY");
  if (!entry) return {};
  reading.base_url = json_str_at(*entry, {"baseUrl"});
  reading.key = env_value_named(json_str_at(*entry, {"envKey"}), root);
  return reading;
}

// The value of the last pair with that key whose value is not empty.
std::optional<std::string> last_env_value(const std::vector<EnvPair>& pairs, std::string_view key) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == key && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

// Gemini CLI reads its settings (a missing or broken file counts as empty) and the ".env"
// beside them.
ConfigReading read_gemini_cli(const std::optional<std::string>& text, const fs::path& folder) {
  json::Json settings;
  if (text) {
    if (auto parsed = json::parse(strip_json_comments(*text))) settings = std::move(*parsed);
  }
  ConfigReading reading;
  auto model = json_str_at(settings, {"model", "name"});
  if (!model) model = json_str_at(settings, {"model"});
  set_model(reading, model);
  auto auth = json_str_at(settings, {"security", "auth", "selectedType"});
  if (!auth) auth = json_str_at(settings, {"selectedAuthType"});
  if (!auth) return {};
  if (*auth != "gemini-api-key") {
    reading.configured_elsewhere = true;
    return reading;
  }
  auto env_text = read_config_text(folder / ".env");
  auto pairs = env_text ? parse_env_file(*env_text) : std::vector<EnvPair>{};
  reading.base_url = last_env_value(pairs, "GOOGLE_GEMINI_BASE_URL").value_or(std::string(kGeminiApiOrigin));
  reading.key = last_env_value(pairs, "GEMINI_API_KEY");
  return reading;
}

// Aider's flat YAML: top-level "key: value" lines only.
ConfigReading read_aider(std::string_view text) {
  std::optional<std::string> model;
  ConfigReading reading;
  for (auto line : split_lines(text)) {
    line = drop_byte_order_marks(line);
    if (line.empty() || line.starts_with(' ') || line.starts_with('\t') || line.starts_with('#')) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = text::trim_white_space(line.substr(0, colon));
    std::string value = dotenv_value(text::trim_white_space(line.substr(colon + 1)));
    if (value.empty()) continue;
    if (key == "model")
      model = std::move(value);
    else if (key == "openai-api-key")
      reading.key = std::move(value);
    else if (key == "openai-api-base")
      reading.base_url = std::move(value);
  }
  if (model) {
    if (model->starts_with("openai/")) model->erase(0, 7);
    reading.models.emplace_back("model", std::move(*model));
    reading.configured_elsewhere = !reading.base_url;
  }
  return reading;
}

// --- each tool's place and reader ---------------------------------------------------

fs::path folder_or(const Environment& env, std::string_view var, const char* fallback) {
  return env_path_var(env, var).value_or(home_folder() / fallback);
}

ConfigLocation kilo_location(const Environment& env) {
  fs::path folder = config_home(env) / "kilo";
  for (auto name : kKiloFiles) {
    if (is_regular_file_at(folder / name)) return {folder, std::string(name)};
  }
  return {folder, std::string(kKiloFiles.front())};
}

// A reader of a JSON configuration (comments allowed); text that does not parse reads as
// nothing configured.
template <ConfigReading (*Read)(const json::Json&)>
ConfigReading json_config(const std::optional<std::string>& text, const fs::path&) {
  if (!text) return {};
  auto root = json::parse(strip_json_comments(*text));
  if (!root) return {};
  return Read(*root);
}

ConfigReading codex_config(const std::optional<std::string>& text, const fs::path&) {
  if (!text) return {};
  return read_codex_config(*text).value_or(ConfigReading{});
}

ConfigReading aider_config(const std::optional<std::string>& text, const fs::path&) {
  if (!text) return {};
  return read_aider(*text);
}

const std::array<ToolFacts, 9> kToolTable = {{
    {"claude-code", "claude",
     [](const Environment& env) {
       return ConfigLocation{folder_or(env, "CLAUDE_CONFIG_DIR", ".claude"), "settings.json"};
     },
     json_config<read_claude_code>, "", false},
    {"codex", "codex",
     [](const Environment& env) {
       return ConfigLocation{folder_or(env, "CODEX_HOME", ".codex"), "config.toml"};
     },
     codex_config, "", false},
    {"opencode", "opencode",
     [](const Environment& env) {
       return ConfigLocation{config_home(env) / "opencode", "opencode.json"};
     },
     json_config<read_opencode>, "", false},
    {"kilo", "kilo", kilo_location, json_config<read_opencode>, "", false},
    {"droid", "droid",
     [](const Environment&) {
       return ConfigLocation{home_folder() / ".factory", "settings.json"};
     },
     json_config<read_droid>, "", false},
    {"crush", "crush",
     [](const Environment& env) {
       return ConfigLocation{config_home(env) / "crush", "crush.json"};
     },
     json_config<read_crush>, "", false},
    {"gemini-cli", "gemini",
     [](const Environment& env) {
       return ConfigLocation{env_path_var(env, "GEMINI_CLI_HOME").value_or(home_folder()) / ".gemini", "settings.json"};
     },
     read_gemini_cli, ".env", false},
    {"qwen-code", "qwen",
     [](const Environment& env) {
       return ConfigLocation{folder_or(env, "QWEN_HOME", ".qwen"), "settings.json"};
     },
     json_config<read_qwen_code>, "", false},
    {"aider", "aider",
     [](const Environment&) {
       return ConfigLocation{home_folder(), ".aider.conf.yml"};
     },
     aider_config, "", true},
}};

bool all_of_chars(std::string_view part, bool (*allowed)(char)) {
  return std::all_of(part.begin(), part.end(), allowed);
}
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

std::optional<ToolStatus> find_status(std::vector<ToolStatus> statuses, std::string_view id) {
  for (auto& status : statuses) {
    if (status.id == id) return std::move(status);
  }
  return std::nullopt;
}

}  // namespace

std::string_view connection_name(Connection connection) {
  switch (connection) {
    case Connection::tolvara: return "tolvara";
    case Connection::other: return "other";
    case Connection::none: break;
  }
  return "none";
}

json::Json status_json(const ToolStatus& status) {
  json::Json models = json::Json::array();
  for (const auto& [role, model] : status.models) models.push_back(json::Json::array({role, model}));
  json::Json out = json::Json::object();
  out["id"] = status.id;
  out["cli"] = json::or_null(status.cli);
  out["desktop_app"] = status.desktop_app;
  out["config_path"] = status.config_path;
  out["config_exists"] = status.config_exists;
  out["connection"] = connection_name(status.connection);
  out["key_prefix"] = json::or_null(status.key_prefix);
  out["other_host"] = json::or_null(status.other_host);
  out["models"] = std::move(models);
  out["has_backup"] = status.has_backup;
  return out;
}

json::Json statuses_json(const std::vector<ToolStatus>& statuses) {
  json::Json out = json::Json::array();
  for (const auto& status : statuses) out.push_back(status_json(status));
  return out;
}

fs::path home_folder() { return paths::home_dir().value_or(fs::path(".")); }

std::span<const ToolFacts> tool_table() { return kToolTable; }

const ToolFacts* find_tool_facts(std::string_view id) {
  for (const auto& tool : kToolTable) {
    if (tool.id == id) return &tool;
  }
  return nullptr;
}

ConfigLocation tool_config_location(std::string_view id, const Environment& env) {
  if (const ToolFacts* tool = find_tool_facts(id)) return tool->location(env);
  return {home_folder(), ""};
}

std::optional<std::string> json_str_at(const json::Json& value, std::initializer_list<std::string_view> keys) {
  const json::Json* at = value_at(value, keys);
  if (!at || !at->is_string()) return std::nullopt;
  const auto& text = at->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<ModelPair> settings_env_value(const json::Json& settings, std::string_view role, std::string_view name) {
  auto text = json_str_at(settings, {"env", name});
  if (!text) return std::nullopt;
  return ModelPair{std::string(role), std::move(*text)};
}

std::optional<std::string> env_value_named(const std::optional<std::string>& name, const json::Json& settings) {
  if (!name) return std::nullopt;
  return json_str_at(settings, {"env", *name});
}

ConfigReading read_tool_config(std::string_view id, const std::optional<std::string>& text, const fs::path& folder) {
  const ToolFacts* tool = find_tool_facts(id);
  return tool ? tool->read(text, folder) : ConfigReading{};
}

std::optional<std::string> key_prefix_of(std::string_view key) {
  key = text::trim_white_space(key);
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  while (true) {
    auto dash = key.find('-');
    if (count == parts.size()) return std::nullopt;
    parts[count++] = key.substr(0, dash);
    if (dash == std::string_view::npos) break;
    key.remove_prefix(dash + 1);
  }
  if (count != 4 || parts[0] != kKeyLeadIn) return std::nullopt;
  if (parts[1].size() != 16 || !all_of_chars(parts[1], lower_hex)) return std::nullopt;
  if (parts[2].size() != 6 || !all_of_chars(parts[2], lower_alnum)) return std::nullopt;
  if ((parts[3].size() != 32 && parts[3].size() != 8) || !all_of_chars(parts[3], lower_hex)) return std::nullopt;
  return std::string(parts[0]) + "-" + std::string(parts[1]) + "-" + std::string(parts[2]);
}

Decision decide_connection(ConfigReading reading, std::string_view service_host) {
  Decision decision;
  if (!reading.base_url) {
    if (!reading.configured_elsewhere) return decision;  // none, no models
    decision.connection = Connection::other;
    decision.models = std::move(reading.models);
    return decision;
  }
  decision.models = std::move(reading.models);
  decision.connection = Connection::other;
  auto host = url::host_of(*reading.base_url);
  if (!host) return decision;
  if (*host == service_host) {
    decision.connection = Connection::tolvara;
    if (reading.key) decision.key_prefix = key_prefix_of(*reading.key);
  } else {
    decision.other_host = std::move(*host);
  }
  return decision;
}

ToolStatus inspect_tool(std::string_view id, const Environment& env) {
  const ToolFacts* tool = find_tool_facts(id);
  ConfigLocation location = tool_config_location(id, env);
  fs::path path = location.path();
  auto text = location.file.empty() ? std::nullopt : read_config_text(path);
  Decision decision = decide_connection(read_tool_config(id, text, location.folder), account::service_host());

  ToolStatus status;
  status.id = std::string(id);
  if (tool) {
    if (auto cli = env.find_tool(tool->command)) status.cli = path_text(*cli);
  }
  status.config_path = path_text(path);
  status.config_exists = text.has_value();
  status.connection = decision.connection;
  status.key_prefix = std::move(decision.key_prefix);
  status.other_host = std::move(decision.other_host);
  status.models = std::move(decision.models);
  fs::path backup = tool && tool->backup_under_home ? home_folder() / ".tolvara-backup" / std::string(id)
                                                    : location.folder / "tolvara-backup";
  std::error_code ec;
  status.has_backup = fs::is_directory(backup, ec);
  return status;
}

std::vector<ToolStatus> detect_all_tools(const Environment& environment) {
  std::vector<ToolStatus> statuses;
  statuses.reserve(kToolTable.size());
  for (const auto& tool : kToolTable) statuses.push_back(inspect_tool(tool.id, environment));
  return statuses;
}

std::string os_name(const fs::path& os_release) {
  if (auto text = read_config_text(os_release)) {
    for (auto line : split_lines(*text)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      line.remove_prefix(12);
      while (line.starts_with('"')) line.remove_prefix(1);
      while (line.ends_with('"')) line.remove_suffix(1);
      return std::string(line);
    }
  }
  return "Linux";
}

Task<std::vector<ToolStatus>> detect_tools_task(const kernel::AppState& state) {
  const Environment* environment = &state.services.tool_environment;
  co_return co_await runtime::on_blocking([environment] { return detect_all_tools(*environment); });
}

Task<std::optional<ToolStatus>> tool_status_task(const kernel::AppState& state, std::string id) {
  co_return find_status(co_await detect_tools_task(state), id);
}

Task<std::optional<ToolStatus>> codex_status_task(const kernel::AppState& state) {
  co_return co_await tool_status_task(state, "codex");
}

Task<std::optional<std::string>> tool_cli_path(const kernel::AppState& state, std::string id) {
  auto status = co_await tool_status_task(state, std::move(id));
  co_return status ? status->cli : std::nullopt;
}

Task<std::optional<std::string>> claude_cli_task(const kernel::AppState& state) {
  co_return co_await tool_cli_path(state, "claude-code");
}

Task<DiagnosticsScan> diagnostics_scan_task(const kernel::AppState& state) {
  const Environment* environment = &state.services.tool_environment;
  co_return co_await runtime::on_blocking([environment] {
    return DiagnosticsScan{os_name(), detect_all_tools(*environment)};
  });
}

Task<kernel::ApiResult<json::Json>> detect_tools(const kernel::AppState& state) {
  std::string failure;
  try {
    auto statuses = co_await detect_tools_task(state);
    co_return statuses_json(statuses);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the scan ended without a result";
  }
  co_return std::unexpected(kernel::other_error(failure));
}

}  // namespace tolvara::tools
