// The page view in this process: the app scheme with its policy, the bridge in both
// directions, and what a page may not do.
#include <brotli/encode.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui_support.hpp"
#include "shell/page_view.hpp"

using namespace tolvara;

namespace {

std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

const std::string kIndex =
    "<!doctype html><html><head><title>t</title><script src=\"/page.js\"></script></head>"
    "<body><div id=root>test page</div></body></html>";
// The page records policy violations and the events it hears.
const std::string kScript =
    "window.seen = []; window.violations = [];"
    "document.addEventListener('securitypolicyviolation', e => window.violations.push(e.violatedDirective));";
const std::string kIndexBr = brotli(kIndex);
const std::string kScriptBr = brotli(kScript);
const shell::EmbeddedAsset kAssets[] = {{"/index.html", kIndexBr, kIndex.size()},
                                        {"/page.js", kScriptBr, kScript.size()}};

struct PageViewTest : test::GuiTest {
  std::vector<std::string> calls;
  // The answers of "held" calls, given when the test says.
  std::vector<std::pair<json::Json, std::function<void(kernel::Reply)>>> held;
  std::vector<std::string> opened;
  GtkWidget* window = nullptr;
  std::unique_ptr<shell::PageView> page;
  std::function<std::string()> ui_language;  // the program's language, for the view's own texts

  void open(bool allow_foreign = false, bool shown = true) {
    shell::PageView::Options o;
    o.assets = kAssets;
    o.dispatch = [this](kernel::Call call) {
      calls.push_back(call.name);
      if (call.name == "echo") {
        call.answer({true, call.args.object});
      } else if (call.name == "fails") {
        call.answer({false, json::parse(R"({"kind":"http","status":409,"code":"BUSY","message":"busy"})").value()});
      } else if (call.name == "held") {
        held.emplace_back(call.args.object, call.answer);
      } else if (call.name == "later") {
        // Answered from another thread, as a task command does.
        std::thread([answer = call.answer] { answer({true, "from a task"}); }).detach();
      } else {
        return false;
      }
      return true;
    };
    o.open_outside = [this](const std::string& uri) { opened.push_back(uri); };
    o.allow_foreign_navigation = allow_foreign;
    o.language = ui_language;
    page = std::make_unique<shell::PageView>(std::move(o));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 440, 760);
    gtk_container_add(GTK_CONTAINER(window), page->widget());
    gtk_widget_show(page->widget());
    if (shown) gtk_widget_show(window);
    page->load();
    ASSERT_TRUE(test::pump_until([&] { return !webkit_web_view_is_loading(page->view()); }));
    ASSERT_EQ(js("return location.href"), "tva://app/index.html");
  }
  void TearDown() override {
    test::GuiTest::TearDown();
    if (window) gtk_widget_destroy(window);
    page.reset();
  }
  std::string js(const std::string& body) { return test::run_js(page->view(), body); }
  // The eight late answers of held_calls() each reached their call; then calls answered in
  // time with the very texts of the late ones: the engine keeps one copy of equal texts, so a
  // text of the late answers that the engine still knew of would be met again here.
  void expect_late_answers_then_the_same_in_time() {
    EXPECT_EQ(js("return window.late.slice().sort().join(',')"),
              "0:true,1:true,2:true,3:true,4:true,5:true,6:true,7:true");
    EXPECT_EQ(js("let same = 0; for (let i = 0; i < 8; i++) {"
                 "  const v = await window.__TVA_BRIDGE__.invoke('echo', {i, text: String(i).repeat(50000)});"
                 "  if (v.text === String(i).repeat(50000)) same++;"
                 "} return String(same)"),
              "8");
  }
  // invoke() from the page: the JSON of {ok} or {err}.
  std::string invoke(const std::string& cmd, const std::string& args = "{}") {
    return js("try { return JSON.stringify({ok: await window.__TVA_BRIDGE__.invoke('" + cmd + "', " + args +
              ")}); } catch (e) { return JSON.stringify({err: e}); }");
  }
};

}  // namespace

TEST_F(PageViewTest, CommandsRoundTripWithResultsAndBothErrorShapes) {
  open();
  EXPECT_EQ(invoke("echo", R"({"b":"ünï","a":[1,2]})"), R"({"ok":{"b":"ünï","a":[1,2]}})");
  EXPECT_EQ(invoke("fails"), R"({"err":{"kind":"http","status":409,"code":"BUSY","message":"busy"}})");
  EXPECT_EQ(invoke("later"), R"({"ok":"from a task"})");
  EXPECT_EQ(invoke("keys_lis"), R"({"err":"Command keys_lis not found"})");
  EXPECT_EQ(invoke("plugin:dialog|open"), R"({"err":"plugin:dialog|open not allowed"})");
  std::string big(200000, 'x');
  EXPECT_EQ(invoke("echo", "{\"s\": '" + big + "'}"), "{\"ok\":{\"s\":\"" + big + "\"}}");
}

TEST_F(PageViewTest, APageInAHiddenWindowLoadsAndAnswers) {
  // A start with "--hidden" keeps the window unmapped; the page's timers must still run.
  open(/*allow_foreign=*/false, /*shown=*/false);
  EXPECT_FALSE(gtk_widget_get_mapped(window));
  EXPECT_EQ(invoke("echo", R"({"hidden":true})"), R"({"ok":{"hidden":true}})");
  EXPECT_EQ(js("return await new Promise(r => setTimeout(() => r('timer ran'), 50))"), "timer ran");
}

TEST_F(PageViewTest, EventsReachListenersAsData) {
  open();
  ASSERT_EQ(js("const b = window.__TVA_BRIDGE__;"
               "const h = b.transformCallback(m => window.seen.push(m));"
               "window.eventId = await b.invoke('plugin:event|listen', {event: 'app://action', target: {kind: 'Any'}, "
               "handler: h});"
               "return String(window.eventId);"),
            "1");
  page->emit("app://action", json::Json("ask_close"));
  page->emit("other://event", json::Json("not listened"));
  page->emit("app://action", json::Json("');window.pwned=1;('"));
  ASSERT_TRUE(test::pump_until([&] { return js("return String(window.seen.length)") == "2"; }));
  EXPECT_EQ(
      js("return JSON.stringify(window.seen)"),
      R"([{"event":"app://action","id":1,"payload":"ask_close"},{"event":"app://action","id":1,"payload":"');window.pwned=1;('"}])");
  EXPECT_EQ(js("return String(window.pwned)"), "undefined");
  // After unlisten nothing more arrives: an event to another listener, sent after it, has
  // arrived first.
  js("const b = window.__TVA_BRIDGE__;"
     "await b.invoke('plugin:event|unlisten', {event: 'app://action', eventId: window.eventId});"
     "window.later = [];"
     "await b.invoke('plugin:event|listen', {event: 'app://later', target: {kind: 'Any'},"
     "  handler: b.transformCallback(m => window.later.push(m))});"
     "return ''");
  page->emit("app://action", json::Json("late"));
  page->emit("app://later", json::Json("after"));
  ASSERT_TRUE(test::pump_until([&] { return js("return String(window.later.length)") == "1"; }));
  EXPECT_EQ(js("return String(window.seen.length)"), "2");
}

TEST_F(PageViewTest, ThePolicyHeaderHoldsForServedPages) {
  open();
  // An inline script is refused by the policy that came with index.html.
  js("const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
     "document.body.appendChild(s); return ''");
  ASSERT_TRUE(test::pump_until(
      [&] { return js("return window.violations.join(',')").find("script-src") != std::string::npos; }));
  EXPECT_EQ(js("return String(window.inlineRan)"), "undefined");
  // So is a connection anywhere but the bridge.
  EXPECT_EQ(js("try { await fetch('tva://app/page.js'); return 'fetched'; } catch (e) { return 'refused'; }"),
            "refused");
}

TEST_F(PageViewTest, NavigationElsewhereIsRefusedAndLinksGoToTheBrowser) {
  open();
  // Script run from outside the page counts as the user's own act, so the address goes to
  // the browser; the page stays.
  js("location.href = 'https://example.com/away'; return ''");
  ASSERT_TRUE(test::pump_until([&] { return opened.size() == 1; }));
  EXPECT_EQ(js("return location.href"), "tva://app/index.html");
  // A file address never does. The window decides on the page's navigations in turn: once a
  // link clicked after it has gone to the browser, the file address was decided on.
  const auto click = [&](const std::string& address) {
    js("const a = document.createElement('a'); a.href = '" + address + "'; document.body.appendChild(a);"
       "a.click(); return ''");
  };
  click("https://tolvara.com/vi/docs");
  click("file:///etc/passwd");
  click("https://tolvara.com/vi/after");
  ASSERT_TRUE(test::pump_until([&] { return opened.size() >= 3; }));
  EXPECT_EQ(js("return location.href"), "tva://app/index.html");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/away", "https://tolvara.com/vi/docs",
                                              "https://tolvara.com/vi/after"}));
}

TEST_F(PageViewTest, APageOfAnotherOriginCannotCallCommands) {
  open(/*allow_foreign=*/true);
  webkit_web_view_load_html(page->view(), "<html><body>elsewhere</body></html>", "https://evil.example/");
  ASSERT_TRUE(test::pump_until([&] { return js("return location.href") == "https://evil.example/"; }));
  EXPECT_EQ(js("return typeof window.__TVA_BRIDGE__"), "undefined");
  // WebKit settles the message once the program has taken it: nothing ran, nothing answered.
  std::string reply =
      js("return String(await window.webkit.messageHandlers.tva.postMessage("
         "JSON.stringify({cmd: 'echo', args: {}, call: 1, page: 'p'})))");
  EXPECT_EQ(reply, "undefined");
  EXPECT_TRUE(calls.empty());
}

namespace {

// Longer than WebKit keeps the script context of the page's messages while idle (10 s).
constexpr auto kPastTheEnginesIdleTime = std::chrono::seconds(15);

// The page's script: `count` calls of "held", each with a text of its own; their answers go
// into window.late in the order they come.
std::string held_calls(int count) {
  return "window.late = []; const b = window.__TVA_BRIDGE__;"
         "for (let i = 0; i < " +
         std::to_string(count) +
         "; i++) {"
         "  b.invoke('held', {i, text: String(i).repeat(50000)}).then("
         "    v => window.late.push(v.i + ':' + (v.text === String(v.i).repeat(50000))),"
         "    e => window.late.push('failed ' + JSON.stringify(e)));"
         "}"
         "return ''";
}

// Every call answered with its own arguments, from another thread, as task commands answer.
void answer_all(std::vector<std::pair<json::Json, std::function<void(kernel::Reply)>>>& held) {
  std::thread([&held] {
    for (auto& [args, answer] : held) answer({true, args});
  }).join();
  held.clear();
}

}  // namespace

// An answer that comes after WebKit dropped the script context of the message it answers
// (the program was busy, or the network slow), and the page's calls after it.
TEST_F(PageViewTest, AnswersLongAfterTheirCallsReachThePage) {
  open();
  js(held_calls(8));
  ASSERT_TRUE(test::pump_until([&] { return held.size() == 8; }));
  const auto until = std::chrono::steady_clock::now() + kPastTheEnginesIdleTime;
  ASSERT_TRUE(test::pump_until([&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::minutes(1)));
  answer_all(held);
  ASSERT_TRUE(test::pump_until([&] { return js("return String(window.late.length)") == "8"; }));
  expect_late_answers_then_the_same_in_time();
  EXPECT_EQ(js("let n = 0; for (let i = 0; i < 200; i++) n += (await window.__TVA_BRIDGE__.invoke('echo', {i})).i;"
               "return String(n)"),
            "19900");
}

// The program stopped (SIGSTOP) for longer than WebKit's idle time while calls of the page
// wait for their answers, then continued: the answers, given as soon as it runs again, reach
// the page, and so do the page's calls after them.
TEST_F(PageViewTest, AnswersGivenRightAfterTheProgramWasStoppedReachThePage) {
  open();
  js(held_calls(8));
  ASSERT_TRUE(test::pump_until([&] { return held.size() == 8; }));
  const pid_t self = ::getpid();
  const pid_t stopper = ::fork();
  ASSERT_GE(stopper, 0);
  if (stopper == 0) {
    // System calls only, in the child of a threaded process.
    ::kill(self, SIGSTOP);
    timespec stopped{.tv_sec = kPastTheEnginesIdleTime.count(), .tv_nsec = 0};
    while (::nanosleep(&stopped, &stopped) != 0 && errno == EINTR) {
    }
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  // Answered the moment the stopper has continued this process and ended.
  std::thread answers([&] {
    int status = 0;
    while (::waitpid(stopper, &status, 0) < 0 && errno == EINTR) {
    }
    answer_all(held);
  });
  const bool arrived =
      test::pump_until([&] { return js("return String(window.late.length)") == "8"; }, std::chrono::minutes(2));
  answers.join();
  ASSERT_TRUE(arrived);
  expect_late_answers_then_the_same_in_time();
}

// An answer for a document that has gone (the page loaded again) settles nothing of the
// new one, whose calls are numbered from 1 again; one for a view that has gone goes nowhere.
TEST_F(PageViewTest, AnAnswerReachesOnlyTheDocumentThatAsked) {
  open();
  js("window.__TVA_BRIDGE__.invoke('held', {from: 'old'}); return ''");
  ASSERT_TRUE(test::pump_until([&] { return held.size() == 1; }));
  auto old_answer = held.front().second;
  held.clear();
  js("window.oldDocument = true; location.reload(); return ''");
  ASSERT_TRUE(test::pump_until([&] {
    return !webkit_web_view_is_loading(page->view()) && js("return String(window.oldDocument)") == "undefined" &&
           js("return typeof window.__TVA_BRIDGE__") == "object";
  }));
  js("window.fresh = []; window.__TVA_BRIDGE__.invoke('held', {from: 'new'}).then(v => window.fresh.push(v.from));"
     "return ''");
  ASSERT_TRUE(test::pump_until([&] { return held.size() == 1; }));
  old_answer({true, json::parse(R"({"from":"old"})").value()});
  held.front().second({true, json::parse(R"({"from":"new"})").value()});
  ASSERT_TRUE(test::pump_until([&] { return js("return window.fresh.join(',')") == "new"; }));

  js("window.__TVA_BRIDGE__.invoke('held', {}); return ''");
  ASSERT_TRUE(test::pump_until([&] { return held.size() == 2; }));
  auto answer = held.back().second;
  held.clear();
  gtk_widget_destroy(std::exchange(window, nullptr));
  page.reset();
  answer({true, "after the window"});
}

namespace {

// The WebKit process that runs the page: a descendant of this process.
std::optional<pid_t> web_process() {
  std::vector<pid_t> tree{::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || std::find(tree.begin(), tree.end(), pid) != tree.end()) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (state != 'Z' && std::find(tree.begin(), tree.end(), parent) != tree.end()) {
        tree.push_back(pid);
        grew = true;
      }
    }
  }
  for (pid_t pid : tree) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("WebKitWebProces")) return pid;
  }
  return std::nullopt;
}

std::string shown_part(shell::PageView& page) { return gtk_stack_get_visible_child_name(GTK_STACK(page.widget())); }

std::string message_text(shell::PageView& page) {
  GtkWidget* ended = gtk_stack_get_child_by_name(GTK_STACK(page.widget()), "ended");
  return ended && GTK_IS_LABEL(ended) ? gtk_label_get_text(GTK_LABEL(ended)) : "";
}

}  // namespace

struct PageDeathTest : PageViewTest, ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// The page's process killed again and again: the page is loaded again after each end until
// three ends fall within a minute, then the window shows a plain message in the program's
// language. Each new process is ended as soon as its page listens, so that the three ends
// fall within the minute however slowly the machine loads a page. While a page is gone it
// listens to nothing, so the window has no one to ask.
TEST_P(PageDeathTest, APageThatKeepsDyingGivesWayToAMessageInTheProgramsLanguage) {
  const auto& [language, message] = GetParam();
  std::string current = language == "en" ? "vi" : "en";  // the language changes after the start
  ui_language = [&] { return current; };
  open();
  current = language;
  int deaths = 0;
  while (shown_part(*page) != "ended") {
    ASSERT_LT(deaths, 8) << "the window never gave up on its page";
    ASSERT_EQ(js("const b = window.__TVA_BRIDGE__;"
                 "await b.invoke('plugin:event|listen', {event: 'app://action', target: {kind: 'Any'},"
                 "  handler: b.transformCallback(() => {})});"
                 "return 'listening'"),
              "listening");
    EXPECT_TRUE(page->listens("app://action"));
    auto pid = web_process();
    ASSERT_TRUE(pid) << "no page process";
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ++deaths;
    ASSERT_TRUE(test::pump_until([&] { return !page->listens("app://action"); })) << "death " << deaths;
    // Either the window gives up on its page, or a new process loads it again.
    ASSERT_TRUE(test::pump_until([&] {
      return shown_part(*page) == "ended" || (web_process() && web_process() != pid);
    })) << "death " << deaths;
    if (shown_part(*page) == "ended") break;
    ASSERT_TRUE(test::pump_until([&] { return js("return location.href") == "tva://app/index.html"; }));
    EXPECT_EQ(shown_part(*page), "page");
  }
  EXPECT_GE(deaths, 3) << "the window gave up before the third end";
  EXPECT_EQ(message_text(*page), message);
  EXPECT_FALSE(page->listens("app://action"));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, PageDeathTest,
    ::testing::Values(std::pair<std::string, std::string>{"en",
                                                          "The window's page stopped working several times in a row.\n"
                                                          "Quit TOLVARA Connect and start it again."},
                      std::pair<std::string, std::string>{"vi",
                                                          "Trang của cửa sổ đã ngừng hoạt động nhiều lần liên tiếp.\n"
                                                          "Hãy thoát TOLVARA Connect rồi mở lại."}),
    [](const auto& info) { return info.param.first; });
