// MCP entries set and removed as a user does it: each step a new process of its own
// (mcp_step), with the record of the program's changes lost, spelled otherwise or raced for
// between the steps. Afterwards no file under the home folder holds a key (the backups and
// the program's data folder included) and the user's own settings are there byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "account/key_secrets.hpp"
#include "antigravity/ca.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/json.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/fake_google.hpp"
#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "tools/config_text.hpp"
#include "tools/mcp.hpp"
#include "tools/mcp_toml.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::test;

namespace {

constexpr const char* kKeyA = "0b6c1f7e-2a4d-4c1e-9f3a-5d2b8e7c6a10";
constexpr const char* kSecretA = "tv-0123456789abcdef-abcdef";
constexpr const char* kKeyB = "7d1e2f30-4b5c-4d6e-8f90-a1b2c3d4e5f6";
constexpr const char* kSecretB = "tv-fedcba9876543210-fedcba";

// The user's own file of each target; Codex's last line has no line end, so that the line
// end the program adds before its table shows.
const struct Target {
  std::string id;
  std::string file;  // under the home folder
  std::string users;
} kTargets[] = {
    {"codex", ".codex/config.toml", "model = \"o3\"  # mine"},
    {"cursor", ".cursor/mcp.json", R"({"mcpServers": {"mine": {"url": "https://example.test/mcp"}}})"},
    {"claude-desktop", ".config/Claude/claude_desktop_config.json", R"({"theme": "dark"})"},
};

// All three targets, changed one after the other in each step.
constexpr const char* kAll = "codex,cursor,claude-desktop";
constexpr const char* kAllOk = "ok\nok\nok";

struct StepAnswer {
  int status = -1;
  std::string text;  // "ok" or the error
};

using Vars = std::map<std::string, std::string>;

// The environment of a step: this one's less what points into a home folder and what `vars`
// sets, then `vars`.
std::vector<std::string> step_environment(const Vars& vars) {
  std::vector<std::string> env;
  for (char** at = environ; *at; ++at) {
    std::string_view entry(*at);
    const std::string name(entry.substr(0, entry.find('=')));
    if (name == "HOME" || name.starts_with("XDG_") || name == "CODEX_HOME" || name == "CLAUDE_CONFIG_DIR" ||
        vars.contains(name)) {
      continue;
    }
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

// Starts the program; `wait_step` gives what it printed and its status.
pid_t start_program(const Vars& vars, std::vector<std::string> argv, int& out) {
  auto env = step_environment(vars);
  const auto a = test::null_terminated(argv), e = test::null_terminated(env);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  out = pipe_fds[0];
  return pid;
}

// Starts mcp_step with the arguments.
pid_t start_step(const Vars& vars, const std::vector<std::string>& args, int& out) {
  std::vector<std::string> argv{TVA_MCP_STEP};
  argv.insert(argv.end(), args.begin(), args.end());
  return start_program(vars, argv, out);
}

StepAnswer wait_step(pid_t pid, int out) {
  StepAnswer answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (answer.text.ends_with('\n')) answer.text.pop_back();
  return answer;
}

StepAnswer step(const Vars& vars, const std::vector<std::string>& args) {
  int out = -1;
  const pid_t pid = start_step(vars, args, out);
  if (pid < 0) return {};
  return wait_step(pid, out);
}

// The step run from another install of it: a copy at `program`.
StepAnswer step_at(const fs::path& program, const Vars& vars, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  int out = -1;
  const pid_t pid = start_program(vars, args, out);
  if (pid < 0) return {};
  return wait_step(pid, out);
}

std::vector<std::string> set_args(const std::string& target, bool other_key = false) {
  return {target, other_key ? kKeyB : kKeyA, other_key ? kSecretB : kSecretA};
}

// Every regular file under the folder that holds either key, links not followed.
std::vector<std::string> files_with_a_key(const fs::path& folder) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string text = read_text(it->path());
    if (text.find(kSecretA) != std::string::npos || text.find(kSecretB) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

class McpRestartTest : public ::testing::Test {
 public:
  fs::path home() const { return root / "home"; }
  fs::path data_folder() const { return home() / ".local/share/com.tolvara.connect"; }
  fs::path record() const { return data_folder() / "mcp-files.json"; }
  Vars vars() const { return {{"HOME", home().string()}}; }
  // What a start of the test's image (or of its unpacked copy) is given: its own temporary
  // folder, the program inside it, and the stand-in service when there is one.
  Vars image_vars(const FakeService* service = nullptr) const {
    fs::create_directories(root / "tmp");
    Vars v = vars();
    v["TMPDIR"] = (root / "tmp").string();
    v["TVA_IMAGE_PROGRAM"] = "mcp_step";
    if (service) v["MCP_STEP_SERVICE"] = service->origin();
    return v;
  }

  // After a flow of `target` that ended with a removal: no key anywhere, no backup of a file
  // the user did not have, the user's file kept whole in its backup, and (for Codex, whose
  // text the program edits in place) the user's bytes back in the file itself.
  void expect_users_settings_kept(const Target& t, bool users_file, const std::string& name,
                                  bool line_end_may_be_lost = false, std::optional<fs::path> file_at = {}) {
    const fs::path file = file_at.value_or(home() / t.file);
    fs::path backup = file;
    backup += ".tolvara-backup";
    EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{}) << name;
    if (!users_file) {
      EXPECT_FALSE(fs::exists(backup)) << name;
      return;
    }
    EXPECT_EQ(read_text(backup), t.users) << name;
    if (t.id == "codex") {
      const std::string now = read_text(file);
      if (line_end_may_be_lost && now == t.users + "\n") return;
      EXPECT_EQ(now, t.users) << name;
    } else {
      // The user's members, and the empty server list that the removal leaves.
      json::Json kept = *json::parse(t.users);
      if (!kept.contains("mcpServers")) kept["mcpServers"] = json::Json::object();
      EXPECT_EQ(*json::parse(read_text(file)), kept) << name;
    }
  }

  TempDir root;
};

}  // namespace

// The record lost in each way a user or a crash loses it, between every two steps.
TEST_F(McpRestartTest, ALostRecordNeverPutsAKeyIntoABackup) {
  const struct Loss {
    std::string name;
    std::function<void(const McpRestartTest&)> lose;
  } losses[] = {
      {"data folder removed", [](const McpRestartTest& t) { fs::remove_all(t.data_folder()); }},
      {"record deleted", [](const McpRestartTest& t) { fs::remove(t.record()); }},
      {"record cut in half",
       [](const McpRestartTest& t) {
         if (fs::exists(t.record())) fs::resize_file(t.record(), fs::file_size(t.record()) / 2);
       }},
      {"record junk", [](const McpRestartTest& t) { write_text(t.record(), "\x01 junk {{"); }},
      {"record empty", [](const McpRestartTest& t) { write_text(t.record(), ""); }},
      {"record of another shape", [](const McpRestartTest& t) { write_text(t.record(), R"({"files": {"a": 1}})"); }},
      {"record a symlink",
       [](const McpRestartTest& t) {
         write_text(t.root / "elsewhere.json", R"({"files": []})");
         fs::remove(t.record());
         fs::create_symlink(t.root / "elsewhere.json", t.record());
       }},
      {"record mode 0000", [](const McpRestartTest& t) { ::chmod(t.record().c_str(), 0); }},
  };
  for (const auto& loss : losses) {
    for (bool users_file : {false, true}) {
      const std::string name = loss.name + (users_file ? ", the user's files" : ", no files");
      fs::remove_all(home());
      fs::create_directories(data_folder());
      for (const auto& t : kTargets) {
        if (users_file) write_text(home() / t.file, t.users);
      }
      ASSERT_EQ(step(vars(), set_args(kAll)).text, kAllOk) << name;
      loss.lose(*this);
      ASSERT_EQ(step(vars(), set_args(kAll, true)).text, kAllOk) << name;
      loss.lose(*this);
      ASSERT_EQ(step(vars(), {kAll}).text, kAllOk) << name;
      for (const auto& t : kTargets) {
        expect_users_settings_kept(t, users_file, name + ", " + t.id, /*line_end_may_be_lost=*/true);
      }
    }
  }
}

// A file that holds the program's entry with no record of it (as an earlier version left
// it), and a user who deleted the first backup: no backup of the entry is made.
TEST_F(McpRestartTest, AFileHoldingTheEntryIsNeverBackedUp) {
  for (const auto& t : kTargets) write_text(home() / t.file, t.users);
  ASSERT_EQ(step(vars(), set_args(kAll)).text, kAllOk);
  for (const auto& t : kTargets) {
    const fs::path backup = home() / (t.file + ".tolvara-backup");
    ASSERT_EQ(read_text(backup), t.users) << t.id;
    fs::remove(backup);
  }
  fs::remove_all(data_folder());
  ASSERT_EQ(step(vars(), set_args(kAll, true)).text, kAllOk);
  ASSERT_EQ(step(vars(), {kAll}).text, kAllOk);
  for (const auto& t : kTargets) EXPECT_FALSE(fs::exists(home() / (t.file + ".tolvara-backup"))) << t.id;
  EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{});
}

// An entry of the same name that the user wrote is the user's: the backup keeps it.
TEST_F(McpRestartTest, TheUsersOwnEntryOfThatNameIsBackedUp) {
  const struct {
    std::string id, file, users;
  } cases[] = {
      {"codex", ".codex/config.toml", "[mcp_servers.tolvara]\ncommand = \"npx\"\nargs = [\"-y\", \"tolvara-mcp\"]\n"},
      {"cursor", ".cursor/mcp.json", R"({"mcpServers": {"tolvara": {"command": "npx", "args": ["tolvara-mcp"]}}})"},
  };
  for (const auto& c : cases) write_text(home() / c.file, c.users);
  ASSERT_EQ(step(vars(), set_args("codex,cursor")).text, "ok\nok");
  ASSERT_EQ(step(vars(), {"codex,cursor"}).text, "ok\nok");
  for (const auto& c : cases) EXPECT_EQ(read_text(home() / (c.file + ".tolvara-backup")), c.users) << c.id;
  EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{});
}

// A data folder that cannot be made: the settings files are changed as ever, without a
// record; where the record is needed (the line end the program adds) nothing is changed.
TEST_F(McpRestartTest, AnUnwritableDataFolder) {
  for (bool users_file : {false, true}) {
    const std::string name = users_file ? "the user's files" : "no files";
    fs::remove_all(home());
    write_text(data_folder(), "a file where the data folder belongs");
    if (users_file) {
      const Target& codex = kTargets[0];
      write_text(home() / codex.file, codex.users);
      const StepAnswer refused = step(vars(), set_args("codex"));
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.text.find((home() / codex.file).string()), std::string::npos) << refused.text;
      EXPECT_NE(refused.text.find("nothing was changed"), std::string::npos) << refused.text;
      EXPECT_EQ(read_text(home() / codex.file), codex.users);
      EXPECT_FALSE(fs::exists(home() / (codex.file + ".tolvara-backup")));
      // With a line end of its own the file needs no record.
      for (const auto& t : kTargets) write_text(home() / t.file, t.id == "codex" ? t.users + "\n" : t.users);
    }
    ASSERT_EQ(step(vars(), set_args(kAll)).text, kAllOk) << name;
    ASSERT_EQ(step(vars(), set_args(kAll, true)).text, kAllOk) << name;
    ASSERT_EQ(step(vars(), {kAll}).text, kAllOk) << name;
    for (const auto& t : kTargets) {
      if (!users_file || t.id != "codex") {
        expect_users_settings_kept(t, users_file, name + ", " + t.id);
        continue;
      }
      EXPECT_EQ(read_text(home() / t.file), t.users + "\n");
      EXPECT_EQ(read_text(home() / (t.file + ".tolvara-backup")), t.users + "\n");
    }
  }
}

// The same file reached under other spellings of its path between the steps, through a
// folder that moved away and back, and under a folder name that is not UTF-8: the record
// still finds it.
TEST_F(McpRestartTest, OtherSpellingsOfThePathFindTheRecord) {
  const fs::path link = root / "home-link";
  const struct Spelling {
    std::string name;
    std::vector<Vars> steps;  // the set, the set with the other key, the removal
  } spellings[] = {
      {"HOME through a symbolic link",
       {{{"HOME", link.string()}}, {{"HOME", home().string()}}, {{"HOME", link.string()}}}},
      {"CODEX_HOME with a dot",
       {{{"HOME", home().string()}},
        {{"HOME", home().string()}, {"CODEX_HOME", home().string() + "/./.codex"}},
        {{"HOME", home().string()}}}},
  };
  for (const auto& s : spellings) {
    fs::remove_all(home());
    fs::remove(link);
    fs::create_directories(home());
    fs::create_directory_symlink(home(), link);
    for (const auto& t : kTargets) write_text(home() / t.file, t.users);
    ASSERT_EQ(step(s.steps[0], set_args(kAll)).text, kAllOk) << s.name;
    ASSERT_EQ(step(s.steps[1], set_args(kAll, true)).text, kAllOk) << s.name;
    ASSERT_EQ(step(s.steps[2], {kAll}).text, kAllOk) << s.name;
    for (const auto& t : kTargets) expect_users_settings_kept(t, true, s.name + ", " + t.id);
  }

  // Codex's folder moved away while another target is set, then back.
  fs::remove_all(home());
  write_text(home() / kTargets[0].file, kTargets[0].users);
  ASSERT_EQ(step(vars(), set_args("codex")).text, "ok");
  fs::rename(home() / ".codex", home() / ".codex-away");
  ASSERT_EQ(step(vars(), set_args("cursor")).text, "ok");
  ASSERT_EQ(step(vars(), set_args("codex", true)).text, "ok");  // a new file, made by the program
  ASSERT_EQ(step(vars(), {"codex"}).text, "ok");
  fs::remove_all(home() / ".codex");
  fs::rename(home() / ".codex-away", home() / ".codex");
  ASSERT_EQ(step(vars(), {"codex"}).text, "ok");
  ASSERT_EQ(step(vars(), {"cursor"}).text, "ok");
  expect_users_settings_kept(kTargets[0], true, "moved folder");

  // Folder names that are not UTF-8: the home folder's and Codex's own.
  const fs::path odd_home = root / "h\xff\xfe";
  for (const auto& t : kTargets) write_text(odd_home / t.file, t.users);
  const Vars odd_home_vars{{"HOME", odd_home.string()}};
  ASSERT_EQ(step(odd_home_vars, set_args(kAll)).text, kAllOk);
  ASSERT_EQ(step(odd_home_vars, set_args(kAll, true)).text, kAllOk);
  ASSERT_EQ(step(odd_home_vars, {kAll}).text, kAllOk);
  for (const auto& t : kTargets) expect_users_settings_kept(t, true, "odd home, " + t.id, false, odd_home / t.file);
  const fs::path odd_codex = home() / "codex-\xc3\x28";
  write_text(odd_codex / "config.toml", kTargets[0].users);
  const Vars odd{{"HOME", home().string()}, {"CODEX_HOME", odd_codex.string()}};
  ASSERT_EQ(step(odd, set_args("codex")).text, "ok");
  ASSERT_EQ(step(odd, set_args("codex", true)).text, "ok");
  ASSERT_EQ(step(odd, {"codex"}).text, "ok");
  expect_users_settings_kept(kTargets[0], true, "odd CODEX_HOME", false, odd_codex / "config.toml");
}

// A record with many notes in it: the first is still found after the 65th.
TEST_F(McpRestartTest, TheRecordKeepsManyFiles) {
  const Target& codex = kTargets[0];
  write_text(home() / codex.file, codex.users);
  ASSERT_EQ(step(vars(), set_args("codex")).text, "ok");
  json::Json record = *json::parse(read_text(this->record()));
  ASSERT_EQ(record["files"].size(), 1u);
  for (int i = 0; i < 70; ++i) {
    record["files"].push_back(json::Json::object({{"path", (root / ("gone" + std::to_string(i))).string()}}));
  }
  write_text(this->record(), json::pretty(record));
  Vars other = vars();
  other["CODEX_HOME"] = (home() / "codex-other").string();
  write_text(home() / "codex-other/config.toml", codex.users);
  ASSERT_EQ(step(other, set_args("codex")).text, "ok");
  ASSERT_EQ(step(vars(), {"codex"}).text, "ok");
  ASSERT_EQ(step(other, {"codex"}).text, "ok");
  EXPECT_EQ(read_text(home() / codex.file), codex.users);
  EXPECT_EQ(read_text(home() / "codex-other/config.toml"), codex.users);
}

// Two processes changing settings files at once, each needing its record: none is lost,
// whether they change two files or the same one.
TEST_F(McpRestartTest, TwoProcessesAtOnceKeepBothRecords) {
  const fs::path one = home() / "codex-one", two = home() / "codex-two";
  for (int round = 0; round < 4; ++round) {
    fs::remove_all(home());
    write_text(one / "config.toml", kTargets[0].users);
    write_text(two / "config.toml", kTargets[0].users);
    // Two files in even rounds, the same file in odd ones.
    Vars v1 = vars(), v2 = vars();
    v1["CODEX_HOME"] = one.string();
    v2["CODEX_HOME"] = round % 2 ? one.string() : two.string();
    for (const auto& args : {set_args("codex"), set_args("codex", true), std::vector<std::string>{"codex"}}) {
      int out1 = -1, out2 = -1;
      const pid_t p1 = start_step(v1, args, out1);
      const pid_t p2 = start_step(v2, args, out2);
      ASSERT_EQ(wait_step(p1, out1).text, "ok") << round;
      ASSERT_EQ(wait_step(p2, out2).text, "ok") << round;
    }
    EXPECT_EQ(read_text(one / "config.toml"), kTargets[0].users) << round;
    EXPECT_EQ(read_text(two / "config.toml"), kTargets[0].users) << round;
    EXPECT_EQ(read_text(one / "config.toml.tolvara-backup"), kTargets[0].users) << round;
    EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{}) << round;
  }
}

// ---- Entries of the program's name that are the user's ----------------------------------

namespace {

constexpr const char* kUsersSecret = "tv-1111222233334444-userky";

// The program's own entry as mcp_step writes it, for a key.
std::string step_executable() { return fs::canonical(TVA_MCP_STEP).string(); }
std::string codex_entry(const std::string& command, const std::string& url, const std::string& extra = "") {
  return "[mcp_servers.tolvara]\ncommand = \"" + command + "\"\nargs = [\"--mcp\"]\n" + extra +
         "env = { TOLVARA_API_KEY = \"" + kUsersSecret + "\", TOLVARA_MCP_URL = \"" + url + "\" }\n";
}
json::Json bridge_entry(const std::string& command, const std::string& url) {
  return json::Json::object(
      {{"command", command},
       {"args", json::Json::array({"--mcp"})},
       {"env", json::Json::object({{"TOLVARA_API_KEY", kUsersSecret}, {"TOLVARA_MCP_URL", url}})}});
}
json::Json remote_entry(const std::string& url) {
  return json::Json::object(
      {{"url", url}, {"headers", json::Json::object({{"Authorization", std::string("Bearer ") + kUsersSecret}})}});
}
std::string json_file(const json::Json& entry) {
  json::Json root = json::Json::object();
  root["theme"] = "dark";
  root["mcpServers"] = json::Json::object({{"mine", json::Json::object({{"url", "https://example.test/mcp"}})}});
  root["mcpServers"]["tolvara"] = entry;
  return json::pretty(root);
}

// The regular files beside `file` under its backup names, by name.
std::map<std::string, std::string> backups_of(const fs::path& file) {
  std::map<std::string, std::string> found;
  const std::string base = file.filename().string() + ".tolvara-backup";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(base) && entry.is_regular_file() && !entry.is_symlink()) {
      found[name] = read_text(entry.path());
    }
  }
  return found;
}

// Codex's own command reads the config.toml (left out when the tests were built without it).
void expect_codex_reads(const fs::path& config, const std::string& name) {
#ifdef TVA_REAL_CODEX
  const fs::path folder = config.parent_path();
  int out = -1;
  const pid_t pid = start_program({{"HOME", folder.string()}, {"CODEX_HOME", folder.string()}},
                                  {TVA_REAL_CODEX, "mcp", "list", "--json"}, out);
  ASSERT_GT(pid, 0) << name;
  const StepAnswer read = wait_step(pid, out);
  EXPECT_EQ(read.status, 0) << name << ": Codex did not read\n" << read_text(config) << "\n" << read.text;
#else
  (void)config;
  (void)name;
#endif
}

}  // namespace

// A "tolvara" entry that is not exactly the one the program writes is the user's: a set and
// then a removal, each in a new process, leave it byte for byte in a backup, and no key of
// the program's in any.
TEST_F(McpRestartTest, AnEntryNotExactlyTheProgramsIsKeptInABackup) {
  const std::string exe = step_executable(), url = tools::mcp_url();
  const std::string colleague = "/opt/colleague/tolvara-connect", self_hosted = "https://mcp.internal.test/v1/mcp";
  auto with = [](json::Json entry, const std::string& path, json::Json value) {
    json::Json* at = &entry;
    std::string rest = path;
    for (auto dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
      at = &(*at)[rest.substr(0, dot)];
      rest = rest.substr(dot + 1);
    }
    (*at)[rest] = std::move(value);
    return entry;
  };
  json::Json older = bridge_entry(exe, url);
  older["env"].erase("TOLVARA_MCP_URL");
  const struct Case {
    std::string name;
    std::size_t target;  // in kTargets
    std::string users;
  } cases[] = {
      {"a colleague's entry", 0, "model = \"o3\"\n\n" + codex_entry(colleague, url)},
      {"a self-hosted endpoint", 0, codex_entry(exe, self_hosted)},
      {"a start-up limit added", 0, codex_entry(exe, url, "startup_timeout_sec = 30\n")},
      {"a wrapper command", 0, codex_entry("/home/me/bin/with-proxy", url)},
      {"a comment in the table", 0, codex_entry(exe, url, "# keep this\n")},
      {"its environment as a table of its own", 0,
       "[mcp_servers.tolvara]\ncommand = \"" + exe + "\"\nargs = [\"--mcp\"]\n\n[mcp_servers.tolvara.env]\n" +
           "TOLVARA_API_KEY = \"" + kUsersSecret + "\"\nTOLVARA_MCP_URL = \"" + url + "\"\n"},
      {"a colleague's entry", 1, json_file(bridge_entry(colleague, url))},
      {"a self-hosted endpoint with a header of its own", 1,
       json_file(with(remote_entry(self_hosted), "headers.X-Team", "blue"))},
      {"a header added", 1, json_file(with(remote_entry(url), "headers.X-Proxy-Auth", "mine"))},
      {"a colleague's entry", 2, json_file(bridge_entry(colleague, url))},
      {"a self-hosted endpoint", 2, json_file(bridge_entry(exe, self_hosted))},
      {"a proxy variable added", 2, json_file(with(bridge_entry(exe, url), "env.HTTPS_PROXY", "http://proxy:3128"))},
      {"an older entry", 2, json_file(older)},
  };
  for (const auto& c : cases) {
    const Target& t = kTargets[c.target];
    const std::string name = t.id + ": " + c.name;
    const fs::path file = home() / t.file;
    fs::remove_all(home());
    write_text(file, c.users);
    ASSERT_EQ(step(vars(), set_args(t.id)).text, "ok") << name;
    if (t.id == "codex") expect_codex_reads(file, name);
    ASSERT_EQ(step(vars(), {t.id}).text, "ok") << name;
    if (t.id == "codex") expect_codex_reads(file, name);
    EXPECT_EQ(backups_of(file),
              (std::map<std::string, std::string>{{file.filename().string() + ".tolvara-backup", c.users}}))
        << name;
    EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{}) << name;
  }
}

// The user puts an entry of their own in place of the program's after the first backup: the
// next change copies the file with it under the next free name before it drops the entry.
TEST_F(McpRestartTest, AUsersEntryPutInAfterTheFirstBackupIsKept) {
  const std::string colleague = "/opt/colleague/tolvara-connect";
  std::map<std::string, std::string> replaced;
  for (const auto& t : kTargets) write_text(home() / t.file, t.users);
  ASSERT_EQ(step(vars(), set_args(kAll)).text, kAllOk);
  for (const auto& t : kTargets) {
    replaced[t.id] = t.id == "codex" ? t.users + "\n\n" + codex_entry(colleague, tools::mcp_url())
                                     : json_file(bridge_entry(colleague, tools::mcp_url()));
    write_text(home() / t.file, replaced[t.id]);
  }
  ASSERT_EQ(step(vars(), set_args(kAll, true)).text, kAllOk);
  ASSERT_EQ(step(vars(), {kAll}).text, kAllOk);
  for (const auto& t : kTargets) {
    const fs::path file = home() / t.file;
    const std::string base = file.filename().string() + ".tolvara-backup";
    EXPECT_EQ(backups_of(file), (std::map<std::string, std::string>{{base, t.users}, {base + ".1", replaced[t.id]}}))
        << t.id;
    if (t.id == "codex") expect_codex_reads(file, t.id);
  }
  EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{});
}

// Only a regular file takes the backup name. Whatever else is there stays as it was (a link
// is not followed, a fifo not opened), and the copy goes under the next free name.
TEST_F(McpRestartTest, WhateverElseIsAtTheBackupNameIsLeftAlone) {
  const struct Kind {
    std::string name;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    std::function<bool(const fs::path& at, const fs::path& elsewhere)> unchanged;
  } kinds[] = {
      {"a folder", [](const fs::path& at, const fs::path&) { write_text(at / "inside", "mine"); },
       [](const fs::path& at, const fs::path&) { return fs::is_directory(at) && read_text(at / "inside") == "mine"; }},
      {"a link to a file elsewhere",
       [](const fs::path& at, const fs::path& elsewhere) {
         write_text(elsewhere, "elsewhere");
         fs::create_symlink(elsewhere, at);
       },
       [](const fs::path& at, const fs::path& elsewhere) {
         return fs::read_symlink(at) == elsewhere && read_text(elsewhere) == "elsewhere";
       }},
      {"a dangling link", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); },
       [](const fs::path& at, const fs::path& elsewhere) {
         return fs::read_symlink(at) == elsewhere && !fs::exists(fs::symlink_status(elsewhere));
       }},
      {"a user's file that is not a backup",
       [](const fs::path& at, const fs::path&) { write_text(at, "notes of mine"); },
       [](const fs::path& at, const fs::path&) { return read_text(at) == "notes of mine"; }},
      {"a fifo", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); },
       [](const fs::path& at, const fs::path&) { return fs::is_fifo(fs::symlink_status(at)); }},
  };
  for (const auto& kind : kinds) {
    fs::remove_all(root / "elsewhere");
    fs::remove_all(home());
    fs::create_directories(root / "elsewhere");
    for (const auto& t : kTargets) {
      const fs::path file = home() / t.file;
      write_text(file, t.users);
      kind.make(home() / (t.file + ".tolvara-backup"), root / "elsewhere" / t.id);
    }
    ASSERT_EQ(step(vars(), set_args(kAll)).text, kAllOk) << kind.name;
    ASSERT_EQ(step(vars(), {kAll}).text, kAllOk) << kind.name;
    for (const auto& t : kTargets) {
      const fs::path file = home() / t.file;
      const std::string name = kind.name + ", " + t.id;
      EXPECT_TRUE(kind.unchanged(home() / (t.file + ".tolvara-backup"), root / "elsewhere" / t.id)) << name;
      EXPECT_EQ(read_text(home() / (t.file + ".tolvara-backup.1")), t.users) << name;
      EXPECT_FALSE(fs::exists(home() / (t.file + ".tolvara-backup.2"))) << name;
      if (t.id == "codex") {
        EXPECT_EQ(read_text(file), t.users) << name;
        expect_codex_reads(file, name);
      }
    }
    EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{}) << kind.name;
  }
}

// A fifo at the settings path: each change answers at once with an error that names it, and
// the fifo stays.
TEST_F(McpRestartTest, AFifoAtTheSettingsPathIsRefusedByName) {
  for (const auto& t : kTargets) {
    fs::create_directories((home() / t.file).parent_path());
    ASSERT_EQ(::mkfifo((home() / t.file).c_str(), 0600), 0);
  }
  std::string refused;
  for (const auto& t : kTargets) {
    if (!refused.empty()) refused += "\n";
    refused += (home() / t.file).string() + " is not a regular file; nothing was changed";
  }
  for (const auto& args : {set_args(kAll), std::vector<std::string>{kAll}}) {
    int out = -1;
    const pid_t pid = start_step(vars(), args, out);
    ASSERT_GT(pid, 0);
    // A step that waits on the fifo is ended, and fails the test, rather than left behind.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "the step did not answer";
        break;
      }
      ::usleep(10000);
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    if (::waitpid(pid, &status, 0) < 0 && errno != ECHILD) ADD_FAILURE() << "waitpid";
    while (text.ends_with('\n')) text.pop_back();
    EXPECT_EQ(text, refused);
  }
  for (const auto& t : kTargets) EXPECT_TRUE(fs::is_fifo(home() / t.file)) << t.id;
}

// ---- Backups on file systems that cannot take them as usual -------------------------------

namespace {

// Runs the program in a mount namespace of its own; nothing when this test cannot make one
// (it needs root, and a system that lets root make one).
std::optional<StepAnswer> in_mount_namespace(const Vars& vars, std::vector<std::string> argv) {
  if (::geteuid() != 0) return std::nullopt;
  int probe_out = -1;
  const pid_t probe = start_program({}, {"unshare", "-m", "true"}, probe_out);
  if (probe < 0 || wait_step(probe, probe_out).status != 0) return std::nullopt;
  argv.insert(argv.begin(), {"unshare", "-m", "--propagation", "private"});
  int out = -1;
  const pid_t pid = start_program(vars, argv, out);
  if (pid < 0) return std::nullopt;
  return wait_step(pid, out);
}

std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// A full file system, before the backup and after it: the user's file stays as it was, the
// answer names the file, and a backup that was made is whole.
TEST_F(McpRestartTest, AFullFileSystemChangesNothingAndNamesTheFile) {
  const fs::path folder = home() / ".cursor";
  const fs::path file = folder / "mcp.json", backup = folder / "mcp.json.tolvara-backup";
  fs::create_directories(folder);
  const struct Case {
    std::size_t size;  // of the user's file, on a file system of 64 KiB
    std::string answer;
    std::vector<std::string> names;  // in the folder afterwards
  } cases[] = {
      {40000,
       "could not back up " + file.string() + " to " + backup.string() +
           " (No space left on device); nothing was changed",
       {"mcp.json"}},
      {24000,
       "could not write " + file.string() + ": No space left on device; it was left as it was",
       {"mcp.json", "mcp.json.tolvara-backup"}},
  };
  for (const auto& c : cases) {
    const std::string users = R"({"mine": ")" + std::string(c.size, 'x') + "\"}";
    write_text(root / "users.json", users);
    fs::remove_all(root / "after");
    fs::create_directories(root / "after");
    const std::string script = "mount -t tmpfs -o size=64k tmpfs " + shell_word(folder.string()) + " || exit 90\n" +
                               "cp " + shell_word((root / "users.json").string()) + " " + shell_word(file.string()) +
                               " || exit 91\n" + TVA_MCP_STEP + " cursor " + kKeyA + " " + kSecretA + "\n" + "cp -a " +
                               shell_word(folder.string()) + "/. " + shell_word((root / "after").string()) + "\n";
    auto answer = in_mount_namespace(vars(), {"sh", "-c", script});
    if (!answer) GTEST_SKIP() << "needs root for a mount namespace";
    if (answer->status == 90) GTEST_SKIP() << "no tmpfs mount here";
    EXPECT_EQ(answer->text, c.answer) << c.size;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "after")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.size;
    EXPECT_EQ(read_text(root / "after/mcp.json"), users) << c.size;
    if (c.names.size() > 1) {
      EXPECT_EQ(read_text(root / "after/mcp.json.tolvara-backup"), users) << c.size;
    }
  }
}

// A file system without hard links or a rename that refuses to replace: the backup is made
// all the same, whole, and the steps go on as anywhere else.
TEST_F(McpRestartTest, BackupsWithoutHardLinksOrNoReplaceRenames) {
#ifndef TVA_PLAIN_FS
  GTEST_SKIP() << "built without the FUSE library";
#else
  const Target& t = kTargets[1];
  const fs::path folder = home() / ".cursor", backing = root / "backing";
  fs::create_directories(folder);
  write_text(backing / "mcp.json", t.users);
  const std::string step = TVA_MCP_STEP;
  const std::string script = "ln " + shell_word((folder / "mcp.json").string()) + " " +
                             shell_word((folder / "link").string()) + " 2>/dev/null && echo linked\n" + step +
                             " cursor " + kKeyA + " " + kSecretA + "\n" + step + " cursor " + kKeyB + " " + kSecretB +
                             "\n" + step + " cursor\n";
  auto answer = in_mount_namespace(vars(), {TVA_PLAIN_FS, backing.string(), folder.string(), "sh", "-c", script});
  if (!answer) GTEST_SKIP() << "needs root for a mount namespace";
  if (answer->status == 3) GTEST_SKIP() << "no FUSE mount here";
  EXPECT_EQ(answer->text, "ok\nok\nok");
  EXPECT_EQ(read_text(backing / "mcp.json.tolvara-backup"), t.users);
  EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(backing)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mcp.json", "mcp.json.tolvara-backup"}));
#endif
}

// The program started from two installs in turn (moved, or an AppImage whose mount has gone
// since): its own entry names the install that wrote it last and, its key being one the
// program keeps, is replaced and removed without a copy. An entry of the same form with a
// key the program does not keep (a colleague's) is the user's and is copied first.
TEST_F(McpRestartTest, TheProgramsEntryStaysItsOwnWhenTheProgramMoves) {
  const fs::path installs[] = {root / "a" / "mcp_step", root / "b" / "mcp_step"};
  for (const auto& at : installs) {
    fs::create_directories(at.parent_path());
    fs::copy_file(TVA_MCP_STEP, at);
  }
  const std::string targets = "codex,claude-desktop";
  const fs::path codex = home() / ".codex/config.toml";
  const fs::path desktop = home() / ".config/Claude/claude_desktop_config.json";
  for (int i : {0, 1, 0}) {
    ASSERT_EQ(step_at(installs[i], vars(), set_args(targets)).text, "ok\nok") << i;
    EXPECT_NE(read_text(codex).find(json::Json(installs[i].string()).dump()), std::string::npos) << i;
    EXPECT_NE(read_text(desktop).find(json::Json(installs[i].string()).dump()), std::string::npos) << i;
  }
  ASSERT_EQ(step_at(installs[1], vars(), {targets, kKeyA, kSecretA, "remove"}).text, "ok\nok");
  EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{});

  // A colleague's entry, exactly the program's form, naming the other install.
  const std::string url = tools::mcp_url();
  const std::string colleagues_codex = "[mcp_servers.tolvara]\ncommand = \"" + installs[1].string() +
                                       "\"\nargs = [\"--mcp\"]\nenv = { TOLVARA_API_KEY = \"" + kSecretB +
                                       "\", TOLVARA_MCP_URL = \"" + url + "\" }\n";
  json::Json entry = tools::bridge_server_entry(installs[1].string(), kSecretB);
  const std::string colleagues_desktop = json::pretty(tools::insert_mcp_server(json::Json::object(), entry)) + "\n";
  write_text(codex, colleagues_codex);
  write_text(desktop, colleagues_desktop);
  ASSERT_EQ(step_at(installs[0], vars(), set_args(targets)).text, "ok\nok");
  EXPECT_EQ(read_text(fs::path(codex.string() + ".tolvara-backup")), colleagues_codex);
  EXPECT_EQ(read_text(fs::path(desktop.string() + ".tolvara-backup")), colleagues_desktop);
}

// Each step is a restarted program signed in to the service, which has revealed no key yet:
// an entry that another install wrote is the program's own when the account's list has its
// key (revealed to compare), so neither a set with another key nor a removal copies it; one
// with a key the account does not have is copied; and a step that cannot ask (signed in
// nowhere) keeps the entry the user's and copies it.
TEST_F(McpRestartTest, AfterARestartTheAccountTellsWhichKeysAreTheProgramsOwn) {
  test::FakeService service;
  const std::string other_key = "5a0c7e2b-1d3f-4e5a-9b6c-7d8e9f0a1b2c";
  service.on("GET", "/api/v1/keys",
             test::Answer::data(json::Json::array({
                 {{"id", other_key}, {"name", "elsewhere"}, {"key_prefix", "tv-99"}, {"status", "active"}},
                 {{"id", kKeyA}, {"name", "a"}, {"key_prefix", "tv-0123"}, {"status", "active"}},
                 {{"id", kKeyB}, {"name", "b"}, {"key_prefix", "tv-fedc"}, {"status", "active"}},
             })));
  service.on("POST", std::string("/api/v1/keys/") + kKeyA + "/reveal", test::Answer::data({{"key", kSecretA}}));
  service.on("POST", std::string("/api/v1/keys/") + kKeyB + "/reveal", test::Answer::data({{"key", kSecretB}}));
  const fs::path installs[] = {root / "a" / "mcp_step", root / "b" / "mcp_step"};
  for (const auto& at : installs) {
    fs::create_directories(at.parent_path());
    fs::copy_file(TVA_MCP_STEP, at);
  }
  Vars signed_in = vars();
  signed_in["MCP_STEP_SERVICE"] = service.origin();
  const std::string targets = "codex,claude-desktop";
  const fs::path codex = home() / ".codex/config.toml";
  const fs::path desktop = home() / ".config/Claude/claude_desktop_config.json";
  const fs::path backups[] = {codex.string() + ".tolvara-backup", desktop.string() + ".tolvara-backup"};

  // Set with one key, set with the other from the other install, set again, remove: only the
  // key at hand is known to each step.
  ASSERT_EQ(step_at(installs[0], signed_in, set_args(targets)).text, "ok\nok");
  ASSERT_EQ(step_at(installs[1], signed_in, set_args(targets, true)).text, "ok\nok");
  ASSERT_EQ(step_at(installs[0], signed_in, set_args(targets)).text, "ok\nok");
  ASSERT_EQ(step_at(installs[1], signed_in, {targets}).text, "ok\nok");
  EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{});
  for (const auto& backup : backups) EXPECT_FALSE(fs::exists(backup)) << backup;
  // Only the keys whose shown prefix the entry's key has were revealed.
  EXPECT_EQ(service.count("POST", "/api/v1/keys/" + other_key + "/reveal"), 0u);
  EXPECT_GT(service.count("POST", std::string("/api/v1/keys/") + kKeyA + "/reveal"), 0u);

  // A colleague's entry of the program's form naming the other install, with a key that is
  // not the account's.
  const std::string colleagues = "tv-0123-a-colleagues-key";
  json::Json entry = tools::bridge_server_entry(installs[1].string(), colleagues);
  const std::string colleagues_desktop = json::pretty(tools::insert_mcp_server(json::Json::object(), entry)) + "\n";
  const std::string colleagues_codex = "[mcp_servers.tolvara]\ncommand = \"" + installs[1].string() +
                                       "\"\nargs = [\"--mcp\"]\nenv = { TOLVARA_API_KEY = \"" + colleagues +
                                       "\", TOLVARA_MCP_URL = \"" + tools::mcp_url() + "\" }\n";
  write_text(codex, colleagues_codex);
  write_text(desktop, colleagues_desktop);
  ASSERT_EQ(step_at(installs[0], signed_in, {targets}).text, "ok\nok");
  EXPECT_EQ(read_text(backups[0]), colleagues_codex);
  EXPECT_EQ(read_text(backups[1]), colleagues_desktop);

  // Signed in nowhere: the program's own entry from the other install cannot be told from a
  // colleague's, and is copied.
  for (const auto& backup : backups) fs::remove(backup);
  ASSERT_EQ(step_at(installs[0], vars(), set_args(targets)).text, "ok\nok");
  ASSERT_EQ(step_at(installs[1], vars(), {targets}).text, "ok\nok");
  for (const auto& file : {codex, desktop}) {
    const auto copies = backups_of(file);
    EXPECT_TRUE(std::any_of(copies.begin(), copies.end(),
                            [](const auto& copy) { return copy.second.find(kSecretA) != std::string::npos; }))
        << file;
  }
}

// An entry of the program's form that another install wrote, removed by a restarted program
// signed in to an account of 50 keys: only the first few keys whose shown prefix begins the
// entry's key are revealed, within the check's limit; what is not learnt so keeps the entry
// the user's, copied before it goes.
TEST_F(McpRestartTest, TellingAMovedInstallsEntryRevealsAFewKeysAtMost) {
  const fs::path installs[] = {root / "a" / "mcp_step", root / "b" / "mcp_step"};
  for (const auto& at : installs) {
    fs::create_directories(at.parent_path());
    fs::copy_file(TVA_MCP_STEP, at);
  }
  const fs::path codex = home() / ".codex/config.toml";
  const fs::path desktop = home() / ".config/Claude/claude_desktop_config.json";
  const std::string colleagues = "tv-0123-a-colleagues-key";
  const auto entry_texts = [&](const std::string& secret) {
    const json::Json entry = tools::bridge_server_entry(installs[1].string(), secret);
    return std::map<fs::path, std::string>{
        {codex, "[mcp_servers.tolvara]\ncommand = \"" + installs[1].string() +
                    "\"\nargs = [\"--mcp\"]\nenv = { TOLVARA_API_KEY = \"" + secret +
                    "\", TOLVARA_MCP_URL = \"" + tools::mcp_url() + "\" }\n"},
        {desktop, json::pretty(tools::insert_mcp_server(json::Json::object(), entry)) + "\n"}};
  };
  struct Case {
    std::string what;
    std::optional<std::string> prefix;  // every key's shown prefix; unset: none shown
    std::string secret;                 // the entry's key
    int own_at = 0;                     // where kKeyA stands among the 50 keys (from 1); 0: not there
    std::chrono::milliseconds delay{};  // before each reveal's answer
    bool copied;
    std::size_t most_reveals;  // over both targets
  };
  const std::size_t few = account::kOwnKeyReveals;
  const Case cases[] = {
      {"a colleague's key, 50 keys with its prefix", "tv-0123", colleagues, 0, {}, true, 2 * few},
      {"a colleague's key, no prefix shown", std::nullopt, colleagues, 0, {}, true, 0},
      // Kept once learnt: the second target asks nothing.
      {"the own key among the first few", "tv-0123", kSecretA, 2, {}, false, 2},
      {"the own key, no prefix shown", std::nullopt, kSecretA, 2, {}, true, 0},
      {"the own key first, the service slower than the limit", "tv-0123", kSecretA, 1, std::chrono::seconds(5), true,
       2},
  };
  for (const auto& c : cases) {
    test::FakeService service;
    json::Json keys = json::Json::array();
    for (int n = 1; n <= 50; ++n) {
      const std::string id = n == c.own_at ? kKeyA : "00000000-0000-4000-8000-" + std::string(10, '0') +
                                                         (n < 10 ? "0" : "") + std::to_string(n);
      json::Json key = {{"id", id}, {"name", "key " + std::to_string(n)}, {"status", "active"}};
      if (c.prefix) key["key_prefix"] = *c.prefix;
      keys.push_back(std::move(key));
      const std::string secret = n == c.own_at ? kSecretA : "tv-0123-other-" + std::to_string(n);
      service.on("POST", "/api/v1/keys/" + id + "/reveal", test::Answer::data({{"key", secret}}).after(c.delay));
    }
    service.on("GET", "/api/v1/keys", test::Answer::data(keys));
    Vars signed_in = vars();
    signed_in["MCP_STEP_SERVICE"] = service.origin();
    // The check's own limit, but where the service is slower than a short one.
    if (c.delay > std::chrono::milliseconds(0)) signed_in["MCP_STEP_OWN_KEY_LIMIT_MS"] = "300";
    fs::remove_all(home());
    // The program's own entry as the other install writes it; a colleague's by hand.
    auto entries = entry_texts(c.secret);
    if (c.secret == kSecretA) {
      // Against the same service: its address is part of the entry's exact form.
      ASSERT_EQ(step_at(installs[1], signed_in, set_args("codex,claude-desktop")).text, "ok\nok") << c.what;
      for (auto& [file, text] : entries) text = read_text(file);
    } else {
      for (const auto& [file, text] : entries) write_text(file, text);
    }

    const auto reveals = [&service] {
      std::size_t n = 0;
      for (const auto& r : service.requests()) n += r.method == "POST" && r.path.ends_with("/reveal");
      return n;
    };
    const std::size_t before = reveals();
    ASSERT_EQ(step_at(installs[0], signed_in, {"codex,claude-desktop"}).text, "ok\nok") << c.what;
    const std::size_t revealed = reveals() - before;
    EXPECT_LE(revealed, c.most_reveals) << c.what;
    if (c.delay == std::chrono::milliseconds(0)) {
      EXPECT_EQ(revealed, c.most_reveals) << c.what;
    }
    for (const auto& [file, text] : entries) {
      EXPECT_EQ(read_text(file).find(c.secret), std::string::npos) << c.what << ": " << file;
      const auto copies = backups_of(file);
      if (c.copied) {
        EXPECT_EQ(copies, (std::map<std::string, std::string>{{file.filename().string() + ".tolvara-backup", text}}))
            << c.what;
      } else {
        EXPECT_TRUE(copies.empty()) << c.what << ": " << file;
      }
    }
  }
}

// Started inside an AppDir that it cannot tie to the AppImage it was started from (here a
// folder the image was unpacked into, with no APPIMAGE), the program has no path that starts it later: the bridge's
// entries and the login autostart entry are refused with the reason, and nothing is written.
TEST_F(McpRestartTest, AProgramItsImageCannotBeTiedToWritesNoCommand) {
  const fs::path appdir = root / "squashfs-root";
  const fs::path program = appdir / "usr/bin/mcp_step";
  fs::create_directories(program.parent_path());
  fs::copy_file(TVA_MCP_STEP, program);
  Vars with_appdir = vars();
  with_appdir["APPDIR"] = appdir.string();
  const std::string refusal = "TOLVARA Connect cannot name a path that starts it later: it runs inside the AppDir " +
                              appdir.string() +
                              " (APPIMAGE names no AppImage that it was started from); start it from its AppImage "
                              "file first";
  const StepAnswer answer = step_at(program, with_appdir, set_args("codex,claude-desktop,autostart"));
  EXPECT_EQ(answer.status, 1);
  EXPECT_EQ(answer.text, refusal + "\n" + refusal + "\n" + refusal);
  for (const char* file : {".codex/config.toml", ".config/Claude/claude_desktop_config.json",
                           ".config/autostart/com.tolvara.connect.desktop"}) {
    EXPECT_FALSE(fs::exists(home() / file)) << file;
  }
  // The same program outside the AppDir's variables names itself.
  EXPECT_EQ(step_at(program, vars(), set_args("codex")).text, "ok");
  EXPECT_NE(read_text(home() / ".codex/config.toml").find(program.string()), std::string::npos);
}

namespace {

// Why AppImages of the program cannot be made and unpacked here, or nothing.
std::optional<std::string> unpacking_unavailable() {
  if (::access("/usr/bin/mksquashfs", X_OK) != 0 || ::access("/usr/bin/unsquashfs", X_OK) != 0) {
    return "mksquashfs or unsquashfs is not installed (scripts/setup installs them)";
  }
  return std::nullopt;
}

// Why AppImages of the program cannot be made and started here, or nothing.
std::optional<std::string> images_unavailable() {
  if (::geteuid() != 0) return "the image's runtime mounts it in a mount namespace of its own, which needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (::access("/usr/bin/squashfuse", X_OK) != 0) return "squashfuse is not installed (scripts/setup installs it)";
  return unpacking_unavailable();
}

// A type-2 AppImage of the program, made as a release is: the runtime (the squashfuse
// stand-in) with the type-2 mark, then the squashfs file system of an AppDir whose AppRun
// sets APPDIR to its folder when nothing did, starts usr/bin/tolvara-connect, or with
// TVA_IMAGE_PROGRAM set that program of usr/bin (the MCP step), and with TVA_IMAGE_LOG set
// first appends "started $APPIMAGE $*" to it; unpacked (no APPIMAGE), no runtime tells when
// the program ends, so the AppRun appends "ended <status>" itself.
fs::path make_image(const fs::path& folder) {
  const fs::path appdir = folder / "AppDir";
  fs::create_directories(appdir / "usr/bin");
  fs::copy_file(TVA_EXE, appdir / "usr/bin/tolvara-connect");
  fs::copy_file(TVA_MCP_STEP, appdir / "usr/bin/mcp_step");
  write_text(appdir / "AppRun",
             "#!/bin/sh\n"
             "[ -n \"$APPDIR\" ] || { APPDIR=$(cd \"${0%/*}\" && pwd -P); export APPDIR; }\n"
             "program=\"${0%/*}/usr/bin/${TVA_IMAGE_PROGRAM:-tolvara-connect}\"\n"
             "[ -z \"$TVA_IMAGE_LOG\" ] || echo \"started $APPIMAGE $*\" >>\"$TVA_IMAGE_LOG\"\n"
             "if [ -n \"$TVA_IMAGE_LOG\" ] && [ -z \"$APPIMAGE\" ]; then\n"
             "  \"$program\" \"$@\"; status=$?; echo \"ended $status\" >>\"$TVA_IMAGE_LOG\"; exit $status\n"
             "fi\n"
             "exec \"$program\" \"$@\"\n");
  fs::permissions(appdir / "AppRun", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  const fs::path file_system = folder / "image.sqfs";
  const std::string make = "/usr/bin/mksquashfs '" + appdir.string() + "' '" + file_system.string() +
                           "' -quiet -noappend -no-progress -all-root >/dev/null";
  if (std::system(make.c_str()) != 0) return {};
  const fs::path image = folder / "TOLVARA_Connect-x86_64.AppImage";
  std::string bytes = read_text(TVA_SQUASHFS_RUNTIME);
  bytes.replace(8, 3, std::string("AI\x02", 3));
  write_text(image, bytes + read_text(file_system));
  fs::permissions(image, fs::perms::owner_all);
  fs::remove(file_system);
  fs::remove_all(appdir);
  return fs::canonical(image);
}

// The fake service's MCP endpoint: a session, and one tool.
void serve_mcp(FakeService& service) {
  service.on_request("POST", "/v1/mcp", [](const RecordedRequest& request) {
    const json::Json message = request.json_body();
    const std::string method = message.value("method", "");
    if (!message.contains("id")) return Answer::text(202, "");
    json::Json result = json::Json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", message["params"].value("protocolVersion", "2025-06-18")},
                {"capabilities", {{"tools", json::Json::object()}}},
                {"serverInfo", {{"name", "fake"}, {"version", "1.0.0"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", json::Json::array({{{"name", "search_docs"}, {"inputSchema", {{"type", "object"}}}}})}};
    }
    Answer answer = Answer::json(200, {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}});
    answer.headers.emplace_back("Mcp-Session-Id", "s1");
    return answer;
  });
}

// The Exec line of a desktop entry file.
std::string exec_line(const fs::path& entry) {
  const std::string text = read_text(entry);
  const auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at + 1);
  return text.substr(at + 6, end - at - 6);
}

constexpr const char* kSetAll = "codex,claude-desktop,autostart,link-handler";
constexpr const char* kSetAllOk = "ok\nok\nok\nok";

// After a run of the program that set (kSetAll) the entries of Codex and of the Claude
// desktop app, the login autostart entry and the handler of its links, and has ended: every
// command written names `command`, which exists; the MCP SDK's client starts each entry and
// lists the service's tools through it; with `started`, the desktop's own launcher starts the
// program from the autostart entry (the AppRun logs `started`, then the end); and no file but
// the two settings files holds the key.
void expect_entries_start(const McpRestartTest& t, const fs::path& command, const std::optional<std::string>& started,
                          const std::string& name) {
  const fs::path home = t.home(), tmp = t.root / "tmp";
  const fs::path codex = home / ".codex/config.toml";
  const fs::path desktop = home / ".config/Claude/claude_desktop_config.json";
  const fs::path autostart = home / ".config/autostart/com.tolvara.connect.desktop";
  const fs::path handler = home / ".local/share/applications/com.tolvara.connect.url-handler.desktop";
  const fs::path log = t.root / "image.log";
  ASSERT_TRUE(fs::is_regular_file(command)) << name;

  const auto codex_entry = tools::codex_mcp_entry(read_text(codex));
  ASSERT_TRUE(codex_entry) << read_text(codex);
  EXPECT_EQ(codex_entry->command, command.string()) << name;
  expect_codex_reads(codex, name);
  const json::Json desktop_entry = (*json::parse(read_text(desktop)))["mcpServers"]["tolvara"];
  EXPECT_EQ(desktop_entry["command"], command.string()) << name;
  EXPECT_EQ(exec_line(autostart), desktop::exec_argument(command.string()) + " --hidden") << name;
  EXPECT_EQ(exec_line(handler), desktop::exec_argument(command.string()) + " %u") << name;
  std::vector<std::string> with_key = files_with_a_key(t.root.path());
  std::sort(with_key.begin(), with_key.end());
  EXPECT_EQ(with_key, (std::vector<std::string>{codex.string(), desktop.string()})) << name;

#ifdef TVA_MCP_CLIENT
  // Each entry as its client starts it: the command, its arguments, its environment.
  const json::Json entries[] = {
      {{"command", codex_entry->command},
       {"args", {"--mcp"}},
       {"env", {{"TOLVARA_API_KEY", codex_entry->secret}, {"TOLVARA_MCP_URL", codex_entry->url}}}},
      desktop_entry};
  for (const auto& entry : entries) {
    int out = -1;
    const pid_t pid = start_program(
        {{"HOME", home.string()}, {"TMPDIR", tmp.string()}},
        {"node", TVA_MCP_CLIENT, entry["command"].get<std::string>(), entry["args"].dump(), entry["env"].dump()},
        out);
    ASSERT_GT(pid, 0);
    const StepAnswer listed = wait_step(pid, out);
    EXPECT_EQ(listed.status, 0) << name << ": " << entry.dump();
    EXPECT_EQ(listed.text, "search_docs") << name << ": " << entry.dump();
  }
#endif

  // The desktop starts the autostart entry: the program starts anew from that command.
  if (!started) return;
  fs::remove(log);
  const Vars launch{{"HOME", home.string()}, {"TVA_IMAGE_LOG", log.string()}, {"TMPDIR", tmp.string()}};
  int out = -1;
  const pid_t pid = start_program(launch, {"/usr/bin/gio", "launch", autostart.string()}, out);
  ASSERT_GT(pid, 0);
  const StepAnswer launched = wait_step(pid, out);
  EXPECT_EQ(launched.status, 0) << launched.text;
  ASSERT_TRUE(eventually([&] { return read_text(log).find("ended ") != std::string::npos; })) << read_text(log);
  EXPECT_EQ(read_text(log).substr(0, read_text(log).find('\n')), *started) << name;
  EXPECT_TRUE(fs::is_empty(tmp)) << name;
}

// A step run from `program` whose targets hold "pause": `change` runs while the step waits
// there (once it has printed "paused"). The answer holds every line it printed.
StepAnswer step_changed_while_paused(const fs::path& program, const Vars& vars, std::vector<std::string> args,
                                     const std::function<void()>& change) {
  args.insert(args.begin(), program.string());
  const test::ProgramOutput run = test::run_changed_at_line(std::move(args), step_environment(vars), "paused", change);
  StepAnswer answer{run.status, run.text};
  while (answer.text.ends_with('\n')) answer.text.pop_back();
  return answer;
}

// The image unpacked with its runtime's --appimage-extract into `folder`: its AppRun (empty
// when unpacking failed).
fs::path unpack_image(const fs::path& image, const fs::path& folder) {
  fs::create_directories(folder);
  int out = -1;
  const pid_t unpack =
      start_program({}, {"sh", "-c", "cd \"$1\" && exec \"$2\" --appimage-extract", "sh", folder, image}, out);
  if (wait_step(unpack, out).status != 0) return {};
  return fs::canonical(folder / "squashfs-root/AppRun");
}

// A file copied beside `file` and renamed over it, as a newer version is put in place.
void replace_by_a_copy(const fs::path& file) {
  const fs::path copy = file.parent_path() / ("." + file.filename().string() + ".new");
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  std::error_code ec;
  fs::rename(copy, file, ec);
  ASSERT_FALSE(ec) << copy << " over " << file << ": " << ec.message();
}

}  // namespace

// Three starts of the program's AppImage, each in a new mount that goes when it ends, each
// setting the entries of Codex and of the Claude desktop app, the login autostart entry and
// the handler of its links: after each, every command written names the image, never its
// mount, and starts the program (expect_entries_start).
TEST_F(McpRestartTest, RunFromItsAppImageTheProgramNamesTheImage) {
  if (auto why = images_unavailable()) GTEST_SKIP() << *why;
  const fs::path image = make_image(root.path());
  ASSERT_FALSE(image.empty());
  FakeService service;
  serve_mcp(service);
  Vars from_image = image_vars(&service);
  for (int start = 0; start < 3; ++start) {
    const StepAnswer set = step_at(image, from_image, set_args(kSetAll));
    ASSERT_EQ(set.text, kSetAllOk) << start;
    ASSERT_EQ(set.status, 0) << start;
    // The mount went with the start.
    EXPECT_TRUE(fs::is_empty(root / "tmp")) << start;
    expect_entries_start(*this, image, "started " + image.string() + " --hidden", "start " + std::to_string(start));
  }
}

// An image whose check is cut short (as on a busy machine) cannot be tied to its file: the
// entries and the login autostart entry are refused with the reason and a word to try again
// (the program was started from its image), and nothing is written.
// The failure is not kept: once the check may take its time again, the same process writes
// them, naming the image.
TEST_F(McpRestartTest, AnImageThatCannotBeTiedWritesNothingUntilItIs) {
  if (auto why = images_unavailable()) GTEST_SKIP() << *why;
  const fs::path image = make_image(root.path());
  ASSERT_FALSE(image.empty());
  Vars from_image = image_vars();
  from_image["MCP_STEP_CHECK_LIMIT_MS"] = "0";
  const std::string refused_start = "TOLVARA Connect cannot name a path that starts it later: it could not confirm "
                                    "that it runs from the AppImage " + image.string() + " (the search for the "
                                    "process that serves the mount at ";
  const std::string refused_end = " took longer than 0 s, the longest it may); try again";
  const fs::path written[] = {home() / ".codex/config.toml", home() / ".config/Claude/claude_desktop_config.json",
                              home() / ".config/autostart/com.tolvara.connect.desktop"};

  const StepAnswer refused = step_at(image, from_image, set_args("codex,claude-desktop,autostart"));
  EXPECT_EQ(refused.status, 1);
  std::vector<std::string> lines;
  for (auto line : tools::split_lines(refused.text)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 3u) << refused.text;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(refused_start) && line.ends_with(refused_end)) << line;
  }
  for (const auto& file : written) EXPECT_FALSE(fs::exists(file)) << file;

  const StepAnswer later =
      step_at(image, from_image, set_args("codex,restore-check,codex,claude-desktop,autostart"));
  ASSERT_EQ(later.text.substr(later.text.find('\n')), "\nok\nok\nok\nok") << later.text;
  EXPECT_TRUE(later.text.starts_with(refused_start)) << later.text;
  for (const auto& file : written) EXPECT_NE(read_text(file).find(image.string()), std::string::npos) << file;
}

// Signed out (no key kept), a removal from a start of the image whose check runs out of time,
// as on a busy machine. The check is asked again with its full time: the program's own entries
// go without a copy, and an entry of its form that another install wrote with another key is
// copied first, as ever. When the check runs out of time again, whether the entry is the
// program's own cannot be told: nothing is changed, no backup made, and the answer says to try
// again.
TEST_F(McpRestartTest, ARemovalWhoseImageCheckRunsOutOfTimeCopiesNoEntryOfTheProgram) {
  if (auto why = images_unavailable()) GTEST_SKIP() << *why;
  const fs::path image = make_image(root.path());
  ASSERT_FALSE(image.empty());
  const fs::path codex = home() / ".codex/config.toml";
  const fs::path desktop = home() / ".config/Claude/claude_desktop_config.json";
  const std::string elsewhere = "/opt/elsewhere/tolvara-connect";
  const json::Json colleagues_entry = tools::bridge_server_entry(elsewhere, kSecretB);
  const std::map<fs::path, std::string> colleagues = {
      {codex, "[mcp_servers.tolvara]\ncommand = \"" + elsewhere + "\"\nargs = [\"--mcp\"]\n"
                  "env = { TOLVARA_API_KEY = \"" + kSecretB + "\", TOLVARA_MCP_URL = \"" + tools::mcp_url() + "\" }\n"},
      {desktop, json::pretty(tools::insert_mcp_server(json::Json::object(), colleagues_entry)) + "\n"}};
  const auto unsure = [](const fs::path& file) {
    return "TOLVARA Connect could not tell whether the entry in " + file.string() +
           " is its own (the check of the AppImage it runs from ran out of time); nothing was changed; try again";
  };
  // Time enough for the check asked again however busy the machine is.
  const std::string ample = "120000";
  const struct Case {
    std::string what;
    bool colleagues;      // the entries another install wrote; otherwise the program's own
    std::string in_full;  // the limit of the check asked again, in ms
  } cases[] = {
      {"the program's own entries, checked again in time", false, ample},
      {"the program's own entries, out of time again", false, "0"},
      {"another install's entries, checked again in time", true, ample},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    if (c.colleagues) {
      for (const auto& [file, text] : colleagues) write_text(file, text);
    } else {
      ASSERT_EQ(step_at(image, image_vars(), set_args("codex,claude-desktop")).text, "ok\nok") << c.what;
    }
    const std::map<fs::path, std::string> before = {{codex, read_text(codex)}, {desktop, read_text(desktop)}};
    Vars busy = image_vars();
    busy["MCP_STEP_CHECK_LIMIT_MS"] = "0";
    busy["MCP_STEP_FULL_CHECK_LIMIT_MS"] = c.in_full;

    const StepAnswer removed = step_at(image, busy, {"codex,claude-desktop"});
    if (c.in_full == "0") {
      EXPECT_EQ(removed.text, unsure(codex) + "\n" + unsure(desktop)) << c.what;
      EXPECT_EQ(removed.status, 1) << c.what;
      for (const auto& [file, text] : before) {
        EXPECT_EQ(read_text(file), text) << c.what << ": " << file;
        EXPECT_TRUE(backups_of(file).empty()) << c.what << ": " << file;
      }
      continue;
    }
    EXPECT_EQ(removed.text, "ok\nok") << c.what;
    EXPECT_EQ(removed.status, 0) << c.what;
    for (const auto& [file, text] : before) {
      EXPECT_EQ(read_text(file).find("tolvara"), std::string::npos) << c.what << ": " << file;
      if (c.colleagues) {
        EXPECT_EQ(backups_of(file),
                  (std::map<std::string, std::string>{{file.filename().string() + ".tolvara-backup", text}}))
            << c.what;
      } else {
        EXPECT_TRUE(backups_of(file).empty()) << c.what << ": " << file;
      }
    }
    if (!c.colleagues) {
      EXPECT_EQ(files_with_a_key(root.path()), std::vector<std::string>{}) << c.what;
    }
  }
}

// The refusal of a program whose file (`what` and the path where it was) has no path that
// starts it now: what happened, and what to do.
std::string refusal(const std::string& what, const fs::path& path, bool replaced) {
  return "TOLVARA Connect cannot name a path that starts it later: " + what + " " + path.string() +
         (replaced ? " was replaced by another file since it started, not by its own update"
                   : " was removed since it started, or moved to another file system (which copies it), and no path "
                     "names it now") +
         "; start it again from where it is now";
}

// The image moved, removed or replaced while the program runs (its runtime holds it open, so
// the program goes on), after the program worked out the path that starts it and before it
// sets the entries of Codex and of the Claude desktop app, the login autostart entry and the
// handler of its links. Moved within its file system, the program holds the very file at its
// new path: every command names that path and starts the program. Removed, moved to another
// file system (a copy, and the original removed) or replaced by a copy (not by the program's
// own update), no path names the running image: each writer refuses, saying which, and
// writes nothing.
TEST_F(McpRestartTest, AnImageMovedWhileItRunsIsFollowedOrNothingIsWritten) {
  if (auto why = images_unavailable()) GTEST_SKIP() << *why;
  const fs::path made = make_image(root / "made");
  ASSERT_FALSE(made.empty());
  FakeService service;
  serve_mcp(service);
  Vars from_image = image_vars(&service);
  const fs::path downloads = root / "Downloads", programs = root / "Programs";
  const fs::path image = downloads / made.filename(), moved = programs / made.filename();
  const struct Move {
    std::string name;
    std::function<void()> move;
    std::optional<bool> replaced;  // unset: followed
  } moves[] = {
      {"moved within its file system",
       [&] {
         std::error_code ec;
         fs::rename(image, moved, ec);
         ASSERT_FALSE(ec) << ec.message();
       },
       std::nullopt},
      {"moved to another file system",
       [&] {
         fs::copy_file(image, moved);
         fs::remove(image);
       },
       false},
      {"removed", [&] { fs::remove(image); }, false},
      {"replaced by a copy", [&] { replace_by_a_copy(image); }, true},
  };
  for (const auto& m : moves) {
    fs::remove_all(home());
    for (const auto& folder : {downloads, programs}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    fs::copy_file(made, image);
    const StepAnswer answer = step_changed_while_paused(
        image, from_image, {std::string("start-path,pause,") + kSetAll, kKeyA, kSecretA}, m.move);
    if (!m.replaced) {
      EXPECT_EQ(answer.text, image.string() + "\npaused\nresumed\n" + kSetAllOk) << m.name;
      EXPECT_EQ(answer.status, 0) << m.name;
      expect_entries_start(*this, moved, "started " + moved.string() + " --hidden", m.name);
      continue;
    }
    const std::string refused = refusal("its AppImage", image, *m.replaced);
    EXPECT_EQ(answer.text,
              image.string() + "\npaused\nresumed\n" + refused + "\n" + refused + "\n" + refused + "\n" + refused)
        << m.name;
    EXPECT_EQ(answer.status, 1) << m.name;
    for (const char* file : {".codex/config.toml", ".config/Claude/claude_desktop_config.json",
                             ".config/autostart/com.tolvara.connect.desktop",
                             ".local/share/applications/com.tolvara.connect.url-handler.desktop"}) {
      EXPECT_FALSE(fs::exists(home() / file)) << m.name << ": " << file;
    }
  }
}

// The program's own update installs the next version over its AppImage while it runs (the
// runtime still serves the mount of the one it replaced). The program's entries stay its own:
// signed out, with no key kept, a removal copies none of them. A set names the image, where
// the next version is, and every command written starts the program. Once another file takes
// the place of the one the update installed, the writers refuse, saying so.
TEST_F(McpRestartTest, AfterItsOwnUpdateOfItsImageTheProgramNamesTheImage) {
  if (auto why = images_unavailable()) GTEST_SKIP() << *why;
  const fs::path made = make_image(root / "made");
  ASSERT_FALSE(made.empty());
  const fs::path image = root / "Programs" / made.filename();
  fs::create_directories(image.parent_path());
  fs::copy_file(made, image);
  FakeService service;
  serve_mcp(service);
  Vars signed_in = image_vars(&service), signed_out = image_vars();
  signed_in["MCP_STEP_UPDATE"] = signed_out["MCP_STEP_UPDATE"] = made.string();
  const Target* targets[] = {&kTargets[0], &kTargets[2]};
  for (const Target* t : targets) write_text(home() / t->file, t->users);
  ASSERT_EQ(step_at(image, signed_out, set_args("codex,claude-desktop")).text, "ok\nok");

  const StepAnswer removed = step_at(image, signed_out, {"start-path,update,codex,claude-desktop"});
  EXPECT_EQ(removed.text, image.string() + "\nok\nok\nok");
  for (const Target* t : targets) expect_users_settings_kept(*t, true, "removal after the update, " + t->id);

  fs::remove_all(home());
  const StepAnswer set = step_at(image, signed_in, {std::string("start-path,update,") + kSetAll, kKeyA, kSecretA});
  EXPECT_EQ(set.text, image.string() + "\nok\n" + kSetAllOk);
  expect_entries_start(*this, image, "started " + image.string() + " --hidden", "set after the update");

  const StepAnswer refused = step_changed_while_paused(
      image, signed_in, {"start-path,update,pause,codex", kKeyA, kSecretA}, [&] { replace_by_a_copy(image); });
  EXPECT_EQ(refused.text, image.string() + "\nok\npaused\nresumed\n" + refusal("its AppImage", image, true));
}

// The image unpacked with its runtime's --appimage-extract into a lasting folder (as on a
// system without the FUSE library that its runtime needs) and started through its AppRun,
// which sets APPDIR: the program names that AppRun, which starts it again once this run has
// ended.
TEST_F(McpRestartTest, UnpackedIntoALastingFolderTheProgramNamesItsAppRun) {
  if (auto why = unpacking_unavailable()) GTEST_SKIP() << *why;
  const fs::path image = make_image(root.path());
  ASSERT_FALSE(image.empty());
  const fs::path app_run = unpack_image(image, root / "Programs");
  ASSERT_FALSE(app_run.empty());
  FakeService service;
  serve_mcp(service);
  Vars unpacked = image_vars(&service);
  const StepAnswer set = step_at(app_run, unpacked, set_args(std::string("start-path,") + kSetAll));
  EXPECT_EQ(set.text, app_run.string() + "\n" + kSetAllOk);
  ASSERT_EQ(set.status, 0);
  expect_entries_start(*this, app_run, "started  --hidden", "unpacked");
}

// The image run with its runtime's --appimage-extract-and-run: unpacked into the temporary
// folder, which goes when the program ends, it names nothing that starts it later; the
// refusal says what the user can do, and nothing is written.
TEST_F(McpRestartTest, UnpackedIntoTheTemporaryFolderTheProgramWritesNoCommand) {
  if (auto why = unpacking_unavailable()) GTEST_SKIP() << *why;
  const fs::path image = make_image(root.path());
  ASSERT_FALSE(image.empty());
  Vars run = image_vars();
  const StepAnswer refused = step_at(image, run, {"--appimage-extract-and-run", kSetAll, kKeyA, kSecretA});
  EXPECT_EQ(refused.status, 1);
  const std::string start = "TOLVARA Connect cannot name a path that starts it later: it runs from a copy of its "
                            "AppImage unpacked into the temporary folder " +
                            fs::canonical(root / "tmp").string() + "/appimage_extracted_";
  const std::string end = ", which goes when it ends; keep the AppImage and install FUSE, which its runtime needs to "
                          "mount it, or unpack it into a lasting folder with --appimage-extract and start the AppRun "
                          "there";
  std::vector<std::string> lines;
  for (auto line : tools::split_lines(refused.text)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 4u) << refused.text;
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with(start) && line.ends_with(end)) << line;
  for (const char* file : {".codex/config.toml", ".config/Claude/claude_desktop_config.json",
                           ".config/autostart/com.tolvara.connect.desktop",
                           ".local/share/applications/com.tolvara.connect.url-handler.desktop"}) {
    EXPECT_FALSE(fs::exists(home() / file)) << file;
  }
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

// A newer AppRun put in the place of the running one in a lasting folder, after the program
// worked out the path that starts it: a removal (with the key kept) copies none of its entries,
// and a set is refused, saying what happened.
TEST_F(McpRestartTest, AnUnpackedImagesAppRunReplacedWhileItRunsKeepsItsEntriesItsOwn) {
  if (auto why = unpacking_unavailable()) GTEST_SKIP() << *why;
  const fs::path image = make_image(root.path());
  ASSERT_FALSE(image.empty());
  const fs::path app_run = unpack_image(image, root / "Programs");
  ASSERT_FALSE(app_run.empty());
  const Target* targets[] = {&kTargets[0], &kTargets[2]};
  for (const Target* t : targets) write_text(home() / t->file, t->users);
  ASSERT_EQ(step_at(app_run, image_vars(), set_args("codex,claude-desktop")).text, "ok\nok");

  const StepAnswer removed =
      step_changed_while_paused(app_run, image_vars(), {"start-path,pause,codex,claude-desktop", kKeyA, kSecretA,
                                                        "remove"},
                                [&] { replace_by_a_copy(app_run); });
  EXPECT_EQ(removed.text, app_run.string() + "\npaused\nresumed\nok\nok");
  for (const Target* t : targets) expect_users_settings_kept(*t, true, t->id);

  const StepAnswer refused = step_changed_while_paused(
      app_run, image_vars(), {"start-path,pause,codex", kKeyA, kSecretA}, [&] { replace_by_a_copy(app_run); });
  EXPECT_EQ(refused.text, app_run.string() + "\npaused\nresumed\n" + refusal("its AppRun", app_run, true));
}

// A lasting folder that holds the program and an AppRun, a link to it or a script that starts
// it, renamed while the program runs: the path that starts it is the AppRun itself in the
// renamed folder, and the writers name it there.
TEST_F(McpRestartTest, ARenamedUnpackedFolderNamesItsAppRunInItsNewPlace) {
  const fs::path folder = root / "Programs/squashfs-root", renamed = root / "Programs/tolvara";
  const struct Shape {
    std::string name;
    std::function<void(const fs::path& app_run)> make;
  } shapes[] = {
      {"a link to the program", [](const fs::path& app_run) { fs::create_symlink("usr/bin/mcp_step", app_run); }},
      {"a script",
       [](const fs::path& app_run) {
         write_text(app_run, "#!/bin/sh\nexec \"${0%/*}/usr/bin/mcp_step\" \"$@\"\n");
         fs::permissions(app_run, fs::perms::owner_all);
       }},
  };
  for (const auto& shape : shapes) {
    fs::remove_all(home());
    fs::remove_all(root / "Programs");
    fs::create_directories(folder / "usr/bin");
    fs::copy_file(TVA_MCP_STEP, folder / "usr/bin/mcp_step");
    shape.make(folder / "AppRun");
    Vars unpacked = image_vars();
    unpacked["APPDIR"] = folder.string();
    const StepAnswer answer =
        step_changed_while_paused(folder / "AppRun", unpacked, {"start-path,pause,start-path,codex", kKeyA, kSecretA},
                                  [&] {
                                    std::error_code ec;
                                    fs::rename(folder, renamed, ec);
                                    ASSERT_FALSE(ec) << ec.message();
                                  });
    EXPECT_EQ(answer.text,
              (folder / "AppRun").string() + "\npaused\nresumed\n" + (renamed / "AppRun").string() + "\nok")
        << shape.name;
    const auto entry = tools::codex_mcp_entry(read_text(home() / ".codex/config.toml"));
    ASSERT_TRUE(entry) << shape.name;
    EXPECT_EQ(entry->command, (renamed / "AppRun").string()) << shape.name;
  }
}

// A package manager installs the next version over the running executable (`install` writes
// a new file at its path, `mv` renames one into it) after the program worked out the path
// that starts it. The program's entries stay its own: a removal, with the key kept or not,
// copies none of them. A set names the installed path, and every command written starts the
// next version.
TEST_F(McpRestartTest, APackageUpgradeWhileItRunsKeepsItsEntriesAndNamesTheInstalledPath) {
  const fs::path program = root / "usr/bin/tolvara-connect";
  const struct Upgrade {
    std::string name;
    std::function<void()> upgrade;
  } upgrades[] = {
      {"install",
       [&] {
         int out = -1;
         const pid_t pid = start_program({}, {"install", "-m755", TVA_EXE, program.string()}, out);
         EXPECT_EQ(wait_step(pid, out).status, 0);
       }},
      {"mv",
       [&] {
         const fs::path unpacked = program.parent_path() / "tolvara-connect.dpkg-new";
         fs::copy_file(TVA_EXE, unpacked);
         std::error_code ec;
         fs::rename(unpacked, program, ec);
         ASSERT_FALSE(ec) << ec.message();
       }},
  };
  const Target* targets[] = {&kTargets[0], &kTargets[2]};
  FakeService service;
  serve_mcp(service);
  for (const auto& u : upgrades) {
    for (bool key_kept : {false, true}) {
      const std::string name = u.name + (key_kept ? ", the key kept" : ", no key kept");
      fs::remove_all(home());
      fs::remove_all(program.parent_path());
      fs::create_directories(program.parent_path());
      fs::copy_file(TVA_MCP_STEP, program);
      for (const Target* t : targets) write_text(home() / t->file, t->users);
      ASSERT_EQ(step_at(program, vars(), set_args("codex,claude-desktop")).text, "ok\nok") << name;
      std::vector<std::string> removal{"start-path,pause,codex,claude-desktop"};
      if (key_kept) removal.insert(removal.end(), {kKeyA, kSecretA, "remove"});
      const StepAnswer removed = step_changed_while_paused(program, vars(), removal, u.upgrade);
      EXPECT_EQ(removed.text, program.string() + "\npaused\nresumed\nok\nok") << name;
      for (const Target* t : targets) expect_users_settings_kept(*t, true, name + ", " + t->id);
    }

    fs::remove_all(home());
    fs::remove(program);
    fs::copy_file(TVA_MCP_STEP, program);
    const StepAnswer set = step_changed_while_paused(
        program, image_vars(&service), {std::string("start-path,pause,") + kSetAll, kKeyA, kSecretA}, u.upgrade);
    EXPECT_EQ(set.text, program.string() + "\npaused\nresumed\n" + kSetAllOk) << u.name;
    // The next version is the program itself, whose window the autostart entry would open.
    expect_entries_start(*this, program, std::nullopt, u.name);
  }
}

// Root after `su` without "-": its own HOME, and the caller's folders in the variables it
// kept, where the caller planted links to root's own files. The caller's folders are left out
// (standard error names each one) and the entries go into root's own folders: no file outside
// changes, and the caller's folder holds nothing of root's.
TEST_F(McpRestartTest, AsRootTheFoldersACallerLeftInItsVariablesAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the caller's folders belong to another user";
  constexpr uid_t kCaller = 4242;
  const fs::path outside = root / "outside", theirs = root / "theirs";
  fs::create_directories(outside);
  fs::permissions(outside, fs::perms::owner_all);
  const std::map<std::string, std::string> roots_files = {{"secret.toml", "root = true\n"},
                                                          {"secret.json", R"({"root": true})"}};
  for (const auto& [name, text] : roots_files) {
    write_text(outside / name, text);
    fs::permissions(outside / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::create_directories(theirs / "codex");
  fs::create_directories(theirs / "config/Claude");
  fs::create_symlink(outside / "secret.toml", theirs / "codex/config.toml");
  fs::create_symlink(outside / "secret.json", theirs / "config/Claude/claude_desktop_config.json");
  fs::create_symlink(outside, theirs / "data");
  for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kCaller, kCaller), 0) << entry.path();
  }
  ASSERT_EQ(::chown(theirs.c_str(), kCaller, kCaller), 0);

  Vars v = vars();
  v["CODEX_HOME"] = (theirs / "codex").string();
  v["XDG_CONFIG_HOME"] = (theirs / "config").string();
  v["XDG_DATA_HOME"] = (theirs / "data").string();
  v["STEP_ERRORS"] = (root / "errors").string();
  // The step's standard error into a file of its own.
  const StepAnswer set = step_at("/bin/sh", v,
                                 {"-c", "exec \"$0\" \"$@\" 2>\"$STEP_ERRORS\"", TVA_MCP_STEP, "codex,claude-desktop",
                                  kKeyA, kSecretA});
  EXPECT_EQ(set.text, "ok\nok");
  EXPECT_EQ(set.status, 0);

  for (const auto& [name, text] : roots_files) EXPECT_EQ(read_text(outside / name), text) << name;
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
    struct stat st{};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kCaller) << entry.path();
  }
  EXPECT_NE(read_text(home() / ".codex/config.toml").find(kSecretA), std::string::npos);
  EXPECT_NE(read_text(home() / ".config/Claude/claude_desktop_config.json").find(kSecretA), std::string::npos);
  const std::string errors = read_text(root / "errors");
  for (const char* name : {"CODEX_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    EXPECT_NE(errors.find(std::string(name) + " is left out of the environment"), std::string::npos)
        << name << ": " << errors;
  }
}

// Root after `su` without "-", with the caller's SSLKEYLOGFILE naming a file in their folder:
// the bridge's request over TLS writes no secrets there (the HTTP library would append every
// connection's secrets to that file), and standard error names the variable left out.
TEST_F(McpRestartTest, AsRootTheKeyLogACallerNamesIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the caller's folder belongs to another user";
  constexpr uid_t kCaller = 4242;
  const fs::path theirs = root / "theirs", certificates = root / "certificates";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kCaller, kCaller), 0);
  ASSERT_TRUE(antigravity::ensure_ca(certificates, std::chrono::system_clock::now(), false));
  test::FakeGoogle server(certificates / "server.pem", certificates / "server.key");

  Vars v = vars();
  v["SSLKEYLOGFILE"] = (theirs / "keys.log").string();
  v["TOLVARA_API_KEY"] = kSecretA;
  v["TOLVARA_MCP_URL"] = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/mcp";
  v["STEP_ERRORS"] = (root / "errors").string();
  // One request, then the end of the input; the program's standard error into a file of its own.
  const StepAnswer bridge = step_at(
      "/bin/sh", v,
      {"-c", R"(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' | "$0" --mcp 2>"$STEP_ERRORS")",
       TVA_EXE});
  EXPECT_EQ(bridge.status, 0);
  EXPECT_NE(bridge.text.find(R"("id":1)"), std::string::npos) << bridge.text;
  EXPECT_GE(server.connections(), 1);  // the handshake reached the server

  EXPECT_FALSE(fs::exists(fs::symlink_status(theirs / "keys.log"))) << read_text(theirs / "keys.log");
  EXPECT_TRUE(fs::is_empty(theirs));
  const std::string errors = read_text(root / "errors");
  EXPECT_NE(errors.find("SSLKEYLOGFILE is left out of the environment: it names " + (theirs / "keys.log").string()),
            std::string::npos)
      << errors;
}
