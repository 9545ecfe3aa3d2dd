#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "core/app_info.hpp"
#include "core/dispatcher.hpp"
#include "core/tray.hpp"
#include "kernel/tray.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"
#include "tools/profiles.hpp"
#include "updater/updater.hpp"

using namespace tolvara;
using kernel::TrayItem;
using kernel::TrayMenu;

namespace {

constexpr const char* kKey = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// One line per item: "id|label|flags", submenus indented; "-" is a separator.
std::string outline(const TrayMenu& menu, const std::string& indent = "") {
  std::ostringstream out;
  for (const auto& item : menu) {
    out << indent;
    switch (item.kind) {
      case TrayItem::Kind::separator: out << "-\n"; continue;
      case TrayItem::Kind::submenu:
        out << "[" << item.label << "]\n" << outline(item.children, indent + "  ");
        continue;
      case TrayItem::Kind::check: out << (item.checked ? "(x) " : "( ) "); break;
      case TrayItem::Kind::plain: break;
    }
    out << item.id << "|" << item.label << (item.enabled ? "" : "|off") << "\n";
  }
  return out.str();
}

struct TrayTest : ::testing::Test {
  test::TempDir home;
  test::ScopedEnv env_home{"HOME", home.path().string()};
  test::ScopedEnv env_cfg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  runtime::TaskRunner runner{1};
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  kernel::App app{shell, runner};
  // A build with the packages' key: it offers updates.
  TrayTest() {
    app.manage(std::make_shared<kernel::AppState>(nullptr, std::nullopt));
    updater::configure({.public_key = "a key"});
  }
  ~TrayTest() override { updater::configure({}); }

  std::string menu() { return outline(core::build_tray_menu(app)); }
  std::string save(std::string name, std::string tool, std::string label) {
    auto r = tools::profile_save(app, {"", tool, label, name, kKey, {{"main", "m"}}, 0});
    EXPECT_TRUE(r);
    return (*r)["profiles"].back()["id"];
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : shell->events) {
      if (e.name == "app://action") out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
};

TEST(TrayLines, Cleaning) {
  EXPECT_EQ(kernel::clean_tray_lines({"a", " ", "\x01\x02", "b\tc", "  d  ", "e", "f"}),
            (std::vector<std::string>{"a", "bc", "  d  ", "e"}));
  EXPECT_EQ(kernel::clean_tray_lines({std::string(79, 'x') + "\xc3\xa9\xc3\xa9"}),
            (std::vector<std::string>{std::string(79, 'x') + "\xc3\xa9"}));
  EXPECT_TRUE(kernel::clean_tray_lines({"\xc2\x85", "\x7f"}).empty());
}

TEST_F(TrayTest, NothingYetInBothLanguages) {
  core::set_ui_lang(app, "en");
  EXPECT_EQ(menu(),
            "tray.line.0|Not signed in|off\n-\ntray.open|Open TOLVARA Connect\n"
            "tray.check|Check for Updates\xe2\x80\xa6\n-\ntray.quit|Quit TOLVARA Connect\n");
  core::set_ui_lang(app, "vi");
  EXPECT_EQ(menu(),
            "tray.line.0|Chưa đăng nhập|off\n-\ntray.open|Mở TOLVARA Connect\n"
            "tray.check|Kiểm tra cập nhật…\n-\ntray.quit|Thoát TOLVARA Connect\n");
}

TEST_F(TrayTest, UntilThePageSendsLinesTheLineFollowsTheSession) {
  const std::string tail = "-\ntray.open|Open TOLVARA Connect\n-\ntray.quit|Quit TOLVARA Connect\n";
  updater::configure({});
  app.manage(std::make_shared<kernel::AppState>(
      nullptr, kernel::Session{.refresh_token = "rt", .access_token = std::nullopt, .expires_at = {}}));
  core::set_ui_lang(app, "en");
  EXPECT_EQ(menu(), "tray.line.0|Signed in|off\n" + tail);
  core::set_ui_lang(app, "vi");
  const std::string vi = "tray.line.0|Đã đăng nhập|off\n";
  EXPECT_EQ(menu().substr(0, vi.size()), vi);
  // The page's lines, whatever the session, until it clears them.
  core::set_ui_lang(app, "en");
  ASSERT_TRUE(core::tray_status(app, {"Balance: 1"}));
  EXPECT_EQ(menu(), "tray.line.0|Balance: 1|off\n" + tail);
  app.state().signed_in = false;
  EXPECT_EQ(menu(), "tray.line.0|Balance: 1|off\n" + tail);
  ASSERT_TRUE(core::tray_status(app, {}));
  EXPECT_EQ(menu(), "tray.line.0|Not signed in|off\n" + tail);
}

TEST_F(TrayTest, ABuildWithoutUpdatesOffersNoCheck) {
  updater::configure({});
  core::set_ui_lang(app, "en");
  EXPECT_EQ(menu(), "tray.line.0|Not signed in|off\n-\ntray.open|Open TOLVARA Connect\n-\ntray.quit|Quit TOLVARA Connect\n");
  core::set_ui_lang(app, "vi");
  EXPECT_EQ(menu(), "tray.line.0|Chưa đăng nhập|off\n-\ntray.open|Mở TOLVARA Connect\n-\ntray.quit|Thoát TOLVARA Connect\n");
}

TEST_F(TrayTest, LinesSellingProfilesAndTheReadyUpdate) {
  core::set_ui_lang(app, "en");
  ASSERT_TRUE(core::tray_status(app, {"Signed in: ana", "Plan: Pro"}));
  kernel::set_sell_line(app, std::string("Selling: 3 served"));
  *app.state().running_tunnel.lock() = kernel::RunningTunnel{};
  std::string a = save("Fast", "codex", "Codex");
  std::string b = save("Claude work", "claude-code", "Claude Code");
  std::string c = save("Careful", "codex", "ignored: the first profile names the tool");
  ASSERT_TRUE(tools::profile_mark(app, "codex", c));
  {
    auto status = app.state().updater.updater_status.lock();
    status->phase = "ready";
    status->version = "1.4.0";
  }
  EXPECT_EQ(menu(),
            "tray.line.0|Signed in: ana|off\ntray.line.1|Plan: Pro|off\ntray.line.2|Selling: 3 served|off\n"
            "tray.sell.pause|Pause Selling\ntray.sell.stop|Stop Selling\n-\n"
            "[Codex]\n  ( ) tray.profile." +
                a + "|Fast\n  (x) tray.profile." + c +
                "|Careful\n  -\n"
                "  tray.reset.codex|Restore Original Settings\n"
                "[Claude Code]\n  ( ) tray.profile." +
                b +
                "|Claude work\n  -\n"
                "  tray.reset.claude-code|Restore Original Settings\n-\n"
                "tray.open|Open TOLVARA Connect\ntray.restart|Restart to Update to 1.4.0\n-\n"
                "tray.quit|Quit TOLVARA Connect\n");

  // A paused tunnel offers resume; Vietnamese texts.
  kernel::TunnelStatus paused;
  paused.paused = true;
  *app.state().last_status.lock() = paused;
  core::set_ui_lang(app, "vi");
  std::string vi = menu();
  EXPECT_NE(vi.find("tray.sell.resume|Tiếp tục bán\ntray.sell.stop|Dừng bán\n"), std::string::npos) << vi;
  EXPECT_NE(vi.find("tray.reset.codex|Khôi phục cấu hình gốc\n"), std::string::npos) << vi;
  EXPECT_NE(vi.find("tray.restart|Khởi động lại để cập nhật bản 1.4.0\n"), std::string::npos) << vi;
  // Ready without a version: the check item.
  app.state().updater.updater_status.lock()->version.reset();
  EXPECT_NE(menu().find("tray.check|"), std::string::npos);
  // A profile saved without a tool label is listed under the tool's id.
  save("Quick", "gemini-cli", "");
  EXPECT_NE(menu().find("[gemini-cli]\n"), std::string::npos) << menu();
}

TEST_F(TrayTest, RebuildOnlyOnChange) {
  ASSERT_TRUE(core::tray_status(app, {"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(*app.state().tray.tray_lines.lock(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(shell->tray_refreshes, 1);
  ASSERT_TRUE(core::tray_status(app, {"a", "b", "c", "d"}));
  EXPECT_EQ(shell->tray_refreshes, 1);
  ASSERT_TRUE(core::tray_status(app, {" ", "\x01"}));
  EXPECT_EQ(shell->tray_refreshes, 2);
  core::set_ui_lang(app, "en");
  EXPECT_EQ(menu().substr(0, 30), "tray.line.0|Not signed in|off\n");

  kernel::set_sell_line(app, std::string("\x01 "));  // cleans to nothing: none
  EXPECT_EQ(shell->tray_refreshes, 3);               // the language changed, the line did not
  kernel::set_sell_line(app, std::string("x"));
  kernel::set_sell_line(app, std::string("x"));
  EXPECT_EQ(shell->tray_refreshes, 4);
  kernel::set_sell_line(app, std::nullopt);
  EXPECT_EQ(shell->tray_refreshes, 5);
}

TEST_F(TrayTest, MenuChoices) {
  *app.state().pending_action.lock() = "tab:sell";
  core::TrayActions none;
  core::handle_menu_event(app, "tray.profile.0123456789ab", none);
  core::handle_menu_event(app, "tray.reset.codex", none);
  core::handle_menu_event(app, "tray.profile.", none);
  EXPECT_EQ(shell->shown, 0);
  core::handle_menu_event(app, "tray.check", none);
  EXPECT_EQ(shell->shown, 1);
  core::handle_menu_event(app, "tray.line.0", none);
  core::handle_menu_event(app, "tray.profile", none);
  core::handle_menu_event(app, "tray.restart", none);  // no install: the page checks instead
  EXPECT_EQ(actions(), (std::vector<std::string>{"profile:0123456789ab", "reset:codex", "profile:", "check_updates",
                                                 "check_updates"}));
  EXPECT_EQ(*app.state().pending_action.lock(), "tab:sell");
  core::handle_menu_event(app, "tray.open", none);
  EXPECT_EQ(shell->shown, 3);
  EXPECT_FALSE(shell->exit_code);
  core::handle_menu_event(app, "tray.quit", none);
  EXPECT_EQ(shell->exit_code, 0);

  std::vector<std::string> calls;
  core::TrayActions slots{
      .set_selling_paused = [&](bool pause) { calls.push_back(pause ? "pause" : "resume"); },
      .stop_selling = [&] { calls.push_back("stop"); },
      .install_update = [&]() -> std::expected<void, std::string> {
        calls.push_back("install");
        return {};
      },
  };
  for (const char* id : {"tray.sell.pause", "tray.sell.resume", "tray.sell.stop", "tray.restart"}) {
    core::handle_menu_event(app, id, slots);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"pause", "resume", "stop", "install"}));
  EXPECT_EQ(actions().size(), 5u);                        // a successful install sends nothing
  core::handle_menu_event(app, "tray.sell.pause", none);  // unset: nothing happens
}

TEST_F(TrayTest, TrayStatusThroughTheTable) {
  std::promise<kernel::Reply> p;
  core::invoke_handler(app, kernel::Call{"tray_status",
                                         {*json::parse(R"({"lines":["one"]})"), false},
                                         [&](kernel::Reply r) { p.set_value(std::move(r)); }});
  auto r = p.get_future().get();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(*app.state().tray.tray_lines.lock(), std::vector<std::string>{"one"});
}

}  // namespace
