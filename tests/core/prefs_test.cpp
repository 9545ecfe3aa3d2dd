#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/prefs.hpp"
#include "kernel/app_state.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/log.hpp"
#include "platform/start_path.hpp"
#include "recording_shell.hpp"
#include "support/temp_home.hpp"
#include "support/answer_shapes.hpp"

namespace fs = std::filesystem;
using namespace tolvara;

namespace {

// A program with its folders in a temporary home and its log in a file there.
struct PrefsFixture : ::testing::Test, test::RecordingApp {
  fs::path file = home / "cfg/com.tolvara.connect/desktop.json";
  fs::path autostart = home / "cfg/autostart/com.tolvara.connect.desktop";

  PrefsFixture() { log::init(log::Console::none, log::FileOptions{.folder = home / "logs", .base_name = "t"}); }
  std::string log_text() {
    log::flush();
    return test::read_text(home / "logs/t.log");
  }
  json::Json answer(kernel::ApiResult<json::Json> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : json::Json();
  }
};

}  // namespace

TEST_F(PrefsFixture, LoadReadsEveryFormOfTheFile) {
  struct Case {
    const char* text;
    std::optional<bool> background;
    bool warns;
  };
  const Case cases[] = {
      {"{}", std::nullopt, false},
      {R"({"background": null})", std::nullopt, false},
      {R"({"background": true})", true, false},
      {R"({"other": 1, "background": false})", false, false},
      {R"({"background": "yes"})", std::nullopt, true},
      {R"({"background": 1})", std::nullopt, true},
      {R"({"background": true, "background": false})", std::nullopt, true},
      {"", std::nullopt, true},
      {"not json", std::nullopt, true},
      {"[true]", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text(file, c.text);
    kernel::AppState state(nullptr, std::nullopt);
    std::size_t before = log_text().size();
    core::load_prefs(state);
    EXPECT_EQ(core::background_pref(state), c.background);
    std::string added = log_text().substr(before);
    EXPECT_EQ(added.find("[tolvara_connect_lib::tray][WARN] ignoring " + file.string() + ": ") != std::string::npos,
              c.warns)
        << added;
  }
}

TEST_F(PrefsFixture, MissingFileLeavesTheChoiceOpenSilently) {
  core::load_prefs(app.state());
  EXPECT_EQ(core::background_pref(app.state()), std::nullopt);
  EXPECT_EQ(answer(core::desktop_prefs(app)), json::parse(R"({"background": null, "autostart": false})").value());
  test::expect_kept_answer_shape("desktop_prefs", answer(core::desktop_prefs(app)));
  EXPECT_EQ(log_text().find("WARN"), std::string::npos);
}

TEST_F(PrefsFixture, SetBackgroundWritesTheExactBytesAndCreatesTheFolder) {
  auto r = answer(core::set_background(app, false));
  EXPECT_EQ(json::compact(r), R"({"background":false,"autostart":false})");
  EXPECT_EQ(test::read_text(file), "{\n  \"background\": false\n}");
  answer(core::set_background(app, true));
  EXPECT_EQ(test::read_text(file), "{\n  \"background\": true\n}");
  EXPECT_EQ(core::background_pref(app.state()), true);
}

TEST_F(PrefsFixture, AFileThatDoesNotParseIsKeptAsideBeforeTheFirstWrite) {
  test::write_text(file, "{\"background\": \"maybe\"");
  core::load_prefs(app.state());
  answer(core::set_background(app, true));
  EXPECT_EQ(test::read_text(fs::path(file.string() + ".bad")), "{\"background\": \"maybe\"");
  EXPECT_EQ(test::read_text(file), "{\n  \"background\": true\n}");
}

TEST_F(PrefsFixture, AFailedWriteAnswersOtherAndTheChoiceStillHolds) {
  // The configuration folder's place is taken by a file: no folder can be made there.
  test::write_text(home / "cfg/com.tolvara.connect", "not a folder");
  auto r = core::set_background(app, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kernel::ApiError::Kind::other);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(core::background_pref(app.state()), true);
}

TEST_F(PrefsFixture, EnablingAutostartChoosesBackgroundOnlyWhenUnset) {
  auto r = answer(core::set_autostart(app, true));
  EXPECT_EQ(json::compact(r), R"({"background":true,"autostart":true})");
  EXPECT_EQ(test::read_text(file), "{\n  \"background\": true\n}");
  std::string entry = test::read_text(autostart);
  // The entry starts this program hidden.
  const std::string exec = "\nExec=" + desktop::exec_argument(start_path::executable().string()) + " --hidden\n";
  EXPECT_NE(entry.find(exec), std::string::npos) << entry;

  answer(core::set_background(app, false));
  r = answer(core::set_autostart(app, true));
  EXPECT_EQ(json::compact(r), R"({"background":false,"autostart":true})");
  r = answer(core::set_autostart(app, false));
  EXPECT_EQ(json::compact(r), R"({"background":false,"autostart":false})");
  EXPECT_FALSE(fs::exists(autostart));
}

TEST_F(PrefsFixture, AFailingAutostartEntryAnswersOtherAndLeavesBackgroundAlone) {
  test::write_text(home / "cfg/autostart", "not a folder");
  auto r = core::set_autostart(app, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kernel::ApiError::Kind::other);
  EXPECT_EQ(core::background_pref(app.state()), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  // The query fails too (the entry's folder is a file): "autostart" reads false.
  EXPECT_EQ(json::compact(answer(core::desktop_prefs(app))), R"({"background":null,"autostart":false})");
}

TEST_F(PrefsFixture, AutostartQueryHonoursEntriesSwitchedOffInside) {
  struct Case {
    const char* extra;
    bool enabled;
  };
  const Case cases[] = {
      {"", true}, {"Hidden=true\n", false}, {"X-GNOME-Autostart-enabled=false\n", false}, {"Hidden=false\n", true}};
  for (const auto& c : cases) {
    test::write_text(autostart, std::string("[Desktop Entry]\nType=Application\nName=x\nExec=x --hidden\n") + c.extra);
    EXPECT_EQ(desktop::autostart_enabled().value_or(!c.enabled), c.enabled) << c.extra;
  }
}
