#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/config_text.hpp"
#include "tools/tool_status.hpp"
#include "tools_fixture.hpp"

namespace tolvara::test {
namespace {

using tools::Connection;
using tools::ModelPair;
using tools::ToolStatus;
using Models = std::vector<ModelPair>;

// A key of the service's form, and its shown part.
const std::string kStatusKey = "tv-0123456789abcdef-a1b2zz-0123456789abcdef0123456789abcdef";
const std::string kPrefix = "tv-0123456789abcdef-a1b2zz";

std::string with_key(std::string text) {
  for (auto at = text.find("{key}"); at != std::string::npos; at = text.find("{key}", at)) text.replace(at, 5, kStatusKey);
  return text;
}

struct File {
  std::string path;  // under the home folder
  std::string text;
};

struct ToolCase {
  std::string name;
  std::string id;
  std::vector<File> files;
  std::map<std::string, std::string> shell_vars;
  Connection connection;
  std::optional<std::string> key_prefix;
  std::optional<std::string> other_host;
  Models models;
  bool config_exists = true;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolStatusTest : public ToolsTest {
 protected:
  ToolStatus run_case(const ToolCase& c) {
    for (auto [name, value] : c.shell_vars) {
      // "{home}" stands for the test's home folder.
      if (value.starts_with("{home}")) value.replace(0, 6, home.path().string());
      shell_vars[name] = value;
    }
    for (const auto& f : c.files) put(f.path, with_key(f.text));
    return tools::inspect_tool(c.id, environment);
  }
};

// Each case runs in its own home folder.
class ToolCases : public ToolStatusTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolCases, ReadsTheConfiguration) {
  const ToolCase& c = GetParam();
  ToolStatus status = run_case(c);
  EXPECT_EQ(status.id, c.id);
  EXPECT_EQ(tools::connection_name(status.connection), tools::connection_name(c.connection));
  EXPECT_EQ(status.key_prefix, c.key_prefix);
  EXPECT_EQ(status.other_host, c.other_host);
  EXPECT_EQ(status.models, c.models);
  EXPECT_EQ(status.config_exists, c.config_exists);
}

const ToolCase kToolCases[] = {
    // Claude Code
    {"claude_comments_and_urls_in_strings",
     "claude-code",
     {{".claude/settings.json", R"(// written by hand
{
  /* the service */ "env": {
    "ANTHROPIC_BASE_URL": "https://{host}/anthropic", // "//" inside a string stays
    "ANTHROPIC_AUTH_TOKEN": "{key}",
    "ANTHROPIC_API_KEY": "ignored when the token is there"
  }
})"}},
     {},
     Connection::tolvara,
     kPrefix,
     std::nullopt,
     {}},
    {"claude_any_port_path_and_api_key_only",
     "claude-code",
     {{".claude/settings.json",
       R"({"env": {"ANTHROPIC_BASE_URL": "http://{host}:8443/v1?x=1", "ANTHROPIC_API_KEY": "  {key}\n"}})"}},
     {},
     Connection::tolvara,
     kPrefix,
     std::nullopt,
     {}},
    {"claude_model_roles_in_order",
     "claude-code",
     {{".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "https://{host}",
        "ANTHROPIC_DEFAULT_HAIKU_MODEL": "h-1", "ANTHROPIC_MODEL": "m-1", "ANTHROPIC_DEFAULT_OPUS_MODEL": "o-1",
        "ANTHROPIC_DEFAULT_SONNET_MODEL": ""}})"}},
     {},
     Connection::tolvara,
     std::nullopt,
     std::nullopt,
     {{"opus", "o-1"}, {"haiku", "h-1"}}},
    {"claude_only_anthropic_model_elsewhere",
     "claude-code",
     {{".claude/settings.json",
       R"({"env": {"ANTHROPIC_BASE_URL": "https://API.Example.COM/x", "ANTHROPIC_MODEL": "m-1"}})"}},
     {},
     Connection::other,
     std::nullopt,
     "api.example.com",
     {{"model", "m-1"}}},
    {"claude_empty_base_url_is_none",
     "claude-code",
     {{".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "", "ANTHROPIC_MODEL": "m-1"}})"}},
     {},
     Connection::none,
     std::nullopt,
     std::nullopt,
     {}},
    {"claude_trailing_comma_does_not_parse",
     "claude-code",
     {{".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "https://{host}",}})"}},
     {},
     Connection::none,
     std::nullopt,
     std::nullopt,
     {}},
    {"claude_base_url_without_scheme_has_no_host",
     "claude-code",
     {{".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "{host}/v1", "ANTHROPIC_MODEL": "m"}})"}},
     {},
     Connection::other,
     std::nullopt,
     std::nullopt,
     {{"model", "m"}}},
    {"claude_key_of_another_form_stays_connected",
     "claude-code",
     {{".claude/settings.json",
       R"({"env": {"ANTHROPIC_BASE_URL": "https://{host}", "ANTHROPIC_AUTH_TOKEN": "tv-0123456789ABCDEF-a1b2zz-01234567"}})"}},
     {},
     Connection::tolvara,
     std::nullopt,
     std::nullopt,
     {}},
    {"claude_config_dir_absolute_counts",
     "claude-code",
     {{"elsewhere/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "https://{host}"}})"},
      {".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "https://other.example"}})"}},
     {{"CLAUDE_CONFIG_DIR", "{home}/elsewhere"}},
     Connection::tolvara,
     std::nullopt,
     std::nullopt,
     {}},
    {"claude_config_dir_relative_is_ignored",
     "claude-code",
     {{"elsewhere/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "https://{host}"}})"},
      {".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "https://other.example"}})"}},
     {{"CLAUDE_CONFIG_DIR", "elsewhere"}},
     Connection::other,
     std::nullopt,
     "other.example",
     {}},

    // Codex
    {"codex_provider_on_the_service",
     "codex",
     {{".codex/config.toml", R"(# mine
model = "gpt-5"
model_provider = "tolvara"

[model_providers.tolvara]
base_url = "https://{host}/v1"
experimental_bearer_token = "{key}"
)"}},
     {},
     Connection::tolvara,
     kPrefix,
     std::nullopt,
     {{"model", "gpt-5"}}},
    {"codex_inline_provider_table",
     "codex",
     {{".codex/config.toml",
       "model_provider = \"x\"\nmodel_providers = { x = { base_url = \"http://10.0.0.2:8080\" } }\n"}},
     {},
     Connection::other,
     std::nullopt,
     "10.0.0.2",
     {}},
    {"codex_missing_provider_entry_is_none",
     "codex",
     {{".codex/config.toml",
       "model = \"m\"\nmodel_provider = \"gone\"\n[model_providers.tolvara]\nbase_url = \"https://{host}\"\n"}},
     {},
     Connection::none,
     std::nullopt,
     std::nullopt,
     {}},
    {"codex_empty_base_url_counts",
     "codex",
     {{".codex/config.toml", "model = \"\"\nmodel_provider = \"p\"\n[model_providers.p]\nbase_url = \"\"\n"}},
     {},
     Connection::other,
     std::nullopt,
     std::nullopt,
     {{"model", ""}}},
    {"codex_not_toml",
     "codex",
     {{".codex/config.toml", "model = \n[[broken"}},
     {},
     Connection::none,
     std::nullopt,
     std::nullopt,
     {}},
    {"codex_home_relative_is_ignored",
     "codex",
     {{".codex/config.toml", "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://{host}\"\n"},
      {"rel/config.toml", "garbage ["}},
     {{"CODEX_HOME", "rel"}},
     Connection::tolvara,
     std::nullopt,
     std::nullopt,
     {}},

    // OpenCode
    {"opencode_provider_named_by_the_model",
     "opencode",
     {{".config/opencode/opencode.json",
       R"({"model": "tolvara/claude-sonnet/4", "provider": {"tolvara": {"options": {"baseURL": "https://{host}/v1", "apiKey": "{key}"}}}})"}},
     {},
     Connection::tolvara,
     kPrefix,
     std::nullopt,
     {{"model", "claude-sonnet/4"}}},
    {"opencode_model_without_slash_reads_the_service_entry",
     "opencode",
     {{".config/opencode/opencode.json",
       R"({"model": "plain", "provider": {"plain": {"options": {"baseURL": "https://x.example"}}, "tolvara": {"options": {"baseURL": "https://{host}"}}}})"}},
     {},
     Connection::tolvara,
     std::nullopt,
     std::nullopt,
     {}},
    {"opencode_unknown_provider_falls_back",
     "opencode",
     {{".config/opencode/opencode.json",
       R"({"model": "acme/m-2", "provider": {"tolvara": {"options": {"baseURL": "https://{host}"}}}})"}},
     {},
     Connection::tolvara,
     std::nullopt,
     std::nullopt,
     {{"model", "m-2"}}},
    {"opencode_no_entry_is_none",
     "opencode",
     {{".config/opencode/opencode.json", R"({"model": "acme/m-2", "provider": {}})"}},
     {},
     Connection::none,
     std::nullopt,
     std::nullopt,
     {}},
    {"opencode_xdg_config_home",
     "opencode",
     {{"xdg/opencode/opencode.json", R"({"provider": {"tolvara": {"options": {"baseURL": "https://{host}"}}}})"}},
     {{"XDG_CONFIG_HOME", "{home}/xdg"}},
     Connection::tolvara,
     std::nullopt,
     std::nullopt,
     {}},

    // Kilo reads the first candidate that is a regular file.
    {"kilo_prefers_kilo_json",
     "kilo",
     {{".config/kilo/kilo.json", R"({"provider": {"tolvara": {"options": {"baseURL": "https://k.example"}}}})"},
      {".config/kilo/opencode.json", R"({"provider": {"tolvara": {"options": {"baseURL": "https://{host}"}}}})"}},
     {},
     Connection::other,
     std::nullopt,
     "k.example",
     {}},
    {"kilo_jsonc_with_comments",
     "kilo",
     {{".config/kilo/kilo.jsonc",
       "// c\n{\"provider\": {\"tolvara\": {\"options\": {\"baseURL\": \"https://{host}\"}}}}"},
      {".config/kilo/config.json", "{}"}},
     {},
     Connection::tolvara,
     std::nullopt,
     std::nullopt,
     {}},

    // Droid
    {"droid_prefers_the_service_entry",
     "droid",
     {{".factory/settings.json",
       R"({"customModels": [{"id": "custom:Other", "baseUrl": "https://o.example", "model": "o"},
        {"id": "custom:TOLVARA-1", "baseUrl": "https://{host}", "apiKey": "{key}", "model": "glm"}]})"}},
     {},
     Connection::tolvara,
     kPrefix,
     std::nullopt,
     {{"model", "glm"}}},
    {"droid_first_entry_otherwise",
     "droid",
     {{".factory/settings.json",
       R"({"customModels": [{"id": "custom:A", "baseUrl": "https://a.example", "model": "a"}, {"id": "custom:B"}]})"}},
     {},
     Connection::other,
     std::nullopt,
     "a.example",
     {{"model", "a"}}},
    {"droid_empty_list_is_none",
     "droid",
     {{".factory/settings.json", R"({"customModels": []})"}},
     {},
     Connection::none,
     std::nullopt,
     std::nullopt,
     {}},

    // Crush
    {"crush_named_provider",
     "crush",
     {{".config/crush/crush.json",
       R"({"models": {"large": {"provider": "tv", "model": "big"}}, "providers": {"tv": {"base_url": "https://{host}/v1", "api_key": "{key}"}}})"}},
     {},
     Connection::tolvara,
     kPrefix,
     std::nullopt,
     {{"model", "big"}}},
    {"crush_falls_back_to_the_service_entry",
     "crush",
     {{".config/crush/crush.json", R"({"providers": {"tolvara": {"base_url": "https://c.example"}}})"}},
     {},
     Connection::other,
     std::nullopt,
     "c.example",
     {}},

    // Gemini CLI
    {"gemini_other_auth_type",
     "gemini-cli",
     {{".gemini/settings.json",
       R"({"security": {"auth": {"selectedType": "oauth-personal"}}, "model": {"name": "gemini-2.5-pro"}})"}},
     {},
     Connection::other,
     std::nullopt,
     std::nullopt,
     {{"model", "gemini-2.5-pro"}}},
    {"gemini_api_key_without_env_uses_google",
     "gemini-cli",
     {{".gemini/settings.json", R"({"selectedAuthType": "gemini-api-key", "model": "flash"})"}},
     {},
     Connection::other,
     std::nullopt,
     "generativelanguage.googleapis.com",
     {{"model", "flash"}}},
    {"gemini_env_on_the_service",
     "gemini-cli",
     {{".gemini/settings.json", R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})"},
      {".gemini/.env",
       "GOOGLE_GEMINI_BASE_URL=https://first.example\nGOOGLE_GEMINI_BASE_URL=https://{host}\n"
       "GOOGLE_GEMINI_BASE_URL=\nexport GEMINI_API_KEY=\"{key}\"\n"}},
     {},
     Connection::tolvara,
     kPrefix,
     std::nullopt,
     {}},
    {"gemini_env_without_settings_is_none",
     "gemini-cli",
     {{".gemini/.env", "GOOGLE_GEMINI_BASE_URL=https://{host}\n"}},
     {},
     Connection::none,
     std::nullopt,
     std::nullopt,
     {},
     false},
    {"gemini_cli_home_keeps_dot_gemini",
     "gemini-cli",
     {{"g/.gemini/settings.json", R"({"selectedAuthType": "vertex-ai"})"}},
     {{"GEMINI_CLI_HOME", "{home}/g"}},
     Connection::other,
     std::nullopt,
     std::nullopt,
     {}},

    // Qwen Code
    {"qwen_other_auth_type",
     "qwen-code",
     {{".qwen/settings.json", R"({"security": {"auth": {"selectedType": "qwen-oauth"}}, "model": {"name": "coder"}})"}},
     {},
     Connection::other,
     std::nullopt,
     std::nullopt,
     {{"model", "coder"}}},
    {"qwen_no_matching_provider_is_none",
     "qwen-code",
     {{".qwen/settings.json",
       R"({"model": {"name": "coder"}, "modelProviders": {"openai": [{"id": "x", "envKey": "OTHER"}]}})"}},
     {},
     Connection::none,
     std::nullopt,
     std::nullopt,
     {}},
    {"qwen_provider_by_model_name",
     "qwen-code",
     {{".qwen/settings.json", R"({"security": {"auth": {"selectedType": "openai"}}, "model": {"name": "coder"},
        "modelProviders": {"openai": [{"id": "x", "envKey": "TOLVARA_API_KEY", "baseUrl": "https://x.example"},
                                      {"id": "coder", "envKey": "MY_KEY", "baseUrl": "https://{host}/v1"}]},
        "env": {"MY_KEY": "{key}"}})"}},
     {},
     Connection::tolvara,
     kPrefix,
     std::nullopt,
     {{"model", "coder"}}},
    {"qwen_provider_by_service_key_name",
     "qwen-code",
     {{".qwen/settings.json",
       R"({"modelProviders": {"openai": [{"id": "a", "envKey": "A"}, {"id": "b", "envKey": "TOLVARA_API_KEY", "baseUrl": "https://{host}"}]}})"}},
     {},
     Connection::tolvara,
     std::nullopt,
     std::nullopt,
     {}},

    // Aider
    {"aider_openai_model_without_base",
     "aider",
     {{".aider.conf.yml", "model: openai/gpt-4.1\n  openai-api-base: https://{host}\n"}},
     {},
     Connection::other,
     std::nullopt,
     std::nullopt,
     {{"model", "gpt-4.1"}}},
    {"aider_on_the_service",
     "aider",
     {{".aider.conf.yml",
       "\xEF\xBB\xBFmodel: 'openai/m' # x\r\nopenai-api-base: https://{host}/v1 # the service\r\n"
       "# openai-api-base: https://commented.example\nopenai-api-key: \"{key}\"\nopenai-api-key:\n"}},
     {},
     Connection::tolvara,
     kPrefix,
     std::nullopt,
     {{"model", "m"}}},
    {"aider_later_lines_win",
     "aider",
     {{".aider.conf.yml", "openai-api-base: https://{host}\nopenai-api-base: https://later.example\n"}},
     {},
     Connection::other,
     std::nullopt,
     "later.example",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Tools, ToolCases, ::testing::ValuesIn(kToolCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(ToolStatusTest, NoFilesGivesNineEmptyStatusesInTableOrder) {
  auto h = home.path().string();
  auto statuses = tools::detect_all_tools(environment);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"claude-code", h + "/.claude/settings.json"},
      {"codex", h + "/.codex/config.toml"},
      {"opencode", h + "/.config/opencode/opencode.json"},
      {"kilo", h + "/.config/kilo/kilo.jsonc"},
      {"droid", h + "/.factory/settings.json"},
      {"crush", h + "/.config/crush/crush.json"},
      {"gemini-cli", h + "/.gemini/settings.json"},
      {"qwen-code", h + "/.qwen/settings.json"},
      {"aider", h + "/.aider.conf.yml"},
  };
  ASSERT_EQ(statuses.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ToolStatus want;
    want.id = expected[i].first;
    want.config_path = expected[i].second;
    EXPECT_EQ(statuses[i], want) << want.id;
  }
}

TEST_F(ToolStatusTest, PageFormKeepsFieldOrderAndNulls) {
  ToolStatus status;
  status.id = "codex";
  status.cli = "/usr/bin/codex";
  status.config_path = "/h/.codex/config.toml";
  status.config_exists = true;
  status.connection = Connection::tolvara;
  status.key_prefix = kPrefix;
  status.models = {{"model", "gpt-5"}};
  status.has_backup = true;
  EXPECT_EQ(json::compact(tools::status_json(status)),
            R"({"id":"codex","cli":"/usr/bin/codex","desktop_app":false,"config_path":"/h/.codex/config.toml",)"
            R"("config_exists":true,"connection":"tolvara","key_prefix":")" +
                kPrefix + R"(","other_host":null,"models":[["model","gpt-5"]],"has_backup":true})");
}

TEST_F(ToolStatusTest, CommandsAndBackupFolders) {
  put("bin/claude", "#!/bin/sh\n");
  std::filesystem::permissions(bin() / "claude", std::filesystem::perms::owner_all);
  put("bin/codex", "not executable");
  std::filesystem::create_directories(home.path() / ".claude" / "tolvara-backup");
  std::filesystem::create_directories(home.path() / ".tolvara-backup" / "aider");
  put(".codex/tolvara-backup", "a file, not a folder");
  std::filesystem::create_directories(home.path() / "real-backup");
  std::filesystem::create_directories(home.path() / ".qwen");
  std::filesystem::create_directory_symlink(home.path() / "real-backup", home.path() / ".qwen" / "tolvara-backup");

  std::map<std::string, ToolStatus> by_id;
  for (auto& s : tools::detect_all_tools(environment)) by_id[s.id] = s;
  EXPECT_EQ(by_id["claude-code"].cli, (bin() / "claude").string());
  EXPECT_EQ(by_id["codex"].cli, std::nullopt);
  EXPECT_TRUE(by_id["claude-code"].has_backup);
  EXPECT_TRUE(by_id["aider"].has_backup);
  EXPECT_TRUE(by_id["qwen-code"].has_backup);  // a link to a folder counts
  EXPECT_FALSE(by_id["codex"].has_backup);
  EXPECT_FALSE(by_id["droid"].has_backup);
}

// A folder, a fifo, a file that is too large, a path below a file and a non-UTF-8 file:
// the scan comes back, and each counts as not read.
TEST_F(ToolStatusTest, UnreadableConfigurationsNeverStopTheScan) {
  std::filesystem::create_directories(home.path() / ".claude" / "settings.json");
  std::filesystem::create_directories(home.path() / ".codex");
  ASSERT_EQ(::mkfifo((home.path() / ".codex" / "config.toml").c_str(), 0600), 0);
  put(".config/opencode/opencode.json", "{}");
  ASSERT_EQ(::truncate((home.path() / ".config/opencode/opencode.json").c_str(),
                       static_cast<off_t>(tools::kMaxConfigBytes) + 1),
            0);
  put(".factory", "a file where the folder should be");
  put(".config/crush/crush.json", "{\"providers\": {\"tolvara\": {\"base_url\": \"https://\xff\"}}}");
  put(".gemini/settings.json", "{\"selectedAuthType\": \"gemini-api-key\"}");
  ASSERT_EQ(::mkfifo((home.path() / ".gemini" / ".env").c_str(), 0600), 0);
  std::filesystem::create_directories(home.path() / ".config/kilo/kilo.jsonc");  // not a regular file: passed over
  put(".config/kilo/kilo.json", R"({"provider": {"tolvara": {"options": {"baseURL": "https://{host}"}}}})");

  auto statuses = std::async(std::launch::async, [this] { return tools::detect_all_tools(environment); });
  ASSERT_EQ(statuses.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::map<std::string, ToolStatus> by_id;
  for (auto& s : statuses.get()) by_id[s.id] = s;
  for (auto id : {"claude-code", "codex", "opencode", "droid", "crush"}) {
    EXPECT_FALSE(by_id[id].config_exists) << id;
    EXPECT_EQ(by_id[id].connection, Connection::none) << id;
  }
  EXPECT_TRUE(by_id["gemini-cli"].config_exists);
  EXPECT_EQ(by_id["gemini-cli"].other_host, "generativelanguage.googleapis.com");
  EXPECT_EQ(by_id["kilo"].config_path, (home.path() / ".config/kilo/kilo.json").string());
  EXPECT_EQ(by_id["kilo"].connection, Connection::tolvara);
}

TEST(KeyPrefix, OnlyTheServiceKeyForm) {
  const std::string hex16 = "0123456789abcdef";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"tv-" + hex16 + "-a1b2zz-" + hex16 + hex16, "tv-" + hex16 + "-a1b2zz"},
      {" \ttv-" + hex16 + "-000000-89abcdef\n", "tv-" + hex16 + "-000000"},
      {"tv-" + hex16 + "-a1b2zz-" + hex16, std::nullopt},     // a fourth part of 16
      {"tv-0123456789ABCDEF-a1b2zz-89abcdef", std::nullopt},  // upper-case hex
      {"tv-" + hex16 + "-A1b2zz-89abcdef", std::nullopt},     // upper-case letter
      {"tv-" + hex16 + "-a1b2z-89abcdef", std::nullopt},      // 5 characters
      {"tv-" + hex16 + "-a1b2zz-89abcdeg", std::nullopt},     // not hex
      {"sk-" + hex16 + "-a1b2zz-89abcdef", std::nullopt},     // another lead-in
      {"tv-" + hex16 + "-a1b2zz-89abcdef-00", std::nullopt},  // five parts
      {"tv-" + hex16 + "-a1b2zz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(tools::key_prefix_of(key), expected) << key;
}

tools::ConfigReading reading(std::optional<std::string> base_url, std::optional<std::string> key, Models models = {},
                             bool elsewhere = false) {
  tools::ConfigReading r;
  r.base_url = std::move(base_url);
  r.key = std::move(key);
  r.models = std::move(models);
  r.configured_elsewhere = elsewhere;
  return r;
}

TEST(DecideConnection, ModelsOnlyWhenSomethingIsConfigured) {
  auto elsewhere = reading(std::nullopt, std::nullopt, {{"model", "m"}}, true);
  auto d = tools::decide_connection(elsewhere, "h.example");
  EXPECT_EQ(d.connection, Connection::other);
  EXPECT_EQ(d.models, (Models{{"model", "m"}}));
  EXPECT_EQ(d.other_host, std::nullopt);

  auto nothing = reading(std::nullopt, kStatusKey, {{"model", "m"}});
  d = tools::decide_connection(nothing, "h.example");
  EXPECT_EQ(d.connection, Connection::none);
  EXPECT_TRUE(d.models.empty());
  EXPECT_EQ(d.key_prefix, std::nullopt);

  // The host is compared in lower case; scheme, port and path play no part.
  auto upper = reading("ws://API.Tolvara.COM:9/x", kStatusKey);
  d = tools::decide_connection(upper, "api.tolvara.com");
  EXPECT_EQ(d.connection, Connection::tolvara);
  EXPECT_EQ(d.key_prefix, kPrefix);

  // No service host: nothing is ever the service.
  auto hostless = reading("https://h.example", kStatusKey);
  d = tools::decide_connection(hostless, "");
  EXPECT_EQ(d.connection, Connection::other);
  EXPECT_EQ(d.other_host, "h.example");
  EXPECT_EQ(d.key_prefix, std::nullopt);
}

// The endpoint's host is read as browsers read addresses: escapes decoded, IPv4 numbers
// written out, a port out of range makes no address at all.
TEST(DecideConnection, TheEndpointsHostAsAnAddressReaderSeesIt) {
  struct Case {
    const char* base_url;
    const char* service_host;
    Connection connection;
    std::optional<std::string> other_host;
  } cases[] = {
      {"https://API.Tolvara.com:8443/v1?q#f", "api.tolvara.com", Connection::tolvara, std::nullopt},
      {"https://%61pi.tolvara.com/v1", "api.tolvara.com", Connection::tolvara, std::nullopt},
      {"https://api%2Etolvara.com/", "api.tolvara.com", Connection::tolvara, std::nullopt},
      {"http://127.1:8080/v1", "127.0.0.1", Connection::tolvara, std::nullopt},
      {"http://0x7f.0.0.1/", "127.0.0.1", Connection::tolvara, std::nullopt},
      {"http://2130706433/", "127.0.0.1", Connection::tolvara, std::nullopt},
      {"http://[0:0::1]:8080/", "[::1]", Connection::tolvara, std::nullopt},
      {"custom://API.Tolvara.com/x", "api.tolvara.com", Connection::tolvara, std::nullopt},
      {"HTTPS:api.tolvara.com/x", "api.tolvara.com", Connection::tolvara, std::nullopt},
      {"http://user:pa@ss@api.tolvara.com/", "api.tolvara.com", Connection::tolvara, std::nullopt},
      {"https://api.tolvara.com:65536/", "api.tolvara.com", Connection::other, std::nullopt},
      {"https://api.tolvara.com:99999999999/", "api.tolvara.com", Connection::other, std::nullopt},
      {"https://api.tolvara.com:80x/", "api.tolvara.com", Connection::other, std::nullopt},
      {"https://api%tolvara.com/", "api.tolvara.com", Connection::other, std::nullopt},
      {"https://h example/", "api.tolvara.com", Connection::other, std::nullopt},
      {"http://1.2.3.256/", "api.tolvara.com", Connection::other, std::nullopt},
      {"api.tolvara.com/v1", "api.tolvara.com", Connection::other, std::nullopt},
      {"localhost:8080", "localhost", Connection::other, std::nullopt},
      {"file:///etc/x", "api.tolvara.com", Connection::other, std::nullopt},
      {"https://", "api.tolvara.com", Connection::other, std::nullopt},
      {"", "api.tolvara.com", Connection::other, std::nullopt},
      {"https://%6Fther.example/", "api.tolvara.com", Connection::other, "other.example"},
      {"http://127.1/", "api.tolvara.com", Connection::other, "127.0.0.1"},
      {"http://[::1]/", "api.tolvara.com", Connection::other, "[::1]"},
  };
  for (const auto& c : cases) {
    auto d = tools::decide_connection(reading(c.base_url, kStatusKey), c.service_host);
    EXPECT_EQ(d.connection, c.connection) << c.base_url;
    EXPECT_EQ(d.other_host, c.other_host) << c.base_url;
    EXPECT_EQ(d.key_prefix, c.connection == Connection::tolvara ? std::optional(kPrefix) : std::nullopt) << c.base_url;
  }
}

TEST(OsName, PrettyNameWithoutQuotes) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nPRETTY_NAME=\"second\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=\"\"quoted twice\"\"", "quoted twice"},
      {"PRETTY_NAME=", ""},
      {"NAME=Debian\n PRETTY_NAME=indented\n", "Linux"},
  };
  for (const auto& [text, expected] : cases) {
    write_text(dir / "os-release", text);
    EXPECT_EQ(tools::os_name(dir / "os-release"), expected) << text;
  }
  EXPECT_EQ(tools::os_name(dir / "missing"), "Linux");
}

TEST_F(ToolStatusTest, DetectToolsCommandAnswersTheNineStatuses) {
  put(".codex/config.toml", "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://{host}\"\n");
  auto answer = run_task(tools::detect_tools(state()));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->is_array());
  ASSERT_EQ(answer->size(), 9u);
  EXPECT_EQ((*answer)[1]["id"], "codex");
  EXPECT_EQ((*answer)[1]["connection"], "tolvara");
  EXPECT_EQ((*answer)[8]["id"], "aider");

  auto scan = run_task(tools::diagnostics_scan_task(state()));
  EXPECT_EQ(scan.tools.size(), 9u);
  EXPECT_FALSE(scan.os_name.empty());
  auto codex = run_task(tools::codex_status_task(state()));
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->connection, Connection::tolvara);
  auto unknown = run_task(tools::tool_status_task(state(), "vim"));
  EXPECT_FALSE(unknown.has_value());
}

}  // namespace
}  // namespace tolvara::test
