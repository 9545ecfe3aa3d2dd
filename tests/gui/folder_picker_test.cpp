// pick_folder with the desktop's real folder dialog, driven from the test.
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <future>
#include <memory>

#include "core/window_commands.hpp"
#include "gui_support.hpp"
#include "kernel/app_state.hpp"
#include "shell/desktop_shell.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;

namespace {

struct FolderPicker : test::GuiTest {
  static inline std::shared_ptr<shell::DesktopShell> desktop;
  test::TempDir dir;
  runtime::TaskRunner runner{1};
  std::unique_ptr<kernel::App> app;

  void SetUp() override {
    if (!desktop) {
      static char name[] = "gui_tests";
      static char* argv[] = {name, nullptr};
      desktop = shell::DesktopShell::claim_instance(1, argv);
    }
    app = std::make_unique<kernel::App>(desktop, runner);
    app->manage(std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt));
  }

  GtkFileChooser* dialog() {
    GtkFileChooser* found = nullptr;
    test::pump_until([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
          found = GTK_FILE_CHOOSER(l->data);
      }
      g_list_free(all);
      return found != nullptr;
    });
    return found;
  }

  // Runs pick_folder; act does what the user does with the dialog.
  json::Json pick(std::optional<std::string> start, std::optional<std::string> title,
                  const std::function<void(GtkFileChooser*)>& act) {
    auto fut = asio::co_spawn(runner.executor(), core::pick_folder(*app, std::move(start), std::move(title)),
                              asio::use_future);
    GtkFileChooser* d = dialog();
    EXPECT_NE(d, nullptr);
    if (d) act(d);
    auto answered = [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    if (!test::pump_until(answered)) {
      // Cancels whatever dialog is open, so that the test fails instead of waiting for ever.
      ADD_FAILURE() << "pick_folder did not answer";
      if (GtkFileChooser* open = dialog()) gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
      if (!test::pump_until(answered)) return json::Json("no answer");
    }
    auto r = fut.get();
    EXPECT_TRUE(r.has_value());
    return r ? *r : json::Json("error");
  }

  // The folder the dialog shows, once it has settled on one.
  static std::string current_folder(GtkFileChooser* d) {
    std::string out;
    test::pump_until(
        [&] {
          char* cur = gtk_file_chooser_get_current_folder(d);
          out = cur ? cur : "";
          g_free(cur);
          return !out.empty();
        });
    return out;
  }

  // Picks folder the way a user does: opens its parent, selects it, accepts. The dialog
  // changes folder and lists it in the background, and a change of folder drops the
  // selection, so the selection is made again (as a user clicks again) until it holds.
  static void choose(GtkFileChooser* d, const fs::path& folder) {
    gtk_file_chooser_set_current_folder(d, folder.parent_path().c_str());
    auto last_try = std::chrono::steady_clock::time_point{};
    EXPECT_TRUE(test::pump_until([&] {
      char* picked = gtk_file_chooser_get_filename(d);
      bool selected = picked && folder == fs::path(picked);
      g_free(picked);
      if (!selected && std::chrono::steady_clock::now() - last_try > std::chrono::milliseconds(250)) {
        gtk_file_chooser_select_filename(d, folder.c_str());
        last_try = std::chrono::steady_clock::now();
      }
      return selected;
    })) << "the dialog did not select "
        << folder;
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  }
};

}  // namespace

TEST_F(FolderPicker, AcceptAnswersTheFolderAndKeepsTheTitle) {
  fs::create_directories(dir / "projects/alpha");
  std::string title_seen;
  std::string start_seen;
  auto r = pick((dir / "projects").string(), "Choose a project", [&](GtkFileChooser* d) {
    title_seen = gtk_window_get_title(GTK_WINDOW(d));
    start_seen = current_folder(d);
    choose(d, dir / "projects/alpha");
  });
  EXPECT_EQ(r, json::Json((dir / "projects/alpha").string()));
  EXPECT_EQ(title_seen, "Choose a project");
  EXPECT_EQ(start_seen, (dir / "projects").string());
}

TEST_F(FolderPicker, CancelAnswersNull) {
  auto r = pick(std::nullopt, std::nullopt,
                [](GtkFileChooser* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); });
  EXPECT_TRUE(r.is_null());
}

// A dropped start leaves the dialog where the desktop opens it. Left to its default, the
// desktop opens it on the recent files, where it has no folder at all, and so does a file
// handed to the dialog as its folder: nothing would tell them apart. Here the desktop's
// setting opens it in the working folder, which it shows at once.
TEST_F(FolderPicker, AStartThatIsAFileOrMissingIsDropped) {
  std::unique_ptr<GSettings, decltype(&g_object_unref)> chooser_settings(
      g_settings_new("org.gtk.Settings.FileChooser"), &g_object_unref);
  g_settings_set_string(chooser_settings.get(), "startup-mode", "cwd");
  const std::string desktop_choice = fs::current_path().string();
  test::write_text(dir / "notes.txt", "x");
  fs::create_directories(dir / "target");
  for (const fs::path& start : {dir / "notes.txt", dir / "missing"}) {
    std::string start_seen;
    auto r = pick(start.string(), std::nullopt, [&](GtkFileChooser* d) {
      start_seen = current_folder(d);
      choose(d, dir / "target");
    });
    EXPECT_EQ(r, json::Json((dir / "target").string())) << start;
    EXPECT_EQ(start_seen, desktop_choice) << start;
  }
  g_settings_reset(chooser_settings.get(), "startup-mode");
}

TEST_F(FolderPicker, AFolderNameThatIsNotUtf8ComesBackWithReplacementCharacters) {
  std::string raw = (dir.path() / "caf").string() + "\xe9";
  ASSERT_EQ(::mkdir(raw.c_str(), 0700), 0);
  auto r = pick(dir.path().string(), std::nullopt, [&](GtkFileChooser* d) { choose(d, raw); });
  EXPECT_EQ(r, json::Json((dir.path() / "caf").string() + "\xef\xbf\xbd"));
}
