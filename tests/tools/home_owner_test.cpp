// The program run as root with another user's HOME (a sudo that keeps HOME): the MCP entries
// it writes for Codex and the Claude desktop app, their backup and new folders, and its own
// data folder with the lock files are all that user's, with their usual modes.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "account/key_secrets.hpp"
#include "account/session_store.hpp"
#include "support/fake_keyring.hpp"
#include "support/other_users_home.hpp"
#include "tools/mcp.hpp"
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
    OPENSSL_init_ssl(0, nullptr);
    ToolsTest::SetUp();
    old_umask_ = ::umask(022);
    user_home_ = std::make_unique<OtherUsersHome>();
    run_task(account::remember_key_secret(state(), kKeyId, kSecret));
  }
  void TearDown() override {
    user_home_.reset();
    if (old_umask_) ::umask(*old_umask_);
  }
  const OtherUsersHome& user_home() const { return *user_home_; }

 private:
  std::optional<mode_t> old_umask_;
  std::unique_ptr<OtherUsersHome> user_home_;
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
