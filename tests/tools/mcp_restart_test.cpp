// MCP entries set and removed as a user does it: each step a new process of its own
// (mcp_step), with the record of the program's changes lost, spelled otherwise or raced for
// between the steps. Afterwards no file under the home folder holds a key (the backups and
// the program's data folder included) and the user's own settings are there byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/temp_home.hpp"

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

// The environment of a step: this one's less what points into a home folder, then `vars`.
std::vector<std::string> step_environment(const Vars& vars) {
  std::vector<std::string> env;
  for (char** at = environ; *at; ++at) {
    std::string_view entry(*at);
    const std::string name(entry.substr(0, entry.find('=')));
    if (name == "HOME" || name.starts_with("XDG_") || name == "CODEX_HOME" || name == "CLAUDE_CONFIG_DIR") continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

// Starts the program; `wait_step` gives what it printed and its status.
pid_t start_program(const Vars& vars, const std::vector<std::string>& argv, int& out) {
  const auto env = step_environment(vars);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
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

// A full file system: the backup cannot be made, the user's file stays as it was, and the
// answer names it.
TEST_F(McpRestartTest, ABackupThatCannotBeMadeChangesNothing) {
  const fs::path folder = home() / ".cursor";
  fs::create_directories(folder);
  const std::string users = R"({"mine": ")" + std::string(40000, 'x') + "\"}";
  write_text(root / "users.json", users);
  const std::string script = "mount -t tmpfs -o size=64k tmpfs " + shell_word(folder.string()) + " || exit 90\n" +
                             "cp " + shell_word((root / "users.json").string()) + " " +
                             shell_word((folder / "mcp.json").string()) + " || exit 91\n" + TVA_MCP_STEP +
                             " cursor " + kKeyA + " " + kSecretA + "\n" + "cp -a " + shell_word(folder.string()) +
                             "/. " + shell_word((root / "after").string()) + "\n";
  fs::create_directories(root / "after");
  auto answer = in_mount_namespace(vars(), {"sh", "-c", script});
  if (!answer) GTEST_SKIP() << "needs root for a mount namespace";
  if (answer->status == 90) GTEST_SKIP() << "no tmpfs mount here";
  EXPECT_EQ(answer->text, "could not back up " + (folder / "mcp.json").string() + " to " +
                              (folder / "mcp.json.tolvara-backup").string() +
                              " (No space left on device); nothing was changed");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "after")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"mcp.json"});
  EXPECT_EQ(read_text(root / "after/mcp.json"), users);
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
                             " cursor " + kKeyA + " " + kSecretA + "\n" + step + " cursor " + kKeyB + " " +
                             kSecretB + "\n" + step + " cursor\n";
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
