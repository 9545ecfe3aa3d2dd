#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "account/origins.hpp"
#include "core/app_info.hpp"
#include "core/dispatcher.hpp"
#include "kernel/app_state.hpp"
#include "kernel/command.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"
#include "support/answer_shapes.hpp"

using namespace tolvara;
using json::Json;
using kernel::Call;
using kernel::Reply;

namespace {

struct Fixture {
  // Bodies that keep files keep them here.
  test::TempDir home;
  test::ScopedEnv env_home{"HOME", home.path().string()};
  test::ScopedEnv env_cfg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  runtime::TaskRunner runner{2};
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  kernel::App app{shell, runner};
  Fixture() { app.manage(std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt)); }

  // Calls a command and waits for its one answer.
  Reply call(const std::string& name, const char* args = "{}") {
    std::promise<Reply> p;
    auto f = p.get_future();
    auto answers = std::make_shared<std::atomic<int>>(0);
    bool taken =
        core::invoke_handler(app, Call{name, kernel::InvokeArgs{*json::parse(args), false}, [&p, answers](Reply r) {
                                         if (++*answers == 1) p.set_value(std::move(r));
                                       }});
    EXPECT_TRUE(taken) << name;
    Reply r = f.get();
    EXPECT_EQ(answers->load(), 1);
    return r;
  }
};

std::string error_text(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

}  // namespace

TEST(Dispatcher, NamesMatchExactly) {
  Fixture fx;
  for (std::string name : std::vector<std::string>{"keys_lis", "keys_list ", "KEYS_LIST", "Keys_list", "abcdef",
                                                   std::string(23, 'a'), "", "plugin:event|listen"}) {
    EXPECT_FALSE(core::invoke_handler(fx.app, Call{name, {}, [](Reply) { ADD_FAILURE() << "answered"; }})) << name;
  }
  EXPECT_EQ(core::command_not_found("keys_list "), "Command keys_list  not found");
}

TEST(Dispatcher, TableHoldsEveryCommandOnce) {
  std::set<std::string_view> names;
  int at_once = 0;
  for (const auto& c : core::command_table()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_NE(c.at_once == nullptr, c.task == nullptr) << c.name;
    at_once += c.at_once != nullptr;
    EXPECT_EQ(core::find_command(c.name), &c);
  }
  EXPECT_EQ(names.size(), 95u);
  // notify_show runs as a task: the notification service is never waited for on the main thread;
  // so does set_autostart: turning it on may check the AppImage the program runs from.
  EXPECT_EQ(at_once, 28);
}

TEST(Dispatcher, ArgumentKinds) {
  Fixture fx;
  const std::string notify = "invalid args `quietSecs` for command `notify_show`: ";
  struct Case {
    const char* name;
    const char* args;
    std::string want_error;  // empty: the arguments were taken
  } cases[] = {
      {"notify_show", R"({"tag":"t","title":"x","body":"b"})", ""},
      {"notify_show", R"({"tag":"t","title":"x","body":"b","quietSecs":null})", ""},
      {"notify_show", R"({"tag":"t","title":"x","body":"b","quietSecs":18446744073709551615})", ""},
      {"notify_show", R"({"tag":"t","title":"x","body":"b","quietSecs":-1})",
       notify + "invalid value: integer out of range, expected u64"},
      {"notify_show", R"({"tag":"t","title":"x","body":"b","quietSecs":1.5})",
       notify + "invalid type: floating point, expected u64"},
      {"notify_show", R"({"title":"x","body":"b"})",
       "invalid args `tag` for command `notify_show`: command notify_show missing required key tag"},
      {"notify_show", R"({"tag":null,"title":"x","body":"b"})",
       "invalid args `tag` for command `notify_show`: invalid type: null, expected a string"},
      {"supplier_earnings", R"({"days":4294967295})", ""},
      {"supplier_earnings", R"({"days":4294967296})",
       "invalid args `days` for command `supplier_earnings`: invalid value: integer out of range, expected u32"},
      {"supplier_earnings", R"({"days":"7"})",
       "invalid args `days` for command `supplier_earnings`: invalid type: string, expected u32"},
      {"supplier_source_create", R"({"body":null})", ""},
      {"supplier_source_create", R"({})",
       "invalid args `body` for command `supplier_source_create`: command supplier_source_create missing required "
       "key body"},
      // Taken, then refused by the body before it writes anything.
      {"antigravity_save", R"({"models":{"a":"b"},"quotaFallback":"not an id","extra":1})", ""},
      {"antigravity_save", R"({"models":{},"listed":[{"name":"x"}]})",
       "invalid args `listed` for command `antigravity_save`: missing field `model`"},
      {"antigravity_save", R"({"models":{},"listed":[{"model":"m","context":"5"}]})",
       "invalid args `listed` for command `antigravity_save`: invalid type: string, expected i64"},
      {"antigravity_pause", R"({"paused":"true"})",
       "invalid args `paused` for command `antigravity_pause`: invalid type: string, expected a boolean"},
      {"antigravity_save", R"({"models":{"a":1}})",
       "invalid args `models` for command `antigravity_save`: invalid type: integer, expected a string"},
      {"antigravity_save", R"({})",
       "invalid args `models` for command `antigravity_save`: command antigravity_save missing required key models"},
      {"keys_revoke", R"({"ids":["a",2]})",
       "invalid args `ids` for command `keys_revoke`: invalid type: integer, expected a string"},
      {"agent_sign_in_answer", R"({"approve":"yes"})",
       "invalid args `approve` for command `agent_sign_in_answer`: invalid type: string, expected a boolean"},
      {"tool_health", R"({"toolId":"codex","quick":null})", ""},
  };
  for (const auto& c : cases) {
    Reply r = fx.call(c.name, c.args);
    if (c.want_error.empty()) {
      // Taken: the failure, if any, is the body's error object.
      EXPECT_TRUE(r.ok || r.value.is_object()) << c.name << " " << c.args << ": " << error_text(r);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(error_text(r), c.want_error) << c.args;
    }
  }
}

// Records are taken as objects or as arrays of their fields in order.
TEST(Dispatcher, RecordArguments) {
  Fixture fx;
  const std::string run = "invalid args `request` for command `setup_run`: ";
  const std::string profile = "invalid args `profile` for command `profile_save`: ";
  const std::string sell = "invalid args `input` for command `sell_save`: ";
  const std::string key = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  struct Case {
    const char* name;
    std::string args;
    std::string want_error;  // empty: the arguments were taken
  } cases[] = {
      {"setup_run", R"({"request":{"url":"https://h/a.sh"}})", ""},
      {"setup_run", R"({"request":{"url":"u","key_id":null,"assume_yes":null,"project_dir":null,"x":1}})", ""},
      {"setup_run", R"({"request":["k","u",true,"/p"]})", ""},
      {"setup_run", R"({"request":[null,"u",null,null]})", ""},
      {"setup_run", R"({"request":[]})", run + "invalid length 0, expected struct RunRequest with 4 elements"},
      {"setup_run", R"({"request":["k","u",true]})",
       run + "invalid length 3, expected struct RunRequest with 4 elements"},
      {"setup_run", R"({"request":["k","u",true,"/p",1]})", run + "invalid length 5, expected fewer elements in array"},
      {"setup_run", R"({"request":{}})", run + "missing field `url`"},
      {"setup_run", R"({"request":{"url":5}})", run + "invalid type: integer, expected a string"},
      {"setup_run", R"({"request":[null,null,false,null]})", run + "invalid type: null, expected a string"},
      {"setup_run", R"({"request":{"url":"u","assume_yes":"yes"}})", run + "invalid type: string, expected a boolean"},
      {"setup_run", R"({"request":"u"})", run + "invalid type: string, expected struct RunRequest"},
      {"setup_run", R"({"request":null})", run + "invalid type: null, expected struct RunRequest"},
      {"profile_save", R"({"profile":{"id":"","tool":"codex","name":"n","key_id":")" + key + R"("}})", ""},
      {"profile_save", R"({"profile":["","codex","Codex","n",")" + key + R"(",{"model":"m"},0]})", ""},
      {"profile_save", R"({"profile":["","codex","Codex","n",")" + key + R"(",{}]})",
       profile + "invalid length 6, expected struct Profile with 7 elements"},
      {"profile_save", R"({"profile":{"id":"","tool":"codex","name":"n"}})", profile + "missing field `key_id`"},
      {"profile_save", R"({"profile":{"id":"","tool":"codex","name":"n","key_id":"k","models":[]}})",
       profile + "invalid type: sequence, expected a map"},
      {"profile_save", R"({"profile":{"id":"","tool":"codex","name":"n","key_id":"k","models":{"a":1}}})",
       profile + "invalid type: integer, expected a string"},
      {"profile_save", R"({"profile":{"id":"","tool":"codex","name":"n","key_id":"k","created_at":-1}})",
       profile + "invalid value: integer out of range, expected u64"},
      {"profile_save", R"({"profile":{"id":"","tool":"codex","name":"n","key_id":"k","tool_label":null}})",
       profile + "invalid type: null, expected a string"},
      {"sell_save", R"({"input":{"local_url":"u","local_kind":"ollama","max_concurrency":4}})", ""},
      {"sell_save", R"({"input":["u","ollama",4,["09:00","17:00"],-420]})", ""},
      {"sell_save", R"({"input":["u","ollama",4,{"start":"09:00","end":"17:00"},null]})", ""},
      {"sell_save", R"({"input":["u","ollama",4,null]})",
       sell + "invalid length 4, expected struct SellInput with 5 elements"},
      {"sell_save", R"({"input":["u","ollama",4,["09:00"],null]})",
       sell + "invalid length 1, expected struct SellingHours with 2 elements"},
      {"sell_save", R"({"input":["u","ollama",4,{"start":"09:00"},null]})", sell + "missing field `end`"},
      {"sell_save", R"({"input":{"local_url":"u","local_kind":"k"}})", sell + "missing field `max_concurrency`"},
      {"sell_save", R"({"input":["u","k",4294967296,null,null]})",
       sell + "invalid value: integer out of range, expected u32"},
      {"sell_save", R"({"input":["u","k",4,null,2147483648]})",
       sell + "invalid value: integer out of range, expected i32"},
  };
  for (const auto& c : cases) {
    Reply r = fx.call(c.name, c.args.c_str());
    if (c.want_error.empty()) {
      // Taken: the failure, if any, is the body's error object.
      EXPECT_TRUE(r.ok || r.value.is_object()) << c.name << " " << c.args << ": " << error_text(r);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(error_text(r), c.want_error) << c.args;
    }
  }
}

TEST(Dispatcher, BytesPayloadIsRefusedByKey) {
  Fixture fx;
  std::promise<Reply> p;
  core::invoke_handler(fx.app, Call{"open_web", kernel::InvokeArgs{Json(), true}, [&](Reply r) { p.set_value(r); }});
  EXPECT_EQ(error_text(p.get_future().get()),
            "invalid args `path` for command `open_web`: command open_web expected a value for key path but the IPC "
            "call used a bytes payload");
}

TEST(Dispatcher, AtOnceRunsOnTheCallingThreadAndTasksOnTheRunner) {
  Fixture fx;
  std::thread::id answered_on;
  bool answered_before_return = false;
  core::invoke_handler(fx.app, Call{"set_language", {*json::parse(R"({"lang":"en"})"), false}, [&](Reply r) {
                                      EXPECT_TRUE(r.ok);
                                      answered_on = std::this_thread::get_id();
                                      answered_before_return = true;
                                    }});
  EXPECT_TRUE(answered_before_return);
  EXPECT_EQ(answered_on, std::this_thread::get_id());

  std::promise<std::thread::id> p;
  core::invoke_handler(fx.app, Call{"app_info", {*json::parse(R"({"lang":"vi"})"), false}, [&](Reply) {
                                      p.set_value(std::this_thread::get_id());
                                    }});
  EXPECT_NE(p.get_future().get(), std::this_thread::get_id());
}

TEST(Dispatcher, ManyConcurrentTasksAreEachAnsweredOnce) {
  Fixture fx;
  constexpr int kCalls = 100;
  std::vector<std::atomic<int>> answers(kCalls);
  std::atomic<int> total{0};
  std::promise<void> all;
  for (int i = 0; i < kCalls; ++i) {
    core::invoke_handler(fx.app, Call{"app_info", {*json::parse(R"({"lang":"en"})"), false}, [&, i](Reply r) {
                                        EXPECT_TRUE(r.ok);
                                        ++answers[i];
                                        if (++total == kCalls) all.set_value();
                                      }});
  }
  all.get_future().wait();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i].load(), 1) << i;
}

namespace {
Task<kernel::Answer> throwing_body(const kernel::App&, const kernel::Args&) {
  throw std::runtime_error("broken body");
  co_return Json(nullptr);
}
}  // namespace

TEST(Dispatcher, ATaskThatThrowsIsStillAnsweredOnce) {
  Fixture fx;
  kernel::Command command{"broken_command", {}, nullptr, throwing_body};
  std::promise<Reply> p;
  std::atomic<int> answers{0};
  core::dispatch(fx.app, command, Call{"broken_command", {}, [&](Reply r) {
                                         if (++answers == 1) p.set_value(r);
                                       }});
  Reply r = p.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "other");
  EXPECT_EQ(r.value["message"], "the command broken_command stopped unexpectedly");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answers.load(), 1);
}

TEST(Dispatcher, OwnBodies) {
  Fixture fx;
  EXPECT_TRUE(fx.call("set_theme", R"({"theme":"Dark"})").ok);
  EXPECT_TRUE(fx.call("set_theme", R"({"theme":"dark"})").ok);
  EXPECT_TRUE(fx.call("set_theme", R"({"theme":""})").ok);
  EXPECT_EQ(fx.shell->themes, (std::vector<std::optional<std::string>>{std::nullopt, "dark", std::nullopt}));

  const char* guide = R"({"url":"https://claude.com/docs/third-party/claude-desktop/in-app-configuration"})";
  EXPECT_TRUE(fx.call("open_doc", guide).ok);
  EXPECT_TRUE(fx.call("open_doc", R"({"url":"https://aider.chat/docs/install.html"})").ok);
  Reply slash = fx.call("open_doc", R"({"url":"https://aider.chat/docs/install.html/"})");
  EXPECT_EQ(slash.value["message"], "not a page the app links to");
  fx.shell->open_fails = true;
  EXPECT_EQ(fx.call("open_doc", guide).value["message"], "no browser");
  fx.shell->open_fails = false;

  for (const char* bad :
       {R"({"path":""})", R"({"path":"dashboard"})", R"({"path":"//evil.test/x"})", R"({"path":"/a\\b"})"}) {
    EXPECT_EQ(fx.call("open_web", bad).value["message"], "not a site path") << bad;
  }
  EXPECT_TRUE(fx.call("open_web", R"({"path":"/vi/dashboard?x=1"})").ok);
  EXPECT_EQ(fx.shell->opened.back(), account::site_base_url() + "/vi/dashboard?x=1");

  test::expect_kept_answer_shape("updates_status", fx.call("updates_status").value);
  EXPECT_EQ(fx.call("updates_status").value.dump(),
            R"({"phase":"idle","current":"1.3.9","version":null,"notes":null,"pub_date":null,"required":false,)"
            R"("downloaded":0,"total":null,"last_checked":null,"error":null,"left_aside":[]})");
  EXPECT_EQ(fx.call("updates_install").value["message"], "no update is ready");

  EXPECT_TRUE(fx.call("quit_app").ok);
  EXPECT_EQ(fx.shell->exit_code, 0);
}

TEST(Dispatcher, LanguageAndAppInfo) {
  Fixture fx;
  EXPECT_EQ(core::ui_lang(fx.app), "vi");
  fx.call("set_language", R"({"lang":"en"})");
  fx.call("set_language", R"({"lang":"en"})");
  EXPECT_EQ(fx.shell->tray_refreshes, 1);
  for (const char* other : {"VI", "", "fr"}) {
    fx.call("set_language", (std::string(R"({"lang":")") + other + "\"}").c_str());
    EXPECT_EQ(core::ui_lang(fx.app), "en") << other;
  }
  Reply info = fx.call("app_info", R"({"lang":"vi"})");
  ASSERT_TRUE(info.ok);
  test::expect_kept_answer_shape("app_info", info.value);
  EXPECT_EQ(core::ui_lang(fx.app), "vi");
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "os", "api_url", "site_url", "device", "signed_in",
                                            "persistent_session"}));
  EXPECT_EQ(info.value["version"], "1.3.9");
  EXPECT_EQ(info.value["platform"], "linux-x64");
  EXPECT_EQ(info.value["signed_in"], false);
  EXPECT_EQ(info.value["persistent_session"], true);
}

// The page's language requests take effect in the order they reached the program: an
// app_info task that runs only after a later set_language leaves that language in force.
TEST(Dispatcher, TheLastLanguageRequestWins) {
  Fixture fx;
  // Both task threads wait, so app_info's task runs after the at-once set_language.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(fx.runner.executor(), [released, &waiting] {
      ++waiting;
      released.wait();
    });
  }
  while (waiting < 2) std::this_thread::yield();
  std::promise<Reply> info;
  core::invoke_handler(fx.app, Call{"app_info", {*json::parse(R"({"lang":"en"})"), false},
                                    [&](Reply r) { info.set_value(std::move(r)); }});
  fx.call("set_language", R"({"lang":"vi"})");
  go.set_value();
  ASSERT_TRUE(info.get_future().get().ok);
  EXPECT_EQ(core::ui_lang(fx.app), "vi");
  EXPECT_EQ(fx.shell->tray_refreshes, 0);  // "vi" was in force all along

  // Applied out of order: the earlier request changes nothing, the menu is not rebuilt.
  const std::uint64_t later = kernel::next_call_number() + 2;
  core::set_ui_lang(fx.app, "en", later);
  core::set_ui_lang(fx.app, "vi", later - 1);
  EXPECT_EQ(core::ui_lang(fx.app), "en");
  EXPECT_EQ(fx.shell->tray_refreshes, 1);
}

TEST(Dispatcher, StateThatIsNotManaged) {
  runtime::TaskRunner runner(1);
  kernel::App app(std::make_shared<test::FakeShell>(), runner);
  std::promise<Reply> p;
  core::invoke_handler(app, Call{"updates_status", {}, [&](Reply r) { p.set_value(r); }});
  EXPECT_EQ(error_text(p.get_future().get()),
            "invalid args `state` for command `updates_status`: state not managed for the field `state` on command "
            "`updates_status`");
}

namespace {
std::atomic<int> recorded_runs{0};
Task<kernel::Answer> recording_body(const kernel::App&, const kernel::Args&) {
  ++recorded_runs;
  co_return Json(nullptr);
}
kernel::Answer recording_at_once(const kernel::App&, const kernel::Args&) {
  ++recorded_runs;
  return Json(nullptr);
}
}  // namespace

// Once the end has begun no call runs: neither one that arrives now, at once or as a task,
// nor a task that was queued before the end and reaches the runner only after it. Each is
// still answered once, with the reason.
TEST(Dispatcher, NoCallRunsOnceTheEndHasBegun) {
  Fixture fx;
  kernel::Command task_command{"record_task", {}, nullptr, recording_body};
  kernel::Command at_once_command{"record_now", {}, recording_at_once, nullptr};

  // Both runner threads busy: the task queued now starts after the end has begun.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(fx.runner.executor(), [released, &busy] {
      ++busy;
      released.wait();
    });
  }
  while (busy.load() < 2) std::this_thread::yield();
  std::promise<Reply> queued;
  core::dispatch(fx.app, task_command, Call{"record_task", {}, [&](Reply r) { queued.set_value(r); }});
  runtime::begin_end();
  release.set_value();

  std::vector<Reply> replies{queued.get_future().get()};
  for (const kernel::Command* command : {&task_command, &at_once_command}) {
    std::promise<Reply> p;
    core::dispatch(fx.app, *command, Call{std::string(command->name), {}, [&](Reply r) { p.set_value(r); }});
    replies.push_back(p.get_future().get());
  }
  // A command of the table that writes a record: nothing is written.
  replies.push_back(fx.call("set_background", R"({"background":true})"));
  for (const Reply& r : replies) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value["message"], "the program is ending: the command did not run");
  }
  EXPECT_EQ(recorded_runs.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(fx.home / "cfg")) << "a record was written after the end began";
}
