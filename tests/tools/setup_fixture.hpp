// What the setup runner's and the installers' tests share: the application state with a
// shell that records the page's events, commands called through the dispatcher, scripts
// served by the fake service and run by the real /bin/bash, a search path of the test's
// own programs, and a private temporary folder for the runs.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.hpp"
#include "kernel/app.hpp"
#include "support/fake_shell.hpp"
#include "tools/setup_runner.hpp"
#include "tools_fixture.hpp"

namespace tolvara::test {

// The desktop shell's stand-in: keeps every event and lets a test wait for them.
class EventShell : public FakeShell {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    FakeShell::emit(event, payload);
    cv_.notify_all();
  }

  std::vector<Event> all_events() {
    std::lock_guard lock(mu);
    return events;
  }

  // The run's "setup://done" payload; null (and a failure) when it does not come within a
  // minute, which only a hung run takes.
  json::Json wait_done(std::uint64_t run) {
    json::Json found;
    wait_for([&] {
      for (const auto& e : events) {
        if (e.name == "setup://done" && e.payload["run"] == run) {
          found = e.payload;
          return true;
        }
      }
      return false;
    });
    if (found.is_null()) ADD_FAILURE() << "run " << run << " did not end";
    return found;
  }

  // Waits until the run has sent a line that begins with this text; that line's text.
  std::string wait_line(std::uint64_t run, const std::string& prefix) {
    std::string found;
    bool seen = wait_for([&] {
      for (const auto& e : events) {
        if (e.name != "setup://line" || e.payload["run"] != run) continue;
        const auto& text = e.payload["text"].get_ref<const std::string&>();
        if (text.starts_with(prefix)) {
          found = text;
          return true;
        }
      }
      return false;
    });
    if (!seen) ADD_FAILURE() << "run " << run << " did not print " << prefix;
    return found;
  }

  // The run's line payloads from one of its streams, in the order they came.
  std::vector<json::Json> lines(std::uint64_t run, bool from_stderr = false) {
    std::vector<json::Json> out;
    for (const auto& e : all_events()) {
      if (e.name == "setup://line" && e.payload["run"] == run && e.payload["stderr"] == from_stderr) {
        out.push_back(e.payload);
      }
    }
    return out;
  }

  // Just the texts of those lines.
  std::vector<std::string> texts(std::uint64_t run, bool from_stderr = false) {
    std::vector<std::string> out;
    for (const auto& line : lines(run, from_stderr)) out.push_back(line["text"].get<std::string>());
    return out;
  }

 private:
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu);
    return cv_.wait_for(lock, std::chrono::minutes(1), pred);
  }

  std::condition_variable cv_;
};

class SetupTest : public ServiceToolsTest {
 protected:
  void SetUp() override {
    ServiceToolsTest::SetUp();
    if (IsSkipped()) return;
    // Signed out, with this test's environment for the tools.
    state = shared_state();
    app.manage(state);
    search_path = bin().string() + ":/usr/bin:/bin";
    apply_settings();
  }

  void TearDown() override {
    // No run outlives its test: a run still going is cancelled and waited for.
    if (state) {
      for (auto run : started) {
        if (!ended(run)) {
          run_task(tools::cancel_running_setup(*state));
          shell->wait_done(run);
        }
      }
    }
    for (int pid : pids_to_end) {
      // Only what the test's scripts started (they sleep), never a process that took the number since.
      if (read_text("/proc/" + std::to_string(pid) + "/comm") == "sleep\n") ::kill(pid, SIGKILL);
    }
    tools::set_setup_runner_settings({});
    ToolsTest::TearDown();
  }

  // The runner's settings from the fixture's members: generous limits so that a hang
  // shows as a failure, not as a stuck test, and the test's own environment.
  void apply_settings() {
    tools::SetupRunnerSettings settings;
    settings.time_limit = time_limit;
    settings.stop_grace = std::chrono::milliseconds(300);
    settings.drain_limit = std::chrono::seconds(2);
    settings.login_env = [vars = login_vars] { return vars; };
    settings.search_path = [path = search_path] { return path; };
    tools::set_setup_runner_settings(std::move(settings));
  }

  std::future<kernel::Reply> start(const std::string& name, const json::Json& args) {
    auto answered = std::make_shared<std::promise<kernel::Reply>>();
    auto reply = answered->get_future();
    kernel::Call call{name, kernel::InvokeArgs{args, false},
                      [answered](kernel::Reply r) { answered->set_value(std::move(r)); }};
    EXPECT_TRUE(core::invoke_handler(app, std::move(call))) << name;
    return reply;
  }

  kernel::Reply call(const std::string& name, const json::Json& args = json::Json::object()) {
    kernel::Reply r = start(name, args).get();
    if (r.ok && r.value.is_number_unsigned()) started.push_back(r.value.get<std::uint64_t>());
    return r;
  }

  // What the page receives, compact: the result, or the failure.
  std::string outcome(const std::string& name, const json::Json& args = json::Json::object()) {
    kernel::Reply r = call(name, args);
    return (r.ok ? "ok " : "error ") + json::compact(r.value);
  }

  std::string script_url(const std::string& file) const {
    return service->origin() + "/api/v1/connect/scripts/" + file;
  }

  void serve(const std::string& file, std::string script) {
    service->on("GET", "/api/v1/connect/scripts/" + file, Answer::text(200, std::move(script), "text/x-sh"));
  }

  static json::Json request_for(const std::string& url) {
    json::Json request = json::Json::object();
    request["url"] = url;
    return json::Json{{"request", request}};
  }

  // Serves the script as claude.sh and starts it; the run number.
  std::uint64_t run_script(const std::string& script) {
    serve("claude.sh", script);
    kernel::Reply r = call("setup_run", request_for(script_url("claude.sh")));
    EXPECT_TRUE(r.ok) << json::compact(r.value);
    return r.ok ? r.value.get<std::uint64_t>() : 0;
  }

  bool ended(std::uint64_t run) const {
    for (const auto& e : shell->all_events()) {
      if (e.name == "setup://done" && e.payload["run"] == run) return true;
    }
    return false;
  }

  // A program of the test's own on the search path.
  void put_program(const std::string& name, const std::string& text) {
    auto path = bin() / name;
    write_text(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // One of the system's programs on the search path, for runs that search only bin().
  void link_program(const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(target, bin() / name);
  }

  std::shared_ptr<kernel::AppState> state;
  std::shared_ptr<EventShell> shell = std::make_shared<EventShell>();
  kernel::App app{shell, shared_runner()};
  TempDir tmp;
  ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
  shell_env::EnvMap login_vars;
  std::string search_path;
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
  std::vector<std::uint64_t> started;
  std::vector<int> pids_to_end;  // processes a failed test might leave behind
};

}  // namespace tolvara::test
