#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/notify.hpp"
#include "kernel/app_state.hpp"
#include "platform/desktop_notify.hpp"
#include "platform/paths.hpp"
#include "support/temp_home.hpp"

using namespace tolvara;
using core::NotifyRequest;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

struct NotifyTest : ::testing::Test {
  test::TempDir home;
  test::ScopedEnv env_home{"HOME", home.path().string()};
  test::ScopedEnv env_cfg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  std::unique_ptr<kernel::AppState> state = fresh_state();
  std::vector<std::pair<std::string, std::string>> shown;
  std::optional<std::string> refuse;

  static std::unique_ptr<kernel::AppState> fresh_state() {
    return std::make_unique<kernel::AppState>(nullptr, std::nullopt);
  }
  std::filesystem::path file() const { return home.path() / "cfg" / "com.tolvara.connect" / "notified.json"; }

  // "true", "false" or the error's text.
  std::string show(NotifyRequest r, std::uint64_t now = kNow) {
    auto answer = core::notify_show(
        *state, r,
        [this](const std::string& title, const std::string& body) -> std::expected<void, std::string> {
          if (refuse) return std::unexpected(*refuse);
          shown.emplace_back(title, body);
          return {};
        },
        now);
    return answer ? answer->dump() : answer.error().message;
  }
};

TEST(NotifyText, TagsAndCleaning) {
  EXPECT_TRUE(core::valid_notification_tag(std::string(160, 'a')));
  EXPECT_TRUE(core::valid_notification_tag("alert:quota/low_80.v-2"));
  for (std::string bad : {std::string(161, 'a'), std::string(), std::string("a b"), std::string("caf\xc3\xa9"),
                          std::string("a\nb"), std::string("a*b")}) {
    EXPECT_FALSE(core::valid_notification_tag(bad)) << bad;
  }
  EXPECT_EQ(core::clean_text("  one\ttwo\nthree    four\x01"
                             "five\xc2\x85six\xe3\x80\x80 ",
                             120),
            "one two three four five six");
  EXPECT_EQ(core::clean_text(std::string(130, 'x'), 120), std::string(120, 'x'));
  EXPECT_EQ(core::clean_text("ab cd", 3), "ab ");  // the cut keeps a last space
  EXPECT_EQ(core::clean_text(std::string(5, 'e') + "\xc3\xa9\xc3\xa9", 6), "eeeee\xc3\xa9");
  EXPECT_EQ(desktop_notify::escape_markup("<b>a & b</b> \"q\""), "&lt;b&gt;a &amp; b&lt;/b&gt; \"q\"");
}

TEST_F(NotifyTest, RefusalsLeaveEverythingAsItWas) {
  EXPECT_EQ(show({"bad tag", "T", "", std::nullopt}), "invalid notification tag");
  EXPECT_EQ(show({"t", " \t\r\n ", "body", std::nullopt}), "a notification needs a title");
  refuse = "org.freedesktop.DBus.Error.ServiceUnknown: nobody";
  EXPECT_EQ(show({"t", "T", "", std::nullopt}),
            "the notification did not show: org.freedesktop.DBus.Error.ServiceUnknown: nobody");
  EXPECT_TRUE(shown.empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  refuse.reset();
  EXPECT_EQ(show({"t", "T", "", std::nullopt}), "true");  // the refused one left no quiet period
}

TEST_F(NotifyTest, QuietPeriodsAndTheFile) {
  EXPECT_EQ(show({"daily", "Hello\tthere", "b", std::nullopt}), "true");
  EXPECT_EQ(show({"daily", "Hello", "b", std::nullopt}, kNow + 86399), "false");
  EXPECT_EQ(show({"often", "A", "", 0}), "true");
  EXPECT_EQ(show({"often", "A", "", 0}), "true");
  EXPECT_EQ(show({"short", "S", "", 10}), "true");
  EXPECT_EQ(show({"short", "S", "", 10}, kNow + 9), "false");
  EXPECT_EQ(show({"short", "S", "", 10}, kNow + 10), "true");
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"Hello there", "b"}));
  auto stored = core::parse_notified(test::read_text(file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (kernel::NotifiedMap{{"daily", kNow}, {"often", kNow}, {"short", kNow + 10}}));
  EXPECT_EQ(test::read_text(file()).find_first_of(" \n"), std::string::npos);

  // Another run reads the times back: an hour later the daily tag is still quiet.
  state = fresh_state();
  EXPECT_EQ(show({"daily", "Hello", "b", std::nullopt}, kNow + 3600), "false");
  EXPECT_EQ(show({"daily", "Hello", "b", std::nullopt}, kNow + 86400), "true");
}

TEST_F(NotifyTest, OldMembersGoAndAtMost500Stay) {
  kernel::NotifiedMap map;
  for (int i = 0; i < 500; ++i) map["t" + std::to_string(i)] = kNow - 1000 + i;
  map["t0"] = kNow - 2000;                  // the oldest
  map["ancient"] = kNow - 3'888'000;        // 45 days: goes
  map["almost"] = kNow - 3'887'999 + 2000;  // stays (then the cap decides among the rest)
  std::filesystem::create_directories(file().parent_path());
  test::write_text(file(), core::notified_text(map));
  EXPECT_EQ(show({"new", "N", "", std::nullopt}), "true");
  auto stored = *core::parse_notified(test::read_text(file()));
  EXPECT_EQ(stored.size(), 500u);
  EXPECT_FALSE(stored.contains("ancient"));
  EXPECT_TRUE(stored.contains("new"));
  EXPECT_FALSE(stored.contains("almost"));  // older than every t-member
  EXPECT_FALSE(stored.contains("t0"));
  EXPECT_TRUE(stored.contains("t1"));
}

TEST_F(NotifyTest, DamagedFileReadsEmptyAndIsKeptAside) {
  std::filesystem::create_directories(file().parent_path());
  for (const char* damaged :
       {R"(["daily"])", R"({"daily":"1800000000"})", R"({"daily":-1})", R"({"daily":1.5})", "not json"}) {
    state = fresh_state();
    test::write_text(file(), damaged);
    EXPECT_EQ(show({"daily", "T", "", std::nullopt}), "true") << damaged;
    auto bad = file();
    bad += ".bad";
    EXPECT_EQ(test::read_text(bad), damaged);
  }
}

// Against the session bus's notification service, which the bus test sets up.
class NotifyBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!paths::env("TVA_NOTIFY_BUS")) GTEST_SKIP() << "run by the notification bus test";
  }
};

TEST_F(NotifyBus, ShowsThroughTheService) {
  auto r = desktop_notify::show("Quota <low>", "used <b>80%</b> & more", std::chrono::milliseconds(3000));
  EXPECT_TRUE(r) << r.error();
}

TEST_F(NotifyBus, NoServiceIsAnAnswer) {
  auto r = desktop_notify::show("T", "B", std::chrono::milliseconds(3000));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("ServiceUnknown"), std::string::npos) << r.error();
}

TEST_F(NotifyBus, SilentServiceRunsOutOfTime) {
  test::TempDir home;
  test::ScopedEnv env_cfg{"XDG_CONFIG_HOME", home.path().string()};
  kernel::AppState state(nullptr, std::nullopt);
  auto r = core::notify_show(
      state, {"t", "T", "", std::nullopt},
      [](const std::string& t, const std::string& b) {
        return desktop_notify::show(t, b, std::chrono::milliseconds(1000));
      },
      kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("the notification did not show: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("Timeout"), std::string::npos) << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(home.path() / "com.tolvara.connect" / "notified.json"));
}

}  // namespace
