// The program run as root with another user's HOME (a sudo that keeps HOME): the MCP entries
// it writes for Codex and the Claude desktop app, their backup and new folders, and its own
// data folder with the lock files are all that user's, with their usual modes.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <vector>
#include <memory>
#include <string>
#include <system_error>

#include "account/key_secrets.hpp"
#include "account/session_store.hpp"
#include "platform/owner.hpp"
#include "support/child.hpp"
#include "support/fake_keyring.hpp"
#include "support/other_users_home.hpp"
#include "tools/mcp.hpp"
#include "setup_fixture.hpp"
#include "tools_fixture.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::test;

namespace {

constexpr const char* kKeyId = "0b6c1f7e-2a4d-4c1e-9f3a-5d2b8e7c6a10";
constexpr const char* kSecret = "tv-0123456789abcdef-abcdef";
constexpr const char* kUsersCodex = "model = \"o3\"\n\n[mcp_servers.mine]\ncommand = \"my-server\"\n";

class HomeOwnerTest : public ToolsTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it runs the program as root in another user's home";
    old_umask_ = ::umask(022);
    user_home_ = std::make_unique<OtherUsersHome>();
    // The user's own programs, for the commands the program runs for them.
    const fs::path user_bin = *user_home_ / "bin";
    environment.find_tool = [user_bin](std::string_view name) -> std::optional<fs::path> {
      if (shell_env::is_executable_file(user_bin / name)) return user_bin / name;
      return std::nullopt;
    };
    environment.search_path = [user_bin] { return user_bin.string() + ":/usr/bin:/bin"; };
    // As the program does first of all, before any thread runs.
    auto acting = files::ActingAsOwner::start();
    ASSERT_TRUE(acting && acting->acting()) << (acting ? "no identity taken" : acting.error());
    acting_.emplace(std::move(*acting));
    OPENSSL_init_ssl(0, nullptr);
    ToolsTest::SetUp();
    run_task(account::remember_key_secret(state(), kKeyId, kSecret));
  }
  void TearDown() override {
    acting_.reset();
    user_home_.reset();
    if (old_umask_) ::umask(*old_umask_);
  }
  const OtherUsersHome& user_home() const { return *user_home_; }

 private:
  std::optional<mode_t> old_umask_;
  std::unique_ptr<OtherUsersHome> user_home_;
  std::optional<files::ActingAsOwner> acting_;
};

}  // namespace

TEST_F(HomeOwnerTest, WhatTheProgramMakesInTheUsersHomeIsTheUsers) {
  // The user's Codex settings with an entry of their own: the change backs them up first.
  user_home().user_file(".codex/config.toml", kUsersCodex);

  auto codex = run_task(tools::mcp_set(state(), "codex", std::string(kKeyId)));
  ASSERT_TRUE(codex) << codex.error().message;
  // No folder of the Claude desktop app yet: the program makes .config and .config/Claude.
  auto claude = run_task(tools::mcp_set(state(), "claude-desktop", std::string(kKeyId)));
  ASSERT_TRUE(claude) << claude.error().message;

  // The stored session's lock, as a sign-in or a refresh takes it.
  kernel::Services services;
  services.keyring = std::make_shared<FakeKeyring>();
  auto session_state = std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt, std::move(services));
  const bool locked = run_task([](kernel::AppState& s) -> Task<bool> {
    auto turn = co_await account::take_session_turn(s);
    auto held = co_await account::StoredSessionLock::take(s, turn.number);
    co_return held.has_value();
  }(*session_state));
  EXPECT_TRUE(locked);

  const std::map<std::string, std::string> expected{
      {".codex", others(0755)},
      {".codex/config.toml", others(0600)},
      {".codex/config.toml.tolvara-backup", others(0600)},
      {".config", others(0755)},
      {".config/Claude", others(0755)},
      {".config/Claude/claude_desktop_config.json", others(0600)},
      {".local", others(0755)},
      {".local/share", others(0755)},
      {".local/share/com.tolvara.connect", others(0755)},
      {".local/share/com.tolvara.connect/session.lock", others(0600)},
      {".local/share/com.tolvara.connect/settings-files.lock", others(0600)},
  };
  EXPECT_EQ(owners_and_modes(user_home().path()), expected);
  EXPECT_EQ(read_text(user_home() / ".codex/config.toml.tolvara-backup"), kUsersCodex);
  EXPECT_NE(read_text(user_home() / ".config/Claude/claude_desktop_config.json").find(kSecret), std::string::npos);

  // Removed again: what the program writes then is the user's too, and the backup stays.
  ASSERT_TRUE(run_task(tools::mcp_set(state(), "codex", std::nullopt)));
  ASSERT_TRUE(run_task(tools::mcp_set(state(), "claude-desktop", std::nullopt)));
  EXPECT_EQ(owners_and_modes(user_home().path()), expected);
}

namespace {

// A child's descriptors, as its listing (`ls -l /proc/<pid>/fd`) shows them: those past the
// standard streams, with what they lead to.
std::vector<std::string> descriptors_past_the_streams(const std::string& listing) {
  std::vector<std::string> past;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto number = line.rfind(' ', arrow - 1) + 1;
    if (std::stoi(line.substr(number, arrow - number)) > 2) past.push_back(line.substr(number));
  }
  return past;
}

}  // namespace

// Claude Code's command, started for the user: it runs with their uid, group and groups,
// gets only its standard streams (not a descriptor this process holds open without
// close-on-exec), and what it makes in the home is theirs.
TEST_F(HomeOwnerTest, ClaudeCodeRunsAsTheUserWithOnlyItsStreams) {
  const fs::path bin = user_home() / "bin";
  user_home().user_file("bin/claude",
                        "#!/bin/sh\n"
                        "cat >/dev/null\n"
                        "echo $(id -u) $(id -g) $(id -G) >\"$HOME/claude-ids\"\n"
                        "/bin/sh -c 'ls -l /proc/$PPID/fd >\"$HOME/claude-fds\"'\n"
                        "echo '{}' >\"$HOME/.claude.json\"\n");
  ::chmod((bin / "claude").c_str(), 0700);
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inherited, 3);
  auto set = run_task(tools::mcp_set(state(), "claude-code", std::string(kKeyId)));
  ::close(inherited);
  ASSERT_TRUE(set) << set.error().message;

  EXPECT_EQ(read_text(user_home() / "claude-ids"), "4242 4242 4242\n");
  // The shell reads its script through a descriptor of its own (10).
  const auto past = descriptors_past_the_streams(read_text(user_home() / "claude-fds"));
  EXPECT_EQ(past, std::vector<std::string>{"10 -> " + (bin / "claude").string()});
  const auto made = owners_and_modes(user_home().path());
  EXPECT_EQ(made.at(".claude.json"), others(0644));
  EXPECT_EQ(made.at("claude-ids"), others(0644));
}

// A setup script the user starts: the same identity and streams. The identity is taken
// before the fixture's members start their threads; the fixture's home is then the user's.
struct ActingFirst {
  ActingFirst() {
    if (::geteuid() != 0) return;
    old_umask = ::umask(022);
    identity_home.emplace();
    auto taken = files::ActingAsOwner::start();
    if (taken) {
      acting.emplace(std::move(*taken));
    } else {
      refused = taken.error();
    }
  }
  ~ActingFirst() {
    acting.reset();
    identity_home.reset();
    if (old_umask) ::umask(*old_umask);
  }
  std::optional<mode_t> old_umask;
  std::optional<OtherUsersHome> identity_home;
  std::optional<files::ActingAsOwner> acting;
  std::string refused;
};

class HomeOwnerSetupTest : public ActingFirst, public SetupTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it runs the program as root in another user's home";
    ASSERT_TRUE(acting && acting->acting()) << refused;
    SetupTest::SetUp();
  }
};

TEST_F(HomeOwnerSetupTest, ASetupScriptRunsAsTheUserWithOnlyItsStreams) {
  if (IsSkipped()) return;
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inherited, 3);
  auto run = run_script(
      "echo \"ids $(id -u) $(id -g) $(id -G)\"\n"
      "/bin/sh -c 'ls -l /proc/$PPID/fd' | sed 's/^/fd /'\n"
      "echo made >\"$HOME/made-by-setup\"\n");
  ::close(inherited);
  ASSERT_NE(run, 0u);
  EXPECT_EQ(shell->wait_done(run)["code"], 0);
  std::string listing;
  for (const auto& line : shell->texts(run)) {
    if (line.starts_with("fd ")) listing += line.substr(3) + "\n";
  }
  EXPECT_EQ(shell->wait_line(run, "ids "), "ids 4242 4242 4242");
  // Bash reads its script through a descriptor of its own (255).
  const auto past = descriptors_past_the_streams(listing);
  ASSERT_EQ(past.size(), 1u) << listing;
  EXPECT_TRUE(past[0].starts_with("255 -> ")) << listing;
  EXPECT_EQ(owners_and_modes(home.path()).at("made-by-setup"), others(0644));
}

// A settings file of the user's whose group they are not in (root put it there): the user
// could not give a new file that group, so the program writes it as the user's own run does,
// the user's with their group, and the change goes through.
TEST_F(HomeOwnerTest, ASettingsFileOfAGroupTheUserIsNotInBecomesTheUsers) {
  user_home().user_file(".codex/config.toml", kUsersCodex);
  const fs::path file = user_home() / ".codex/config.toml";
  ::setfsuid(0);  // root's own rights, for root's change
  const bool given = ::chown(file.c_str(), kOtherUid, 0) == 0 && ::chmod(file.c_str(), 0640) == 0;
  ::setfsuid(kOtherUid);
  ASSERT_TRUE(given);

  auto codex = run_task(tools::mcp_set(state(), "codex", std::string(kKeyId)));
  ASSERT_TRUE(codex) << codex.error().message;
  EXPECT_EQ(owners_and_modes(user_home().path()).at(".codex/config.toml"), others(0600));
  EXPECT_NE(read_text(file).find(kSecret), std::string::npos);
}

namespace {

// What the program answers, one line for each target (mcp_step), run as root with HOME the
// given user's home; its standard error stays the test's.
std::string step_as_root(const fs::path& program, const fs::path& home, const std::string& targets,
                         const std::string& package) {
  const std::string command = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME='" + home.string() + "' MCP_STEP_UPDATE='" +
                              package + "' '" + program.string() + "' " + targets + " " + kKeyId + " " + kSecret;
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// step_as_root with `change` made while the step waits at its "pause" target (once it has
// printed "paused"): every line it printed.
std::string step_as_root_changed(const fs::path& program, const fs::path& home, const std::string& targets,
                                 const std::function<void()>& change) {
  return run_changed_at_line({program.string(), targets, kKeyId, kSecret},
                             environment_with({"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}, {"HOME=" + home.string()}),
                             "paused", change)
      .text;
}

}  // namespace

// Run as root for a user's home from a folder of root's: where the user cannot reach the
// program's file (a folder on the way only root may search), every writer that names the
// path that starts the program says which user cannot reach which file and what to do; where
// the user reaches it but may not write its folder, the program's own update says for whom
// the folder is not writable. A user with an account is named with it.
TEST(HomeOwnerProgram, ARefusalForWantOfTheUsersRightsNamesTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it runs the program as root in another user's home";
  struct User {
    uid_t uid;
    gid_t gid;
    std::string named;
  };
  std::vector<User> users{{kOtherUid, kOtherGid, "user " + std::to_string(kOtherUid)}};
  if (const passwd* account = ::getpwnam("nobody")) {
    users.push_back({account->pw_uid, account->pw_gid, "user " + std::to_string(account->pw_uid) + " (nobody)"});
  }
  // Root's folders: one only root may search, one anybody may search but only root write;
  // in the second also a copy only root may run.
  TempDir closed, open;
  ::chmod(open.path().c_str(), 0755);
  const fs::path hidden = closed / "tolvara-connect", shown = open / "tolvara-connect", own = open / "root-only";
  fs::copy_file(TVA_MCP_STEP, hidden);
  fs::copy_file(TVA_MCP_STEP, shown);
  fs::copy_file(TVA_MCP_STEP, own);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  const fs::path package = open / "next-version";
  write_text(package, "the next version");
  ::chmod(package.c_str(), 0644);

  for (const auto& user : users) {
    TempDir home;
    ASSERT_EQ(::chown(home.path().c_str(), user.uid, user.gid), 0);
    const std::string unreachable = "TOLVARA Connect cannot name a path that starts it later: " + user.named +
                                    ", whom it acts for, cannot reach its file " + hidden.string() +
                                    " (permission denied on the way); put the program where that user can run it\n";
    EXPECT_EQ(
        step_as_root(hidden, home.path(), "start-path,codex,claude-desktop,link-handler,autostart", package.string()),
        unreachable + unreachable + unreachable + unreachable + unreachable)
        << user.named;
    const std::string not_runnable = "TOLVARA Connect cannot name a path that starts it later: " + user.named +
                                     ", whom it acts for, cannot run its file " + own.string() +
                                     "; put the program where that user can run it\n";
    EXPECT_EQ(step_as_root(own, home.path(), "start-path,link-handler", package.string()),
              not_runnable + not_runnable)
        << user.named;
    EXPECT_EQ(step_as_root(shown, home.path(), "update", package.string()),
              "cannot install the update: the folder " + open.path().string() + " is not writable for " + user.named +
                  ", whom the program acts for\n")
        << user.named;
    EXPECT_EQ(read_text(shown), read_text(TVA_MCP_STEP)) << user.named;
  }
}

// Run as root for a user's home, the program's file is moved while it runs into a folder of
// root's that only root may search, on the same file system: the file is there, at its new
// path, and every writer that names the path says that the user cannot reach it there.
TEST(HomeOwnerProgram, AProgramMovedWhereTheUserCannotReachIsNamedWhereItIsNow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it runs the program as root in another user's home";
  TempDir open, closed, home;
  ::chmod(open.path().c_str(), 0755);
  ASSERT_EQ(::chown(home.path().c_str(), kOtherUid, kOtherGid), 0);
  const fs::path started = open / "tolvara-connect", moved = closed / "tolvara-connect";
  fs::copy_file(TVA_MCP_STEP, started);
  const std::string unreachable = "TOLVARA Connect cannot name a path that starts it later: user " +
                                  std::to_string(kOtherUid) + ", whom it acts for, cannot reach its file " +
                                  moved.string() +
                                  " (permission denied on the way); put the program where that user can run it\n";
  EXPECT_EQ(step_as_root_changed(started, home.path(), "start-path,pause,start-path,codex,link-handler,autostart",
                                 [&] {
                                   std::error_code ec;
                                   fs::rename(started, moved, ec);
                                   ASSERT_FALSE(ec) << ec.message();
                                 }),
            started.string() + "\npaused\nresumed\n" + unreachable + unreachable + unreachable + unreachable);
  EXPECT_TRUE(fs::exists(moved));
}
