// The shell's parts that need no window: the bridge's routing and listeners, the page's
// origin, the embedded assets, the desktop entries and the window state.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop_entry.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/window_state.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;

namespace {

// Routes one message and returns the reply text the page would get.
struct Router {
  shell::EventListeners listeners;
  std::vector<std::string> dispatched;
  bool takes = true;
  std::optional<kernel::Reply> dispatch_answer = kernel::Reply{true, json::Json("done")};

  std::string send(std::string_view text) {
    std::string out;
    auto once = std::make_shared<shell::ReplyOnce>([&](kernel::Reply r) { out = shell::encode_reply(r); });
    shell::route_message(
        text, listeners,
        [&](kernel::Call call) {
          dispatched.push_back(call.name + " " + json::compact(call.args.object));
          if (!takes) return false;
          if (dispatch_answer) call.answer(*dispatch_answer);
          return true;
        },
        std::move(once));
    return out;
  }
};

}  // namespace

TEST(Bridge, CommandsReachTheDispatcherWithTheirArguments) {
  Router r;
  EXPECT_EQ(r.send(R"({"cmd":"keys_list","args":{"b":1,"a":[2]}})"), R"({"ok":"done"})");
  EXPECT_EQ(r.dispatched.back(), R"(keys_list {"b":1,"a":[2]})");
  EXPECT_EQ(r.send(R"({"cmd":"quit_app"})"), R"({"ok":"done"})");
  EXPECT_EQ(r.dispatched.back(), "quit_app {}");
  // An ApiError object travels as it is.
  r.dispatch_answer =
      kernel::Reply{false, json::parse(R"({"kind":"http","status":404,"code":null,"message":"x"})").value()};
  EXPECT_EQ(r.send(R"({"cmd":"summary","args":{}})"),
            R"({"err":{"kind":"http","status":404,"code":null,"message":"x"}})");
}

TEST(Bridge, RefusalsAreTextsOfTheShell) {
  Router r;
  r.takes = false;
  EXPECT_EQ(r.send(R"({"cmd":"keys_lis","args":{}})"), R"({"err":"Command keys_lis not found"})");
  r.takes = true;
  struct Case {
    const char* message;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"cmd":"plugin:dialog|open","args":{}})", R"({"err":"plugin:dialog|open not allowed"})"},
      {R"({"cmd":"plugin:updater|check"})", R"({"err":"plugin:updater|check not allowed"})"},
      {R"({"cmd":"plugin:event|emit","args":{"event":"x"}})", R"({"err":"plugin:event|emit not allowed"})"},
      {"not json", R"({"err":"invalid command message"})"},
      {R"({"args":{}})", R"({"err":"invalid command message"})"},
      {R"({"cmd":7})", R"({"err":"invalid command message"})"},
      {R"(["keys_list"])", R"({"err":"invalid command message"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.send(c.message), c.reply) << c.message;
  EXPECT_TRUE(r.dispatched.size() == 1);  // only the unknown name reached the dispatcher
}

// The answer to a message goes to the document and call it names; a message that names none
// cannot be answered.
TEST(Bridge, AMessageNamesTheDocumentAndCallItsAnswerGoesTo) {
  struct Case {
    const char* message;
    std::optional<shell::ReplyAddress> to;
  };
  const Case cases[] = {
      {R"({"cmd":"keys_list","args":{},"call":7,"page":"0af1"})", shell::ReplyAddress{"0af1", 7}},
      {R"({"cmd":"keys_list","args":{},"call":9007199254740991,"page":"p"})",
       shell::ReplyAddress{"p", 9007199254740991u}},
      {R"({"cmd":"keys_list","args":{}})", std::nullopt},
      {R"({"cmd":"keys_list","call":1})", std::nullopt},
      {R"({"cmd":"keys_list","call":1,"page":""})", std::nullopt},
      {R"({"cmd":"keys_list","call":-1,"page":"p"})", std::nullopt},
      {R"({"cmd":"keys_list","call":1.5,"page":"p"})", std::nullopt},
      {R"({"cmd":"keys_list","call":"1","page":"p"})", std::nullopt},
      {R"({"cmd":"keys_list","call":1,"page":7})", std::nullopt},
      {R"(["keys_list"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::reply_address(c.message), c.to) << c.message;
}

TEST(Bridge, ListenersGetNumberedAndEventsCarryTheirPayloadAsData) {
  Router r;
  EXPECT_EQ(
      r.send(R"({"cmd":"plugin:event|listen","args":{"event":"app://action","target":{"kind":"Any"},"handler":7}})"),
      R"({"ok":1})");
  EXPECT_EQ(
      r.send(R"({"cmd":"plugin:event|listen","args":{"event":"app://action","target":{"kind":"Any"},"handler":9}})"),
      R"({"ok":2})");
  EXPECT_EQ(r.send(R"({"cmd":"plugin:event|listen","args":{"event":"tools://changed","handler":3}})"), R"({"ok":3})");

  json::Json payload = "</script><script>alert(1)</script>\"'";
  auto d = r.listeners.deliveries("app://action", payload);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].handler, 7u);
  EXPECT_EQ(
      json::parse(d[0].message).value(),
      json::parse(R"({"event":"app://action","id":1,"payload":"</script><script>alert(1)</script>\"'"})").value());
  EXPECT_EQ(d[1].handler, 9u);

  EXPECT_EQ(r.send(R"({"cmd":"plugin:event|unlisten","args":{"event":"app://action","eventId":1}})"), R"({"ok":null})");
  d = r.listeners.deliveries("app://action", payload);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].handler, 9u);
  // An id under another event's name removes nothing.
  r.send(R"({"cmd":"plugin:event|unlisten","args":{"event":"app://action","eventId":3}})");
  EXPECT_EQ(r.listeners.deliveries("tools://changed", nullptr).size(), 1u);
  EXPECT_EQ(r.send(R"({"cmd":"plugin:event|listen","args":{"event":"x"}})").substr(0, 8), R"({"err":")");
  r.listeners.clear();
  EXPECT_TRUE(r.listeners.deliveries("tools://changed", nullptr).empty());
}

TEST(Bridge, EveryCallIsAnsweredExactlyOnce) {
  std::vector<std::string> sent;
  {
    auto once = std::make_shared<shell::ReplyOnce>([&](kernel::Reply r) { sent.push_back(shell::encode_reply(r)); });
    once->answer({true, 1});
    once->answer({true, 2});
  }
  {
    // A command that lets go of its answer without giving one.
    auto once = std::make_shared<shell::ReplyOnce>([&](kernel::Reply r) { sent.push_back(shell::encode_reply(r)); });
    Router r;
    r.dispatch_answer.reset();
    shell::route_message(R"({"cmd":"keys_list"})", r.listeners, [](kernel::Call) { return true; }, once);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"ok":1})", R"({"err":"the command ended without an answer"})"}));
}

TEST(Bridge, APageThatKeepsDyingIsNotLoadedAgain) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    const char* what;
    std::vector<std::chrono::seconds> ends;  // after t0
    std::vector<bool> reloads;
  };
  const Case cases[] = {
      {"one end", {0s}, {true}},
      {"three ends within a minute", {0s, 10s, 59s}, {true, true, false}},
      {"ends spread over minutes", {0s, 40s, 80s, 120s, 160s}, {true, true, true, true, true}},
      {"a quiet minute starts the count over", {0s, 1s, 62s, 63s, 64s}, {true, true, true, true, false}},
  };
  for (const auto& c : cases) {
    shell::PageRestarts restarts;
    std::vector<bool> got;
    for (auto at : c.ends) got.push_back(restarts.reload_after_end(t0 + at));
    EXPECT_EQ(got, c.reloads) << c.what;
  }
}

TEST(Bridge, OnlyTheAppOriginIsTheProgramsPage) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"tva://app/index.html", "/index.html"},
      {"tva://app/", "/"},
      {"TVA://APP/x?y#z", "/x"},
      {"tva://app/assets/a.js#frag", "/assets/a.js"},
      {"tva://app", std::nullopt},
      {"tva://app.evil/index.html", std::nullopt},
      {"tva://app:80/index.html", std::nullopt},
      {"tva://user@app/index.html", std::nullopt},
      {"tva://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::app_path(c.uri), c.path) << c.uri;
  EXPECT_TRUE(shell::is_web_address("https://tolvara.com/vi"));
  EXPECT_TRUE(shell::is_web_address("HTTP://example.com"));
  EXPECT_FALSE(shell::is_web_address("file:///etc/passwd"));
  EXPECT_FALSE(shell::is_web_address("tolvara://auth/callback"));
  EXPECT_FALSE(shell::is_web_address("javascript:alert(1)"));
}

TEST(Assets, EveryEmbeddedFileDecodesAndIsServedWithThePolicy) {
  auto table = shell::embedded_assets();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(shell::kContentSecurityPolicy.size(), 209u);
  for (const auto& a : table) {
    auto body = shell::decode_asset(a);
    ASSERT_TRUE(body) << a.path;
    EXPECT_EQ(body->size(), a.size) << a.path;
  }
  auto index = shell::serve_asset(table, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_NE(index.body.find("<title>TOLVARA Connect</title>"), std::string::npos);
  auto policy = std::find_if(index.headers.begin(), index.headers.end(),
                             [](const auto& h) { return h.first == "Content-Security-Policy"; });
  ASSERT_NE(policy, index.headers.end());
  EXPECT_EQ(policy->second, shell::kContentSecurityPolicy);

  // Every script the page loads is in the table and served as JavaScript: the module script
  // of the page and, from each script, the chunks it imports by their relative names.
  std::vector<std::string> scripts;
  for (std::size_t at = 0; (at = index.body.find("src=\"/", at)) != std::string::npos;) {
    auto end = index.body.find('"', at + 5);
    if (auto path = index.body.substr(at + 5, end - at - 5); path.ends_with(".js")) scripts.push_back(path);
    at = end;
  }
  std::set<std::string> served_scripts;
  while (!scripts.empty()) {
    auto path = scripts.back();
    scripts.pop_back();
    if (!served_scripts.insert(path).second) continue;
    auto script = shell::serve_asset(table, path);
    ASSERT_EQ(script.status, 200) << path;
    EXPECT_EQ(script.content_type, "text/javascript") << path;
    auto folder = path.substr(0, path.rfind('/') + 1);
    for (std::size_t at = 0; (at = script.body.find("\"./", at)) != std::string::npos;) {
      auto end = script.body.find('"', at + 1);
      auto name = script.body.substr(at + 3, end - at - 3);
      if (name.ends_with(".js") && name.find('/') == std::string::npos) scripts.push_back(folder + name);
      at = end;
    }
  }

  auto missing = shell::serve_asset(table, "/nothing-here.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(std::any_of(missing.headers.begin(), missing.headers.end(),
                          [](const auto& h) { return h.first == "Content-Security-Policy"; }));
  EXPECT_NE(shell::bridge_script().find("__TVA_BRIDGE__"), std::string_view::npos);
  // The window icon, when the build has one, is a 32 x 32 PNG.
  if (auto icon = shell::window_icon_png(); !icon.empty()) {
    ASSERT_GT(icon.size(), 24u);
    EXPECT_EQ(icon.substr(1, 3), "PNG");
    EXPECT_EQ(icon.substr(16, 8), std::string_view("\0\0\0\x20\0\0\0\x20", 8));
  }
}

TEST(Assets, ContentTypesAndDamagedStreams) {
  EXPECT_EQ(shell::content_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(shell::content_type_for("/assets/index-x.css"), "text/css");
  EXPECT_EQ(shell::content_type_for("/providers/a.svg"), "image/svg+xml");
  EXPECT_EQ(shell::content_type_for("/guides/x/a.webp"), "image/webp");
  EXPECT_EQ(shell::content_type_for("/providers/a.png"), "image/png");
  const shell::EmbeddedAsset table[] = {{"/a.js", "not brotli at all", 5}};
  EXPECT_FALSE(shell::decode_asset(table[0]));
  EXPECT_EQ(shell::serve_asset(table, "/a.js").status, 500);
}

TEST(DesktopEntry, ExecArgumentSurvivesTheDesktopsOwnParsing) {
  const std::string paths[] = {
      "/usr/bin/tolvara-connect",
      "/opt/a=b+c,d@e:f!/tolvara-connect",
      "",
      "/tmp/tab\there/new\nline",
      "/opt/TOLVARA Connect/tolvara-connect",
      "/home/a\"b/x",
      "/tmp/$HOME/`id`/x",
      "/tmp/back\\slash/x",
      "/tmp/100%/x",
      "/tmp/semi;colon&amp/x",
      "/tmp/it's/x",
  };
  for (const auto& p : paths) {
    std::string line = "[Desktop Entry]\nExec=" + desktop::exec_argument(p) + " --hidden\n";
    // What a desktop does: read the key-file string, then split it as an Exec line.
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(kf, line.data(), line.size(), G_KEY_FILE_NONE, nullptr)) << line;
    char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    std::string value = exec;
    g_free(exec);
    g_key_file_free(kf);
    for (std::size_t at = 0; (at = value.find("%%", at)) != std::string::npos; ++at) value.erase(at, 1);
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(value.c_str(), &argc, &argv, nullptr)) << value;
    ASSERT_EQ(argc, 2) << value;
    EXPECT_EQ(argv[0], p) << line;
    EXPECT_STREQ(argv[1], "--hidden");
    g_strfreev(argv);
  }
}

// The exact text: a path that needs no quotes is written bare, as readers that take the line's
// first word as it stands need it; any reserved character quotes the whole path.
TEST(DesktopEntry, ExecArgumentIsBareUnlessTheRulesNeedQuotes) {
  const struct Case {
    std::string path, written;
  } cases[] = {
      {"/usr/bin/tolvara-connect", "/usr/bin/tolvara-connect"},
      {"/opt/a=b+c,d@e/x", "/opt/a=b+c,d@e/x"},
      {"/tmp/100%/x", "/tmp/100%%/x"},
      {"/opt/TOLVARA Connect/x", "\"/opt/TOLVARA Connect/x\""},
      {"/home/a\"b/x", "\"/home/a\\\\\"b/x\""},
      {"/home/it's/x", "\"/home/it's/x\""},
      {"/tmp/back\\slash/x", "\"/tmp/back\\\\\\\\slash/x\""},
      {"/tmp/$HOME/x", "\"/tmp/\\\\$HOME/x\""},
      {"/tmp/100% sure/x", "\"/tmp/100%% sure/x\""},
      {"/tmp/~/x", "\"/tmp/~/x\""},
      {"/tmp/tab\t/x", "\"/tmp/tab\\t/x\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::exec_argument(c.path), c.written) << c.path;
}

TEST(DesktopEntry, HandlerAndAutostartEntries) {
  std::string handler = desktop::url_handler_entry("/usr/bin/tolvara-connect");
  EXPECT_NE(handler.find("\nExec=/usr/bin/tolvara-connect %u\n"), std::string::npos);
  EXPECT_NE(handler.find("MimeType=x-scheme-handler/tolvara;\n"), std::string::npos);
  EXPECT_NE(handler.find("NoDisplay=true\n"), std::string::npos);
  std::string autostart = desktop::autostart_entry("/usr/bin/tolvara-connect");
  EXPECT_NE(autostart.find("\nExec=/usr/bin/tolvara-connect --hidden\n"), std::string::npos);
}

// The program's entry becomes the default for its links in the user's list of default
// applications; what the user put there stays, and a list that is not a plain key file is
// never waited on or replaced.
TEST(DesktopEntry, TheDefaultHandlerGoesIntoTheUsersListAndTheRestStays) {
  const std::string type = "x-scheme-handler/tolvara", id = "com.tolvara.connect.url-handler.desktop";
  test::TempDir dir;
  const fs::path list = dir.path() / "config/mimeapps.list";

  // No list, no folder yet: both are made.
  ASSERT_TRUE(desktop::make_default_application(list, type, id).has_value());
  EXPECT_EQ(test::read_text(list), "[Default Applications]\n" + type + "=" + id + "\n\n[Added Associations]\n" +
                                       type + "=" + id + ";\n");
  EXPECT_EQ(fs::status(list.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The user's list: their comments, defaults and associations stay; the entry is no longer
  // among the removed ones.
  test::write_text(list,
                   "# mine\n\n[Default Applications]\ntext/html=firefox.desktop\n" + type + "=other.desktop\n\n"
                   "[Added Associations]\n" + type + "=other.desktop;\n\n"
                   "[Removed Associations]\n" + type + "=" + id + ";old.desktop;\n");
  ASSERT_TRUE(desktop::make_default_application(list, type, id).has_value());
  EXPECT_EQ(test::read_text(list), "# mine\n\n[Default Applications]\ntext/html=firefox.desktop\n" + type + "=" + id +
                                       "\n\n[Added Associations]\n" + type + "=other.desktop;" + id +
                                       ";\n\n[Removed Associations]\n" + type + "=old.desktop;\n");

  // Saying so already, the list is not written again.
  const auto before = fs::last_write_time(list);
  struct stat held {};
  ASSERT_EQ(::stat(list.c_str(), &held), 0);
  ASSERT_TRUE(desktop::make_default_application(list, type, id).has_value());
  struct stat now {};
  ASSERT_EQ(::stat(list.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, held.st_ino);
  EXPECT_EQ(fs::last_write_time(list), before);

  // A list that is no key file is the user's to mend: it stays, and the answer says why.
  test::write_text(list, "[Default Applications\nbroken\n");
  auto broken = desktop::make_default_application(list, type, id);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with(list.string() + ": ")) << broken.error();
  EXPECT_EQ(test::read_text(list), "[Default Applications\nbroken\n");

  // A fifo at the name is refused at once, never opened for a read that waits.
  fs::remove(list);
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  auto fifo = desktop::make_default_application(list, type, id);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(), list.string() + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(list));
}

TEST(WindowState, KeepsGeometryButNotVisibility) {
  shell::WindowGeometry g{
      .width = 500, .height = 800, .x = 10, .y = 20, .maximized = true, .fullscreen = false, .decorated = false};
  std::string text = shell::window_state_text(g);
  EXPECT_EQ(text.find("visible"), std::string::npos);
  auto back = shell::parse_window_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 500);
  EXPECT_EQ(back->x, 10);
  EXPECT_EQ(back->y, 20);
  EXPECT_TRUE(back->maximized);
  EXPECT_FALSE(back->decorated);
  EXPECT_FALSE(shell::parse_window_state("{}"));
  EXPECT_FALSE(shell::parse_window_state(R"({"main":{"width":"wide","height":1}})"));
}

TEST(WindowState, RestoreKeepsTheMinimumAndDropsPlacesOffEveryMonitor) {
  std::vector<shell::Rect> monitors{{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
  auto g = shell::restore_geometry({.width = 100, .height = 100, .x = 1500, .y = 50}, monitors);
  EXPECT_EQ(g.width, 360);
  EXPECT_EQ(g.height, 560);
  EXPECT_EQ(g.x, 1500);
  g = shell::restore_geometry({.width = 440, .height = 760, .x = 5000, .y = 50}, monitors);
  EXPECT_FALSE(g.x);
  EXPECT_FALSE(g.y);
}

TEST(WindowState, ADamagedFileIsKeptAsideAtTheFirstSave) {
  test::TempDir dir;
  fs::path file = dir / ".window-state.json";
  test::write_text(file, "{broken");
  shell::WindowStateFile state(file);
  EXPECT_FALSE(state.load());
  state.save({});
  EXPECT_EQ(test::read_text(dir / ".window-state.json.bad"), "{broken");
  auto saved = shell::parse_window_state(test::read_text(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->width, 440);
  EXPECT_EQ(saved->height, 760);
}
