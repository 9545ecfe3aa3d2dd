// MCP entries: the JSON and TOML writers with exact outputs, backups, links and modes, the
// Claude Code command line through a fake `claude`, and a writer killed mid-write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

#include "account/key_secrets.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "support/child.hpp"
#include "support/lock_fault.hpp"
#include "support/read_only_mount.hpp"
#include "support/answer_shapes.hpp"
#include "tools/mcp.hpp"
#include "tools/mcp_toml.hpp"
#include "tools/script_process.hpp"
#include "tools/settings_file.hpp"
#include "tools/settings_notes.hpp"
#include "tools_fixture.hpp"

namespace fs = std::filesystem;
using tolvara::json::Json;
using namespace tolvara;
using namespace tolvara::test;
using ::testing::HasSubstr;

namespace {

constexpr const char* kMcpKeyId = "0b6c1f7e-2a4d-4c1e-9f3a-5d2b8e7c6a10";
constexpr const char* kMcpSecret = "tv-0123456789abcdef-abcdef";
constexpr const char* kOtherKeyId = "7d1e2f30-4b5c-4d6e-8f90-a1b2c3d4e5f6";
constexpr const char* kOtherSecret = "tv-fedcba9876543210-fedcba";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class McpTest : public ToolsTest {
 protected:
  void SetUp() override {
    // As at the desktop start: the TLS library is set up before any worker thread uses it.
    OPENSSL_init_ssl(0, nullptr);
    ToolsTest::SetUp();
    run_task(account::remember_key_secret(state(), kMcpKeyId, kMcpSecret));
    run_task(account::remember_key_secret(state(), kOtherKeyId, kOtherSecret));
  }
  Json set(const std::string& target, std::optional<std::string> key = kMcpKeyId) {
    auto r = run_task(tools::mcp_set(state(), target, std::move(key)));
    if (!r) return Json(r.error().message);
    return *r;
  }
  std::string exe() const { return *tools::bridge_available(); }
  std::string url() const { return tools::mcp_url(); }
  // The files under the home folder that hold either key.
  std::vector<std::string> files_with_a_key() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = read_text(entry.path());
      if (text.find(kMcpSecret) != std::string::npos || text.find(kOtherSecret) != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }
  fs::path data_folder() const { return home / ".local/share/com.tolvara.connect"; }
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv xdg_data{"XDG_DATA_HOME", std::nullopt};
};

}  // namespace

TEST_F(McpTest, CursorEntryCreatedOwnerOnlyWithItsFolder) {
  Json status = set("cursor");
  ASSERT_TRUE(status.is_object()) << status.dump();
  fs::path file = home / ".cursor/mcp.json";
  EXPECT_EQ(read_text(file), "{\n  \"mcpServers\": {\n    \"tolvara\": {\n      \"url\": \"" + url() +
                                 "\",\n      \"headers\": {\n        \"Authorization\": \"Bearer " + kMcpSecret +
                                 "\"\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(home / ".cursor/mcp.json.tolvara-backup"));
  EXPECT_EQ(status["targets"][2]["installed"], true);
  EXPECT_EQ(status["targets"][2]["available"], true);
  EXPECT_EQ(status["bridge"], exe());
}

TEST_F(McpTest, ClaudeDesktopKeepsMemberOrderAndBacksUpOnce) {
  fs::path file = put(".config/Claude/claude_desktop_config.json",
                      R"({"z": 1, "mcpServers": {"a": {}, "tolvara": {"old": true}, "b": 2}, "a": [1]})");
  ::chmod(file.c_str(), 0644);
  std::string original = read_text(file);
  ASSERT_TRUE(set("claude-desktop").is_object());
  Json written = *json::parse(read_text(file));
  EXPECT_EQ(written.dump(), R"({"z":1,"mcpServers":{"a":{},"tolvara":{"command":")" + exe() +
                                R"(","args":["--mcp"],"env":{"TOLVARA_API_KEY":")" + kMcpSecret +
                                R"(","TOLVARA_MCP_URL":")" + url() + R"("}},"b":2},"a":[1]})");
  fs::path backup = home / ".config/Claude/claude_desktop_config.json.tolvara-backup";
  EXPECT_EQ(read_text(backup), original);
  EXPECT_EQ(mode_of(backup), 0644u);
  EXPECT_EQ(mode_of(file), 0600u);
  // A second change keeps the first backup.
  ASSERT_TRUE(set("claude-desktop", std::nullopt).is_object());
  EXPECT_EQ(read_text(backup), original);
  EXPECT_EQ(read_text(file),
            "{\n  \"z\": 1,\n  \"mcpServers\": {\n    \"a\": {},\n    \"b\": 2\n  },\n  \"a\": [\n    1\n  ]\n}\n");
}

TEST_F(McpTest, RemovalMovesTheLastMemberIntoItsPlace) {
  Json root = *json::parse(R"({"mcpServers": {"a": 1, "tolvara": 2, "b": 3, "c": 4}})");
  EXPECT_EQ(tools::insert_mcp_server(root, std::nullopt).dump(), R"({"mcpServers":{"a":1,"c":4,"b":3}})");
  EXPECT_EQ(tools::insert_mcp_server(*json::parse(R"({"mcpServers": {"tolvara": 2}})"), std::nullopt).dump(),
            R"({"mcpServers":{}})");
  EXPECT_EQ(tools::insert_mcp_server(*json::parse(R"({"mcpServers": 5, "x": 1})"), Json(1)).dump(),
            R"({"mcpServers":{"tolvara":1},"x":1})");
}

TEST_F(McpTest, JsonFilesThatAreNotObjectsAreRefusedAndLeftAlone) {
  struct Case {
    std::string content;
    bool refused;
  } cases[] = {{"", false},           {" \n\t\r\n", false}, {"[1, 2]", true}, {"{\"a\": 1 // note\n}", true},
               {"{\"a\": 1,}", true}, {"\"text\"", true}};
  for (const auto& c : cases) {
    fs::path file = put(".cursor/mcp.json", c.content);
    Json r = set("cursor");
    if (c.refused) {
      EXPECT_EQ(r, file.string() + " is not a JSON object; nothing was changed") << c.content;
      EXPECT_EQ(read_text(file), c.content);
      EXPECT_FALSE(fs::exists(home / ".cursor/mcp.json.tolvara-backup"));
    } else {
      EXPECT_TRUE(r.is_object()) << c.content;
      EXPECT_EQ(*json::parse(read_text(file)),
                *json::parse(R"({"mcpServers":{"tolvara":{"url":")" + url() +
                             R"(","headers":{"Authorization":"Bearer )" + kMcpSecret + R"("}}}})"))
          << c.content;
    }
    fs::remove(home / ".cursor/mcp.json.tolvara-backup");
  }
}

TEST_F(McpTest, AnMcpServersThatIsNotAnObjectIsRefused) {
  for (std::string content : {R"({"mcpServers": [1], "x": 2})", R"({"mcpServers": "s"})"}) {
    fs::path file = put(".cursor/mcp.json", content);
    EXPECT_EQ(set("cursor"), "mcpServers in " + file.string() + " is not an object; nothing was changed") << content;
    EXPECT_EQ(read_text(file), content);
    EXPECT_FALSE(fs::exists(home / ".cursor/mcp.json.tolvara-backup"));
    // With nothing to remove, removal changes nothing either.
    EXPECT_TRUE(set("cursor", std::nullopt).is_object()) << content;
    EXPECT_EQ(read_text(file), content);
  }
}

// A null "mcpServers" holds no servers: the entry takes its place.
TEST_F(McpTest, AnMcpServersOfNullHoldsNoServers) {
  const std::string content = R"({"x": 1, "mcpServers": null, "y": 2})";
  fs::path file = put(".cursor/mcp.json", content);
  ASSERT_TRUE(set("cursor", std::nullopt).is_object());
  EXPECT_EQ(read_text(file), content);  // nothing to remove
  ASSERT_TRUE(set("cursor").is_object());
  EXPECT_EQ(Json(*json::parse(read_text(file))).dump(), R"({"x":1,"mcpServers":{"tolvara":{"url":")" + url() +
                                                            R"(","headers":{"Authorization":"Bearer )" + kMcpSecret +
                                                            R"("}}},"y":2})");
  EXPECT_EQ(read_text(home / ".cursor/mcp.json.tolvara-backup"), content);
}

namespace {
// The targets whose settings file the program writes, each with a file of the user's own.
const struct FileTarget {
  std::string id;
  std::string file;
  std::string users;
} kFileTargets[] = {
    {"codex", ".codex/config.toml", "model = \"o3\"  # mine\n"},
    {"cursor", ".cursor/mcp.json", R"({"mcpServers": {"mine": {"url": "https://example.test/mcp"}}})"},
    {"claude-desktop", ".config/Claude/claude_desktop_config.json", R"({"theme": "dark"})"},
};
}  // namespace

// Connect then disconnect on a computer without the tool's file leaves the key in no file:
// the file this program made held nothing of the user's, so its removal makes no backup.
// A file the user had keeps the backup of its first change through the removal.
TEST_F(McpTest, SetThenRemoveLeavesTheKeyInNoFile) {
  for (const auto& t : kFileTargets) {
    const fs::path file = home / t.file;
    const fs::path backup = home / (t.file + ".tolvara-backup");
    ASSERT_TRUE(set(t.id).is_object()) << t.id;
    EXPECT_NE(read_text(file).find(kMcpSecret), std::string::npos) << t.id;
    EXPECT_FALSE(fs::exists(backup)) << t.id;
    ASSERT_TRUE(set(t.id, std::nullopt).is_object()) << t.id;
    EXPECT_EQ(files_with_a_key(), std::vector<std::string>{}) << t.id;
    EXPECT_FALSE(fs::exists(backup)) << t.id;

    fs::remove(file);
    put(t.file, t.users);
    ASSERT_TRUE(set(t.id).is_object()) << t.id;
    ASSERT_TRUE(set(t.id, std::nullopt).is_object()) << t.id;
    EXPECT_EQ(read_text(backup), t.users) << t.id;
    EXPECT_EQ(files_with_a_key(), std::vector<std::string>{}) << t.id;
  }
}

// Whatever the sets, updates and the user's own edits before it, once the entry is removed
// no file holds the key: neither the settings file, nor its backup, nor the program's data
// folder. A file the program created has no backup (there was nothing of the user's to
// keep); a file the user had keeps the backup of its first change exactly as it was.
TEST_F(McpTest, AfterAnyFlowTheRemovedKeyIsInNoFile) {
  enum Step { set_key, set_other_key, users_edit, users_delete, remove };
  enum class Backup { none, users, any };  // any: what an earlier removal left, without the key
  const struct Flow {
    std::string name;
    bool users_file;  // the user's file is there first
    std::vector<Step> steps;
    Backup backup;
  } flows[] = {
      {"update with the same key", false, {set_key, set_key, remove}, Backup::none},
      {"update with another key", false, {set_key, set_other_key, remove}, Backup::none},
      {"the user adds settings", false, {set_key, users_edit, remove}, Backup::none},
      {"the user adds settings between updates", false, {set_key, users_edit, set_other_key, remove}, Backup::none},
      {"the user deletes the file, then it is made again",
       false,
       {set_key, users_delete, set_other_key, remove},
       Backup::none},
      {"removed, then set again", false, {set_key, remove, set_other_key, users_edit, remove}, Backup::any},
      {"the user's file, updated", true, {set_key, set_other_key, remove}, Backup::users},
      {"the user's file, edited", true, {set_key, users_edit, set_other_key, remove}, Backup::users},
  };
  // The user's own setting, as the user would add it.
  auto add_users_setting = [&](const FileTarget& t) {
    const fs::path file = home / t.file;
    const std::string text = read_text(file);
    if (t.id == "codex") {
      write_text(file, "personality = \"mine\"\n\n" + text);
      return;
    }
    Json root = *json::parse(text);
    root["personality"] = "mine";
    root["mcpServers"]["mine"] = Json::object({{"url", "https://example.test/mcp"}});
    write_text(file, json::pretty(root));
  };
  for (const auto& t : kFileTargets) {
    for (const auto& flow : flows) {
      const std::string name = t.id + ": " + flow.name;
      const fs::path file = home / t.file;
      const fs::path backup = home / (t.file + ".tolvara-backup");
      fs::remove_all(file.parent_path());
      fs::remove_all(data_folder());
      if (flow.users_file) put(t.file, t.users);
      bool edited = false;
      for (Step step : flow.steps) {
        switch (step) {
          case set_key: ASSERT_TRUE(set(t.id).is_object()) << name; break;
          case set_other_key: ASSERT_TRUE(set(t.id, kOtherKeyId).is_object()) << name; break;
          case remove: ASSERT_TRUE(set(t.id, std::nullopt).is_object()) << name; break;
          case users_edit:
            add_users_setting(t);
            edited = true;
            break;
          case users_delete: fs::remove(file); break;
        }
      }
      EXPECT_EQ(files_with_a_key(), std::vector<std::string>{}) << name;
      if (edited) {
        EXPECT_NE(read_text(file).find("mine"), std::string::npos) << name;
      }
      if (flow.backup == Backup::none) {
        EXPECT_FALSE(fs::exists(backup)) << name;
      } else if (flow.backup == Backup::users) {
        EXPECT_EQ(read_text(backup), t.users) << name;
      }
    }
  }
}

// The record keeps only the line end the program added before its table in config.toml:
// owner-only, naming the file by its identity on disk and its real path, gone with the
// entry. The JSON files need none. A record of an earlier version (path, "created",
// "line_end") still gives the line end back.
TEST_F(McpTest, TheRecordKeepsOnlyTheLineEndTheProgramAdded) {
  const fs::path record = data_folder() / "mcp-files.json";
  const fs::path codex = home / ".codex/config.toml";
  ASSERT_TRUE(set("cursor").is_object());
  ASSERT_TRUE(set("claude-desktop").is_object());
  EXPECT_FALSE(fs::exists(record));
  put(".codex/config.toml", "model = \"o3\"");
  ASSERT_TRUE(set("codex").is_object());
  struct stat st {};
  ASSERT_EQ(::stat(codex.c_str(), &st), 0);
  const Json noted = *json::parse(read_text(record));
  ASSERT_EQ(noted["files"].size(), 1u) << noted.dump();
  EXPECT_EQ(noted["files"][0]["path"], codex.string());
  EXPECT_EQ(noted["files"][0]["inode"], static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(noted["files"][0]["device"], static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(mode_of(record), 0600u);
  ASSERT_TRUE(set("codex", kOtherKeyId).is_object());
  ASSERT_TRUE(set("codex", std::nullopt).is_object());
  EXPECT_EQ(read_text(codex), "model = \"o3\"");
  EXPECT_EQ(read_text(record), "{\n  \"files\": []\n}\n");

  ASSERT_TRUE(set("codex").is_object());
  write_text(record, R"({"files": [{"path": ")" + codex.string() + R"(", "created": false, "line_end": true},
                                   {"path": "/elsewhere", "created": true, "line_end": false}]})");
  ASSERT_TRUE(set("codex", std::nullopt).is_object());
  EXPECT_EQ(read_text(codex), "model = \"o3\"");
}

TEST_F(McpTest, RemovalWithNothingToRemoveWritesNothing) {
  // A computer without the tools: no folder and no file appear, and the tools stay absent.
  for (const char* target : {"cursor", "claude-desktop", "codex"}) {
    Json status = set(target, std::nullopt);
    ASSERT_TRUE(status.is_object()) << target << ": " << status.dump();
    for (const auto& row : status["targets"]) EXPECT_EQ(row["available"], false) << row.dump();
  }
  EXPECT_FALSE(fs::exists(home / ".cursor"));
  EXPECT_FALSE(fs::exists(home / ".config"));
  EXPECT_FALSE(fs::exists(home / ".codex"));
  // Files without the entry keep their bytes, and no backup is made.
  const std::string json_text = "{\"mcpServers\":{\"a\":1}}";
  const std::string toml_text = "model = 'x'   # mine";
  fs::path cursor = put(".cursor/mcp.json", json_text);
  fs::path codex = put(".codex/config.toml", toml_text);
  ASSERT_TRUE(set("cursor", std::nullopt).is_object());
  ASSERT_TRUE(set("codex", std::nullopt).is_object());
  EXPECT_EQ(read_text(cursor), json_text);
  EXPECT_EQ(read_text(codex), toml_text);
  EXPECT_FALSE(fs::exists(home / ".cursor/mcp.json.tolvara-backup"));
  EXPECT_FALSE(fs::exists(home / ".codex/config.toml.tolvara-backup"));
}

TEST_F(McpTest, ReadAndRenameFailuresNameTheFile) {
  // A folder where the file should be is refused by name.
  const fs::path cursor = home / ".cursor/mcp.json", codex = home / ".codex/config.toml";
  fs::create_directories(cursor);
  fs::create_directories(codex);
  EXPECT_EQ(set("cursor"), cursor.string() + " is not a regular file; nothing was changed");
  EXPECT_EQ(set("codex"), codex.string() + " is not a regular file; nothing was changed");
  // A rename onto a folder that is not empty fails at the last step.
  write_text(home / "busy/settings.json/inside", "x");
  auto r = tools::write_settings_atomically(home / "busy/settings.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to persist temporary file as " + (home / "busy/settings.json").string() +
                                   ": Is a directory; it was left as it was");
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "busy"), fs::directory_iterator()), 1);
}

TEST_F(McpTest, LinkedSettingsFileIsWrittenAtItsTarget) {
  fs::path target = put("dotfiles/mcp.json", R"({"keep": true})");
  fs::create_directories(home / ".cursor");
  fs::create_symlink(target, home / ".cursor/mcp.json");
  ASSERT_TRUE(set("cursor").is_object());
  EXPECT_TRUE(fs::is_symlink(home / ".cursor/mcp.json"));
  EXPECT_NE(read_text(target).find("\"keep\": true"), std::string::npos);
  EXPECT_NE(read_text(target).find(kMcpSecret), std::string::npos);
  EXPECT_EQ(read_text(home / ".cursor/mcp.json.tolvara-backup"), R"({"keep": true})");
}

TEST_F(McpTest, KeyAndTargetErrors) {
  EXPECT_EQ(set("nowhere", "not-a-uuid"), "invalid key id");
  EXPECT_EQ(set("nowhere"), "unknown MCP target");
  EXPECT_EQ(set("claude-code"), "Claude Code is not installed");
}

TEST_F(McpTest, StatusRowsAndClaudeConfigDir) {
  fs::create_directories(home / "cc");
  shell_vars["CLAUDE_CONFIG_DIR"] = (home / "cc").string();
  put(".claude.json", R"({"mcpServers": {"tolvara": null}})");
  put(".codex/config.toml", "mcp_servers = { tolvara = { command = \"x\" } }\n");
  auto status = tools::mcp_target_status(environment);
  ASSERT_TRUE(status) << status.error().message;
  Json s = *status;
  test::expect_kept_answer_shape("mcp_status", s);
  EXPECT_EQ(s["url"], url());
  ASSERT_EQ(s["targets"].size(), 4u);
  EXPECT_EQ(s["targets"][0].dump(), R"({"id":"claude-code","available":false,"installed":true,"path":")" +
                                        (home / "cc/.claude.json").string() + "\"}");
  EXPECT_EQ(s["targets"][1]["installed"], true);
  EXPECT_EQ(s["targets"][1]["available"], true);
  EXPECT_EQ(s["targets"][2]["available"], false);
  EXPECT_EQ(s["targets"][3]["id"], "claude-desktop");
  // The inline table cannot be edited, and the file stays as it was.
  EXPECT_EQ(set("codex"), "mcp_servers in config.toml is not a table");
  EXPECT_EQ(read_text(home / ".codex/config.toml"), "mcp_servers = { tolvara = { command = \"x\" } }\n");
}

TEST_F(McpTest, CodexFileCreatedWithOnlyTheEntry) {
  ASSERT_TRUE(set("codex").is_object());
  EXPECT_EQ(read_text(home / ".codex/config.toml"), "[mcp_servers.tolvara]\ncommand = \"" + exe() +
                                                        "\"\nargs = [\"--mcp\"]\nenv = { TOLVARA_API_KEY = \"" +
                                                        kMcpSecret + "\", TOLVARA_MCP_URL = \"" + url() + "\" }\n");
  EXPECT_EQ(mode_of(home / ".codex/config.toml"), 0600u);
  ASSERT_TRUE(set("codex", std::nullopt).is_object());
  EXPECT_EQ(read_text(home / ".codex/config.toml"), "");
}

// ---- TOML splicing -------------------------------------------------------------------------

namespace {
const tools::CodexMcpEntry kEntry{"/opt/tc", "s\"k", "https://x/v1/mcp"};
const std::string kSection =
    "[mcp_servers.tolvara]\ncommand = \"/opt/tc\"\nargs = [\"--mcp\"]\n"
    "env = { TOLVARA_API_KEY = \"s\\\"k\", TOLVARA_MCP_URL = \"https://x/v1/mcp\" }\n";
std::string crlf(std::string text) {
  for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, 1, '\r');
  return text;
}
}  // namespace

TEST(McpToml, SplicesOnlyTheEntry) {
  struct Case {
    std::string name, before, after_set, after_remove;
  } cases[] = {
      {"empty", "", kSection, ""},
      {"no final newline", "model = \"o3\"  # mine", "model = \"o3\"  # mine\n" + kSection, "model = \"o3\"  # mine"},
      {"other tables kept byte for byte",
       "# top\nmodel   =  'x'\n\n[mcp_servers.other]\ncommand = \"a\"   # c\n\n[mcp_servers.tolvara]\n"
       "command = \"old\"\nargs = [\n  \"--old\", # why\n  \"[not a header]\",\n]\n# trailing note\n\n[profiles.p]\n"
       "x = \"\"\"\n[mcp_servers.tolvara]\n\"\"\"\n",
       "# top\nmodel   =  'x'\n\n[mcp_servers.other]\ncommand = \"a\"   # c\n\n" + kSection +
           "# trailing note\n\n[profiles.p]\nx = \"\"\"\n[mcp_servers.tolvara]\n\"\"\"\n",
       "# top\nmodel   =  'x'\n\n[mcp_servers.other]\ncommand = \"a\"   # c\n\n# trailing note\n\n[profiles.p]\n"
       "x = \"\"\"\n[mcp_servers.tolvara]\n\"\"\"\n"},
      {"entry as a quoted key of [mcp_servers]",
       "[mcp_servers]\n\"tolvara\" = { command = \"old\" }\nkeep = { command = \"k\" }\n",
       "[mcp_servers]\nkeep = { command = \"k\" }\n\n" + kSection, "[mcp_servers]\nkeep = { command = \"k\" }\n"},
      {"entry with a subtable of its own",
       "[mcp_servers.tolvara]\ncommand = \"old\"\n[mcp_servers.tolvara.env]\nA = \"1\"\n[z]\n", kSection + "[z]\n",
       "[z]\n"},
      {"entry replaced where it stands", "[a]\nx = 1\n\n[mcp_servers.tolvara]\ncommand = \"old\"\n\n[b]\ny = 2\n",
       "[a]\nx = 1\n\n" + kSection + "\n[b]\ny = 2\n", "[a]\nx = 1\n\n[b]\ny = 2\n"},
      // The two tables `codex mcp add` writes, a blank line between them: they go as one,
      // with one of the blank lines that set them apart.
      {"two tables between others",
       "model = \"o3\"\n\n[mcp_servers.tolvara]\ncommand = \"old\"\nargs = [\"--mcp\"]\n\n"
       "[mcp_servers.tolvara.env]\nTOLVARA_API_KEY = \"k\"\nTOLVARA_MCP_URL = \"u\"\n\n[profiles.p]\nx = 1\n",
       "model = \"o3\"\n\n" + kSection + "\n[profiles.p]\nx = 1\n", "model = \"o3\"\n\n[profiles.p]\nx = 1\n"},
      {"two tables at the end",
       "model = \"o3\"\n\n[mcp_servers.tolvara]\ncommand = \"old\"\n\n# its key\n[mcp_servers.tolvara.env]\n"
       "A = \"1\"\n",
       "model = \"o3\"\n\n" + kSection, "model = \"o3\"\n"},
      {"two tables first", "[mcp_servers.tolvara]\ncommand = \"old\"\n\n[mcp_servers.tolvara.env]\nA = \"1\"\n\n[z]\n",
       kSection + "\n[z]\n", "[z]\n"},
      {"two tables, line ends of two bytes",
       "a = 1\r\n\r\n[mcp_servers.tolvara]\r\ncommand = \"old\"\r\n\r\n[mcp_servers.tolvara.env]\r\nA = \"1\"\r\n\r\n"
       "[z]\r\n",
       "a = 1\r\n\r\n" + crlf(kSection) + "\r\n[z]\r\n", "a = 1\r\n\r\n[z]\r\n"},
      {"no blank line around it", "a = 1\n[mcp_servers.tolvara]\ncommand = \"old\"\n[z]\n",
       "a = 1\n" + kSection + "[z]\n", "a = 1\n[z]\n"},
  };
  for (const auto& c : cases) {
    auto set = tools::set_codex_mcp_server(c.before, kEntry);
    ASSERT_TRUE(set) << c.name << ": " << set.error().message;
    EXPECT_EQ(set->text, c.after_set) << c.name;
    auto removed = tools::set_codex_mcp_server(c.before, std::nullopt);
    ASSERT_TRUE(removed) << c.name;
    EXPECT_EQ(removed->text, c.after_remove) << c.name;
    // Setting again over the result gives the same text, and removing the entry from it
    // gives what removing it from the user's text gives.
    EXPECT_EQ(tools::set_codex_mcp_server(set->text, kEntry)->text, set->text) << c.name;
    EXPECT_EQ(tools::set_codex_mcp_server(set->text, std::nullopt, set->line_end_added)->text, c.after_remove)
        << c.name;
  }
}

TEST(McpToml, SetThenRemoveGivesTheUsersBytesBack) {
  for (std::string before :
       {"", "a = 1", "a = 1\n", "a = 1\n\n", "a = 1\r\n", "a = 1\r\n\r\n", "# only\n", "[t]\nx = 1\n# end\n",
        "[mcp_servers.other]\ncommand = 'o'\n", "[mcp_servers]\nother = { command = 'o' }\n"}) {
    auto set = tools::set_codex_mcp_server(before, kEntry);
    ASSERT_TRUE(set) << before;
    auto again = tools::set_codex_mcp_server(set->text, kEntry);
    ASSERT_TRUE(again) << before;
    EXPECT_EQ(again->text, set->text) << before;
    EXPECT_FALSE(again->line_end_added) << before;
    auto removed = tools::set_codex_mcp_server(again->text, std::nullopt, set->line_end_added);
    ASSERT_TRUE(removed) << before;
    EXPECT_EQ(removed->text, before);
  }
}

TEST(McpToml, RefusesWhatItCannotEditSafely) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"mcp_servers = { tolvara = {} }\n", "mcp_servers in config.toml is not a table"},
      {"[[mcp_servers]]\nx = 1\n", "mcp_servers in config.toml is not a table"},
      {"mcp_servers = 3\n", "mcp_servers in config.toml is not a table"},
      {"[mcp_servers\n", "Codex's config.toml does not parse: "},
      {"[mcp_servers.\"tolv\\u0061ra\"]\ncommand = \"x\"\n", "config.toml is written in a way"},
  };
  for (const auto& c : cases) {
    auto r = tools::set_codex_mcp_server(c.text, kEntry);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << " -> " << r.error().message;
  }
  // Removal leaves a file it cannot edit exactly as it was.
  EXPECT_EQ(tools::set_codex_mcp_server("mcp_servers = { tolvara = {} }\n", std::nullopt)->text,
            "mcp_servers = { tolvara = {} }\n");
}

TEST(McpToml, CrlfFilesGetCrlfLines) {
  auto r = tools::set_codex_mcp_server("a = 1\r\n", kEntry);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->text.starts_with("a = 1\r\n\r\n[mcp_servers.tolvara]\r\ncommand"));
}

// Only the lines this editor writes, for this command and endpoint, with any key, are the
// program's entry; anything else under its name is the user's.
TEST(McpToml, TheProgramsEntryIsExactlyWhatItWrites) {
  const std::string before = "model = \"o3\"  # mine\n\n";
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const struct Case {
    std::string name;
    std::string text;
    bool own;
  } cases[] = {
      {"as written", before + kSection, true},
      {"with another key", replaced(kSection, "s\\\"k", "other"), true},
      {"CRLF lines", crlf(before + kSection), true},
      {"the last line end lost", kSection.substr(0, kSection.size() - 1), true},
      {"followed by a comment and a table of the user's", kSection + "# mine\n[other]\nx = 1\n", true},
      {"another command", replaced(kSection, "/opt/tc", "/opt/colleague"), false},
      {"another endpoint", replaced(kSection, "https://x/v1/mcp", "https://self.hosted/v1/mcp"), false},
      {"a member added", kSection + "startup_timeout_sec = 30\n", false},
      {"a comment among its lines", replaced(kSection, "args", "# mine\nargs"), false},
      {"a comment after a value", replaced(kSection, "[\"--mcp\"]", "[\"--mcp\"]  # mine"), false},
      {"its environment as a table",
       "[mcp_servers.tolvara]\ncommand = \"/opt/tc\"\nargs = [\"--mcp\"]\n[mcp_servers.tolvara.env]\n"
       "TOLVARA_API_KEY = \"k\"\nTOLVARA_MCP_URL = \"https://x/v1/mcp\"\n",
       false},
      {"a member set from elsewhere", kSection + "[mcp_servers]\ntolvara.enabled = false\n", false},
      {"a literal string", replaced(kSection, "\"/opt/tc\"", "'/opt/tc'"), false},
      {"no key", replaced(kSection, "TOLVARA_API_KEY = \"s\\\"k\", ", ""), false},
      {"no entry", before, false},
      {"not TOML", kSection + "=", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::codex_has_own_mcp_entry(c.text, kEntry.command, kEntry.url), c.own) << c.name << "\n" << c.text;
  }
}

// The user's own [mcp_servers.tolvara] at the end of config.toml: its removal takes the
// table (with the blank line that set it apart), never the line end of the user's last
// line. The line end that the program itself added to a last line without one goes with the
// program's table.
TEST_F(McpTest, RemovingACodexTableKeepsTheUsersLineEnds) {
  const std::string table = "[mcp_servers.tolvara]\ncommand = \"npx\"\nargs = [\"-y\", \"tolvara-mcp\"]";
  const struct Case {
    std::string name, before, after;
  } cases[] = {
      {"right after a line", "model = \"o3\"\n" + table + "\n", "model = \"o3\"\n"},
      {"right after a line, CRLF", crlf("model = \"o3\"\n" + table + "\n"), crlf("model = \"o3\"\n")},
      {"right after a comment", "model = \"o3\"\n# mine\n" + table + "\n", "model = \"o3\"\n# mine\n"},
      {"no final line end", "model = \"o3\"\n" + table, "model = \"o3\"\n"},
      {"after a blank line", "model = \"o3\"\n\n" + table + "\n", "model = \"o3\"\n"},
      {"after a blank line, CRLF", crlf("model = \"o3\"\n\n" + table + "\n"), crlf("model = \"o3\"\n")},
      {"after a blank line, no final line end", "model = \"o3\"\n\n" + table, "model = \"o3\"\n"},
  };
  const fs::path file = home / ".codex/config.toml";
  for (const auto& c : cases) {
    put(".codex/config.toml", c.before);
    ASSERT_TRUE(set("codex", std::nullopt).is_object()) << c.name;
    EXPECT_EQ(read_text(file), c.after) << c.name;
    // The program's entry in its place, then removed: the same bytes.
    put(".codex/config.toml", c.before);
    ASSERT_TRUE(set("codex").is_object()) << c.name;
    ASSERT_TRUE(set("codex", kOtherKeyId).is_object()) << c.name;
    ASSERT_TRUE(set("codex", std::nullopt).is_object()) << c.name;
    EXPECT_EQ(read_text(file), c.after) << c.name;
  }
  for (std::string before : {"model = \"o3\"", "model = \"o3\"\r\n# mine", "[t]\nx = 1\n\n# end"}) {
    put(".codex/config.toml", before);
    ASSERT_TRUE(set("codex").is_object()) << before;
    ASSERT_TRUE(set("codex", kOtherKeyId).is_object()) << before;
    ASSERT_TRUE(set("codex", std::nullopt).is_object()) << before;
    EXPECT_EQ(read_text(file), before);
  }
}

// ---- Claude Code's command line ------------------------------------------------------------

namespace {
void put_script(const fs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}
}  // namespace

// A stand-in `claude` that records each call's arguments (one line, "|" after each) and
// what it read on standard input; `more` runs after that.
void put_fake_claude(const fs::path& bin, const fs::path& log, const std::string& more) {
  fs::create_directories(bin);
  put_script(bin / "claude", "for a in \"$@\"; do printf '%s|' \"$a\" >> '" + log.string() + "'; done\n" +
                                 "printf '\\nstdin:' >> '" + log.string() + "'\ncat >> '" + log.string() +
                                 "'\necho >> '" + log.string() + "'\n" + more);
}

TEST_F(McpTest, FakeClaudeReadsTheKeyFromStandardInputNeverFromItsArguments) {
  fs::path log = home / "claude.log";
  put_fake_claude(bin(), log, "[ \"$2\" = remove ] && { echo 'no such server' >&2; exit 1; }\nexit 0\n");
  ASSERT_TRUE(set("claude-code").is_object());
  const std::string entry =
      R"({"type":"http","url":")" + url() + R"(","headers":{"Authorization":"Bearer )" + kMcpSecret + R"("}})";
  EXPECT_EQ(read_text(log),
            "mcp|remove|-s|user|tolvara|\nstdin:\nmcp|add-json|-s|user|tolvara|-|\nstdin:" + entry + "\n");
  EXPECT_EQ(set("claude-code", std::nullopt), "no such server");
}

// A Claude Code that cannot read its entry from standard input never gets the key in its
// arguments (any user of the computer can read them while it runs): it gets no entry, and
// the answer says to update it.
TEST_F(McpTest, AClaudeCodeWithoutAddJsonGetsNoEntryAndTheAdviceToUpdate) {
  fs::path log = home / "claude.log";
  put_fake_claude(bin(), log,
                  "[ \"$2\" = add-json ] && { echo \"error: unknown command 'add-json'\" >&2; exit 1; }\nexit 0\n");
  EXPECT_EQ(set("claude-code"),
            "this Claude Code must be updated: it cannot read its MCP entry from standard input, and the API key is "
            "never put on its command line");
  const std::string calls = read_text(log);
  EXPECT_EQ(calls, "mcp|remove|-s|user|tolvara|\nstdin:\nmcp|add-json|-s|user|tolvara|-|\nstdin:" +
                       std::string(R"({"type":"http","url":")") + url() +
                       R"(","headers":{"Authorization":"Bearer )" + kMcpSecret + R"("}})" + "\n");
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("stdin:")) {
      EXPECT_EQ(line.find(kMcpSecret), std::string::npos) << line;
    }
  }
  // Any other failure of the stdin form is the answer.
  fs::remove(log);
  put_fake_claude(bin(), log, "[ \"$2\" = add-json ] && { echo 'bad entry' >&2; exit 1; }\nexit 0\n");
  EXPECT_EQ(set("claude-code"), "bad entry");
  EXPECT_EQ(read_text(log).find("Bearer " + std::string(kMcpSecret) + "|"), std::string::npos);
}

TEST_F(McpTest, ClaudeCodeRunsWithTheToolsEnvironment) {
  // CLAUDE_CONFIG_DIR set only in the login shell: Claude Code writes where the status reads.
  fs::create_directories(home / "cc");
  shell_vars["CLAUDE_CONFIG_DIR"] = (home / "cc").string();
  ScopedEnv own("CLAUDE_CONFIG_DIR", std::nullopt);
  fs::path log = home / "claude.log";
  put_fake_claude(
      bin(), log,
      "printf '%s|%s\\n' \"$CLAUDE_CONFIG_DIR\" \"$PATH\" >> '" + log.string() +
          "'\n[ \"$2\" = add-json ] && [ -n \"$CLAUDE_CONFIG_DIR\" ] && printf '{\"mcpServers\":{\"tolvara\":{}}}' > "
          "\"$CLAUDE_CONFIG_DIR/.claude.json\"\nexit 0\n");
  Json status = set("claude-code");
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_EQ(status["targets"][0]["installed"], true);
  EXPECT_NE(read_text(log).find("\n" + (home / "cc").string() + "|" + environment.search_path() + "\n"),
            std::string::npos)
      << read_text(log);
  // Without it in the tools' environment, the program's own value does not reach Claude Code.
  shell_vars.erase("CLAUDE_CONFIG_DIR");
  ScopedEnv relative("CLAUDE_CONFIG_DIR", "relative/cc");
  fs::remove(log);
  ASSERT_TRUE(set("claude-code", std::nullopt).is_object());
  EXPECT_NE(read_text(log).find("\n|" + environment.search_path() + "\n"), std::string::npos) << read_text(log);
}

TEST_F(McpTest, ClaudeFailuresAndHang) {
  fs::path claude = home / "claude";
  struct Case {
    std::string script, error;
  } cases[] = {
      {"printf '\\n   bad key given  \\nmore\\n' >&2; exit 1\n", "bad key given"},
      {"exit 3\n", "claude mcp failed"},
      {"echo lots; exit 0\n", ""},
  };
  for (const auto& c : cases) {
    put_script(claude, c.script);
    auto r = tools::run_claude_blocking(claude.string(), {"mcp"}, tools::environment_with({{"PATH", "/usr/bin:/bin"}}));
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
  put_script(claude, "sleep 30\n");
  auto r = tools::run_claude_blocking(claude.string(), {"mcp"}, tools::environment_with({{"PATH", "/usr/bin:/bin"}}),
                                      std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Claude Code did not answer within a minute");
}

// ---- A writer killed mid-write ---------------------------------------------------------------

TEST(McpCrashSafety, KilledWriterLeavesOldOrNewContent) {
  TempDir dir;
  fs::path file = dir / "mcp.json";
  const std::string old_text(200000, 'a');
  const std::string new_text(200000, 'b');
  write_text(file, old_text);
  std::mt19937 random(12345);
  for (int i = 0; i < 300; ++i) {
    pid_t pid = test::fork_alone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        (void)tools::write_settings_atomically(file, new_text);
        (void)tools::write_settings_atomically(file, old_text);
      }
    }
    usleep(random() % 3000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string now = read_text(file);
    ASSERT_TRUE(now == old_text || now == new_text) << "after kill " << i << ": " << now.size() << " bytes";
  }
}

// The first backup of a large file, its copier killed at random moments: a backup is there
// whole or not at all, and the next run removes what the killed one left and makes it whole.
TEST(McpCrashSafety, KilledBackupIsWholeOrAbsent) {
  TempDir dir;
  const fs::path file = dir / "mcp.json";
  const fs::path backup = dir / "mcp.json.tolvara-backup";
  std::string content;
  for (int i = 0; content.size() < 4'800'000; ++i) content += "{\"server" + std::to_string(i) + "\": \"x\"},\n";
  write_text(file, content);
  auto others = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path() != file && entry.path() != backup) names.push_back(entry.path().filename().string());
    }
    return names;
  };
  auto backup_is_whole = [&] {
    const std::string copy = read_text(backup);
    return copy.size() == content.size() && copy == content;
  };
  // A copy that a killed program left named beside the backup.
  pid_t pid = test::fork_alone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    files::AtomicWrite how;
    how.replace = false;
    [[maybe_unused]] auto pending = files::PendingFile::create(backup, content, how);
    ::kill(::getpid(), SIGKILL);
  }
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(others().size(), 1u);
  const tools::SettingsBytes copy{content, fs::perms::owner_read | fs::perms::owner_write};
  ASSERT_TRUE(tools::backup_settings_file(file, copy));
  EXPECT_EQ(others(), std::vector<std::string>{});
  ASSERT_TRUE(backup_is_whole());

  // How long one copy takes, to spread the kills over it.
  fs::remove(backup);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(tools::backup_settings_file(file, copy));
  const auto copy_time =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  std::mt19937 random(4242);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int i = 0; i < 300 && (i < 20 || std::chrono::steady_clock::now() < until); ++i) {
    fs::remove(backup);
    pid = test::fork_alone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::error_code ec;;) {
        (void)tools::backup_settings_file(file, copy);
        fs::remove(backup, ec);
      }
    }
    usleep(static_cast<useconds_t>(random() % (2 * copy_time.count() + 1)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (fs::exists(backup)) {
      ASSERT_TRUE(backup_is_whole()) << "after kill " << i;
    }
    ASSERT_TRUE(tools::backup_settings_file(file, copy));  // the next run
    ASSERT_EQ(others(), std::vector<std::string>{}) << "after kill " << i;
    ASSERT_TRUE(backup_is_whole()) << "after kill " << i;
  }
}

// ---- The settings files' lock and paths that are not regular files ----------------------

// A fifo at any settings path: the status, a set and a removal answer at once with an error
// that names it.
TEST_F(McpTest, AFifoAtASettingsPathIsRefusedAtOnce) {
  for (const auto& t : kFileTargets) {
    const fs::path file = home / t.file;
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const std::string refused = file.string() + " is not a regular file; nothing was changed";
    const auto started = std::chrono::steady_clock::now();
    auto status = tools::mcp_target_status(environment);
    ASSERT_FALSE(status) << t.id;
    EXPECT_EQ(status.error().message, refused);
    EXPECT_EQ(set(t.id), refused);
    EXPECT_EQ(set(t.id, std::nullopt), refused);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << t.id;
    EXPECT_TRUE(fs::is_fifo(file));
    fs::remove(file);
  }
}

// Another process that holds a lock file until the object goes, which kills it. It is a
// shell that takes the lock with flock(1) and keeps it while it waits for a line on its
// standard input, a pipe whose other end only this process holds: it holds the lock as a
// process of its own whatever threads this one runs, and lets it go when this process ends,
// however that ends.
class OtherHolder {
 public:
  explicit OtherHolder(const fs::path& file) {
    std::vector<std::string> args{"/bin/sh", "-c", "umask 077 && exec 9>>\"$1\" && flock -w 5 9 && printf 1 && read -r _",
                                  "sh", file.string()};
    const auto argv = test::null_terminated(args);
    int ready[2], input[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(input, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), ::environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ::close(input[0]);
    input_ = input[1];
    char byte = 0;
    holds_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == '1';
    ::close(ready[0]);
  }
  ~OtherHolder() { end(); }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;
  bool holds() const { return holds_; }
  void end() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool holds_ = false;
};

class SettingsLockTest : public McpTest {
 protected:
  TempDir tmp;
  ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
};

// Another process holds the lock: the wait ends at its limit with an error that names the
// lock file, and the lock is free once that process is killed.
TEST_F(SettingsLockTest, TheWaitHasALimitAndErrorsNameTheFile) {
  auto file = tools::SettingsFilesLock::lock_file();
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(*file, data_folder() / "settings-files.lock");
  OtherHolder holder(*file);
  ASSERT_TRUE(holder.holds());
  auto busy = tools::SettingsFilesLock::acquire(std::chrono::milliseconds(200));
  holder.end();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find("held the lock for too long"), std::string::npos) << busy.error();
  EXPECT_NE(busy.error().find(file->string()), std::string::npos) << busy.error();
  EXPECT_TRUE(tools::SettingsFilesLock::acquire(std::chrono::milliseconds(200)));
}

// Where the place cannot hold a lock (a link, a folder or a fifo at the lock file's path, a
// file system whose flock answers ENOLCK, EOPNOTSUPP or EINVAL), setting and removing the
// MCP entry go on unlocked, and the reason is logged once.
TEST_F(SettingsLockTest, WhereThePlaceCannotLockSetAndRemoveGoOn) {
  TempDir logs;
  log::init(log::Console::none, log::FileOptions{.folder = logs.path()});
  for (const auto& place : kUnlockablePlaces) {
    SCOPED_TRACE(place.name);
    TempDir data;  // a data folder of its own: the reason is said once per lock file
    ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
    auto file = tools::SettingsFilesLock::lock_file();
    ASSERT_TRUE(file) << file.error().message;
    UnlockableAt unlockable(place, *file);
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(set("cursor").is_object());
      EXPECT_NE(read_text(home / ".cursor/mcp.json").find(kMcpSecret), std::string::npos);
      ASSERT_TRUE(set("cursor", std::nullopt).is_object());
      EXPECT_EQ(read_text(home / ".cursor/mcp.json").find(kMcpSecret), std::string::npos);
    }
    log::flush();
    const std::string said = read_text(logs.path() / "tolvara-connect.log");
    const auto first = said.find(file->string());
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_NE(said.find(place.reason), std::string::npos) << said;
    EXPECT_EQ(said.find(file->string(), first + 1), std::string::npos) << "said twice:\n" << said;
    EXPECT_TRUE(unlockable.links_untouched());
  }
  log::init(log::Console::none, std::nullopt);
}

// The lock file cannot be opened for a reason that passes (no descriptors left, an I/O
// error) while another process holds it: a set and a removal are refused at once, without
// the wait for that process, with the reason, and nothing is written.
TEST_F(SettingsLockTest, ALockFileFailureThatPassesRefusesTheChange) {
  auto file = tools::SettingsFilesLock::lock_file();
  ASSERT_TRUE(file) << file.error().message;
  const fs::path cursor = home / ".cursor/mcp.json";
  const fs::path claude = home / ".config/Claude/claude_desktop_config.json";
  ASSERT_TRUE(set("cursor").is_object());
  const std::string cursor_before = read_text(cursor);
  OtherHolder holder(*file);
  ASSERT_TRUE(holder.holds());
  for (const auto& failure : kPassingFailures) {
    SCOPED_TRACE(failure.name);
    OpenFault fault(*file, failure.open_error);
    const auto started = std::chrono::steady_clock::now();
    for (const auto& answer : {set("claude-desktop"), set("cursor", std::nullopt)}) {
      ASSERT_TRUE(answer.is_string()) << answer.dump();
      const std::string refused = answer.get<std::string>();
      EXPECT_THAT(refused, HasSubstr("could not open the lock file " + file->string()));
      EXPECT_THAT(refused, HasSubstr(failure.reason));
      EXPECT_THAT(refused, HasSubstr("nothing was changed"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, tools::SettingsFilesLock::kWaitLimit);
    EXPECT_FALSE(fs::exists(claude));
    EXPECT_EQ(read_text(cursor), cursor_before);
  }
}

// A read-only data folder: an existing lock file is locked through a descriptor opened for
// reading (nothing is said); without one the change goes on unlocked and says why once.
// Setting and removing the MCP entry work either way.
TEST_F(SettingsLockTest, ReadOnlyDataFolderSetAndRemoveGoOn) {
  if (auto reason = ReadOnlyMount::unavailable()) GTEST_SKIP() << *reason;
  TempDir logs;
  log::init(log::Console::none, log::FileOptions{.folder = logs.path()});
  for (const bool lock_file_there : {true, false}) {
    SCOPED_TRACE(lock_file_there ? "the lock file is there" : "no lock file");
    fs::remove_all(data_folder());
    fs::create_directories(data_folder());
    auto file = tools::SettingsFilesLock::lock_file();
    ASSERT_TRUE(file) << file.error().message;
    if (lock_file_there) {
      ASSERT_TRUE(tools::SettingsFilesLock::acquire());
    }
    std::optional<ReadOnlyMount> read_only;
    read_only.emplace(data_folder());
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(set("cursor").is_object());
      EXPECT_NE(read_text(home / ".cursor/mcp.json").find(kMcpSecret), std::string::npos);
      ASSERT_TRUE(set("cursor", std::nullopt).is_object());
      EXPECT_EQ(read_text(home / ".cursor/mcp.json").find(kMcpSecret), std::string::npos);
    }
    read_only.reset();
    log::flush();
    const std::string said = read_text(logs.path() / "tolvara-connect.log");
    const auto first = said.find(file->string());
    if (lock_file_there) {
      EXPECT_EQ(first, std::string::npos) << said;
    } else {
      ASSERT_NE(first, std::string::npos) << said;
      EXPECT_NE(said.find("Read-only file system"), std::string::npos) << said;
      EXPECT_EQ(said.find(file->string(), first + 1), std::string::npos) << "said twice:\n" << said;
    }
  }
  log::init(log::Console::none, std::nullopt);
}

// No data folder to be had: the lock file is in this user's private temporary folder, and a
// folder there that others could write to holds no lock of ours.
TEST_F(SettingsLockTest, WithoutADataFolderTheLockIsInAPrivateFolder) {
  write_text(data_folder(), "a file where the data folder belongs");
  const fs::path folder = tmp / ("com.tolvara.connect-" + std::to_string(::geteuid()));
  auto file = tools::SettingsFilesLock::lock_file();
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(*file, folder / "settings-files.lock");
  EXPECT_TRUE(tools::SettingsFilesLock::acquire());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(set("cursor").is_object());

  // A folder there that others could write to, or that another user made first (taking the
  // name), holds no lock of ours: the lock fails and says so, and the change is refused. Going
  // on unlocked would let anyone turn the lock off.
  fs::permissions(folder, fs::perms::all);
  auto open_folder = tools::SettingsFilesLock::acquire();
  ASSERT_FALSE(open_folder);
  EXPECT_NE(open_folder.error().find(folder.string() + " is not this user's private folder"), std::string::npos)
      << open_folder.error();
  EXPECT_NE(set("cursor", std::nullopt).dump().find("is not this user's private folder"), std::string::npos);
  EXPECT_NE(read_text(home / ".cursor/mcp.json").find(kMcpSecret), std::string::npos);
  fs::permissions(folder, fs::perms::owner_all);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    auto taken = tools::SettingsFilesLock::acquire();
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("is not this user's private folder"), std::string::npos) << taken.error();
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }
  ASSERT_TRUE(set("cursor", std::nullopt).is_object());
  EXPECT_EQ(read_text(home / ".cursor/mcp.json").find(kMcpSecret), std::string::npos);
}

// Run as root with a user's HOME (a sudo that keeps it), a settings file of that user that
// the program replaces stays the user's: its owner and group are kept, its mode owner-only.
TEST(SettingsFileOwner, AFileReplacedAsRootKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const auto path = dir / "config.toml";
  write_text(path, "model = \"o3\"\n");
  ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(tools::write_settings_atomically(path, "model = \"o4\"\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text(path), "model = \"o4\"\n");
}
