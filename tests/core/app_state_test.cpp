#include <gtest/gtest.h>

#include "account/origins.hpp"
#include "kernel/app.hpp"
#include "kernel/app_state.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "support/temp_home.hpp"

using namespace tolvara;

TEST(AppState, StartValues) {
  kernel::AppState s(kernel::build_http_client(), std::nullopt);
  EXPECT_EQ(s.http_client->options().user_agent, "TOLVARA Connect/1.3.9 (linux-x64)");
  EXPECT_EQ(s.http_client->options().connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(s.http_client->options().timeout, std::chrono::seconds(60));
  EXPECT_TRUE(s.persistent_session.load());
  EXPECT_EQ(*s.updater.ui_language.lock(), "");
  EXPECT_EQ(s.updater.updater_status.lock()->phase, "idle");
  EXPECT_EQ(s.updater.updater_status.lock()->current, "1.3.9");
  EXPECT_FALSE(s.tray.prefs.lock()->background.has_value());
  EXPECT_EQ(s.run_generation.load(), 0u);
  EXPECT_EQ(s.setup_run_counter.load(), 0u);
  EXPECT_FALSE(s.pending_action.lock()->has_value());
  EXPECT_EQ(s.running_tunnel.name(), "seller lock");
  EXPECT_EQ(s.last_status.name(), "seller lock");
}

TEST(AppState, AskingBeforeItIsManagedIsABrokenInvariant) {
  runtime::TaskRunner runner(1);
  kernel::App app(nullptr, runner);
  try {
    (void)kernel::app_state(app);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_NE(p.message().find("AppState"), std::string::npos);
  }
}

TEST(Helpers, RandomToken) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = random::random_token();
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Helpers, AppConfigPathFollowsXdg) {
  test::TempDir dir;
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
    EXPECT_EQ(paths::app_config_path("desktop.json").value(), dir / "cfg/com.tolvara.connect/desktop.json");
  }
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");  // only absolute values count
    test::ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(paths::app_config_path("desktop.json").value(), dir / ".config/com.tolvara.connect/desktop.json");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg"));  // nothing is created
}

TEST(Helpers, NormalizeOrigin) {
  EXPECT_EQ(account::normalize_origin("  https://api.example.test//  ", "https://d"), "https://api.example.test");
  EXPECT_EQ(account::normalize_origin("\xE2\x80\x83http://127.0.0.1:8/\t", "https://d"), "http://127.0.0.1:8");
  EXPECT_EQ(account::normalize_origin("ftp://x", "https://default.test/"), "https://default.test");
  EXPECT_EQ(account::normalize_origin("HTTPS://x", "https://d"), "https://d");
  EXPECT_EQ(account::api_url("/api/v1/keys"), account::api_base_url() + "/api/v1/keys");
}
