#include "recording_shell.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "antigravity/log_folder.hpp"
#include "core/prefs.hpp"
#include "core/window_commands.hpp"
#include "kernel/app_state.hpp"
#include "support/temp_home.hpp"
#include "tools/installers.hpp"
#include "support/answer_shapes.hpp"

namespace fs = std::filesystem;
using namespace tolvara;

namespace {

struct WindowCommands : ::testing::Test, test::RecordingApp {
  json::Json pick(std::optional<std::string> start, std::optional<std::string> title) {
    auto fut =
        asio::co_spawn(runner.executor(), core::pick_folder(app, std::move(start), std::move(title)), asio::use_future);
    auto r = fut.get();
    EXPECT_TRUE(r.has_value());
    return r ? *r : json::Json("error");
  }
};

}  // namespace

TEST_F(WindowCommands, CloseWindowHidesOnlyWhenBackgroundIsChosenAndATrayCanBringItBack) {
  struct Case {
    std::optional<bool> background;
    bool tray;
    bool hides;
  };
  for (auto c : {Case{true, true, true}, Case{false, true, false}, Case{std::nullopt, true, false},
                 Case{true, false, false}, Case{false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "background " << (c.background ? (*c.background ? "on" : "off") : "unset")
                                      << ", tray " << c.tray);
    shell->hides = 0;
    shell->exit_code.reset();
    shell->tray = c.tray;
    app.state().tray.prefs.lock()->background = c.background;
    auto r = core::close_window(app);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(shell->hides, c.hides ? 1 : 0);
    EXPECT_EQ(shell->exit_code, c.hides ? std::nullopt : std::optional<int>(0));
  }
}

TEST_F(WindowCommands, FocusWindowBringsTheWindowForward) {
  EXPECT_TRUE(core::focus_window(app)->is_null());
  EXPECT_EQ(shell->shows, 1);
}

TEST_F(WindowCommands, PendingActionIsTakenOnce) {
  *app.state().pending_action.lock() = "sell:3f1c";
  EXPECT_EQ(*core::take_pending_action(app), json::Json("sell:3f1c"));
  EXPECT_TRUE(core::take_pending_action(app)->is_null());
}

TEST_F(WindowCommands, InstallInfoTellsTheCommandLineForThisSystem) {
  EXPECT_EQ(json::compact(*tools::install_info("codex")),
            R"({"command":"npm install -g @openai/codex","needs_node":true,"docs":"https://github.com/openai/codex"})");
  test::expect_kept_answer_shape("install_info", *tools::install_info("codex"));
  auto claude = *tools::install_info("claude-code");
  EXPECT_EQ(claude["needs_node"], false);
  EXPECT_FALSE(claude["command"].get<std::string>().starts_with("npm "));
  for (const char* id : {"kilo", "no-such-tool", "", "Codex"}) EXPECT_TRUE(tools::install_info(id)->is_null()) << id;
}

TEST_F(WindowCommands, FolderCommandsCreateTheFolderAndOpenIt) {
  fs::path logs = home / "data/com.tolvara.connect/logs";
  fs::path relay = home / "data/com.tolvara.connect/antigravity";
  EXPECT_TRUE(core::open_logs(app)->is_null());
  EXPECT_TRUE(antigravity::antigravity_open_log(app)->is_null());
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_TRUE(fs::is_directory(relay));
  ASSERT_EQ(shell->opened.size(), 2u);
  EXPECT_EQ(shell->opened[0], "file://" + logs.string());
  EXPECT_EQ(shell->opened[1], "file://" + relay.string());
}

TEST_F(WindowCommands, FolderCommandsReportTheSystemAndOpenerTexts) {
  test::write_text(home / "data/com.tolvara.connect", "a file where the folder goes");
  for (auto* command : {&core::open_logs, &antigravity::antigravity_open_log}) {
    auto r = command(app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kernel::ApiError::Kind::other);
    EXPECT_EQ(r.error().message, std::make_error_code(std::errc::not_a_directory).message());
  }
  EXPECT_TRUE(shell->opened.empty());

  fs::remove(home / "data/com.tolvara.connect");
  shell->opener_error = "no default program";
  auto r = core::open_logs(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kernel::other_error("no default program"));
}

TEST_F(WindowCommands, PickFolderAnswersTheChoiceOrNull) {
  test::write_text(home / "a-file", "x");
  fs::create_directories(home / "start");
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> start_seen;
  };
  const Case cases[] = {
      {(home / "start").string(), (home / "start").string()},
      {(home / "a-file").string(), std::nullopt},
      {(home / "missing").string(), std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  shell->picker = [](auto done) { done("/chosen/folder"); };
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.start, "Choose"), json::Json("/chosen/folder"));
    EXPECT_EQ(shell->picker_start, c.start_seen);
    EXPECT_EQ(shell->picker_title, "Choose");
  }
}

TEST_F(WindowCommands, PickFolderCancelledOrNeverShownAnswersNull) {
  shell->picker = [](auto done) { done(std::nullopt); };
  EXPECT_TRUE(pick(std::nullopt, std::nullopt).is_null());
  shell->picker = nullptr;  // the shell drops the callback unsent
  EXPECT_TRUE(pick(std::nullopt, std::nullopt).is_null());
  // The callback dropped later, from another thread, closes the channel too.
  std::thread later;
  shell->picker = [&](auto done) {
    later = std::thread([d = std::move(done)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      d = nullptr;
    });
  };
  EXPECT_TRUE(pick(std::nullopt, std::nullopt).is_null());
  later.join();
}

TEST_F(WindowCommands, PickFolderReplacesBytesThatAreNotUtf8) {
  shell->picker = [](auto done) { done(std::string("/tmp/caf\xe9-\xff")); };
  EXPECT_EQ(pick(std::nullopt, std::nullopt), json::Json("/tmp/caf\xef\xbf\xbd-\xef\xbf\xbd"));
}
