#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/app.hpp"
#include "tools/watch.hpp"
#include "tools_fixture.hpp"

namespace tolvara::test {
namespace {

using Ids = std::vector<std::string>;

class WatchTest : public ToolsTest {
 protected:
  // Gives the file a modification time of its own, so that changes never hide inside
  // the file system's clock resolution. A new file appears with its time already set.
  void stamp(const std::string& relative, long seconds) {
    auto path = home.path() / relative;
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (std::filesystem::exists(path)) {
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      return;
    }
    auto fresh = home.path() / "fresh.tmp";
    write_text(fresh, "{}");
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::rename(fresh, path);
  }

  tools::ConfigWatch watch{environment};
};

TEST_F(WatchTest, FirstPassIsTheBaselineAndUnchangedFilesAreQuiet) {
  stamp(".claude/settings.json", 1000);
  EXPECT_EQ(watch.pass(), Ids{});
  EXPECT_EQ(watch.pass(), Ids{});
}

TEST_F(WatchTest, CreatingTouchingAndDeletingAreChanges) {
  stamp(".codex/config.toml", 1000);
  EXPECT_EQ(watch.pass(), Ids{});

  stamp(".claude/settings.json", 1000);  // created
  EXPECT_EQ(watch.pass(), Ids{"claude-code"});

  stamp(".codex/config.toml", 2000);  // both touched between two passes: table order
  stamp(".claude/settings.json", 2000);
  EXPECT_EQ(watch.pass(), (Ids{"claude-code", "codex"}));

  std::filesystem::remove(home.path() / ".codex/config.toml");
  EXPECT_EQ(watch.pass(), Ids{"codex"});
  EXPECT_EQ(watch.pass(), Ids{});
}

TEST_F(WatchTest, GeminiEnvAndKiloCandidatesAreFollowed) {
  stamp(".gemini/settings.json", 1000);
  stamp(".config/kilo/config.json", 1000);
  EXPECT_EQ(watch.pass(), Ids{});

  stamp(".gemini/.env", 500);  // older than settings.json: the later time does not move
  EXPECT_EQ(watch.pass(), Ids{});
  stamp(".gemini/.env", 3000);
  EXPECT_EQ(watch.pass(), Ids{"gemini-cli"});

  stamp(".config/kilo/kilo.json", 1000);  // an earlier candidate appears with the same time
  EXPECT_EQ(watch.pass(), Ids{});
  stamp(".config/kilo/kilo.json", 1001);
  stamp(".config/kilo/config.json", 5000);  // no longer the one Kilo reads
  EXPECT_EQ(watch.pass(), Ids{"kilo"});
  stamp(".config/kilo/config.json", 6000);
  EXPECT_EQ(watch.pass(), Ids{});
}

TEST_F(WatchTest, OverridesMoveWhatIsWatched) {
  stamp(".codex/config.toml", 1000);
  stamp("codex-home/config.toml", 1000);
  EXPECT_EQ(watch.pass(), Ids{});
  shell_vars["CODEX_HOME"] = (home.path() / "codex-home").string();
  stamp("codex-home/config.toml", 2000);
  EXPECT_EQ(watch.pass(), Ids{"codex"});
  shell_vars["CODEX_HOME"] = "codex-home";  // relative: ignored, back to ~/.codex
  EXPECT_EQ(watch.pass(), Ids{"codex"});
}

// The events the page would receive.
class RecordingShell : public kernel::Shell {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void show_main_window() override {}
  void hide_main_window() override {}
  void exit(int) override {}

  std::vector<std::pair<std::string, json::Json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until the events have named every one of the ids.
  bool wait_for_ids(const std::vector<std::string>& ids) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& id : ids) {
        bool named = false;
        for (const auto& [event, payload] : events_) {
          for (const auto& item : payload) named = named || item == id;
        }
        if (!named) return false;
      }
      return true;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

TEST_F(WatchTest, TheThreadSendsOneEventPerChange) {
  stamp(".aider.conf.yml", 1000);
  auto shell = std::make_shared<RecordingShell>();
  kernel::App app(shell, shared_runner());
  app.manage(shared_state());
  auto thread = tools::start_config_watch(app, std::chrono::milliseconds(2));
  ASSERT_TRUE(thread.has_value());

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(shell->events().empty());  // nothing changed

  stamp(".qwen/settings.json", 1000);
  stamp(".aider.conf.yml", 2000);
  ASSERT_TRUE(shell->wait_for_ids({"qwen-code", "aider"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // room for a wrong extra event
  thread->request_stop();
  thread->join();

  auto events = shell->events();
  std::vector<json::Json> payloads;
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "tools://changed");
    payloads.push_back(payload);
  }
  // Both changes in one event, or (when a pass fell between the two) one each.
  const std::vector<json::Json> together = {json::Json::array({"qwen-code", "aider"})};
  const std::vector<json::Json> apart = {json::Json::array({"qwen-code"}), json::Json::array({"aider"})};
  EXPECT_TRUE(payloads == together || payloads == apart) << json::compact(json::Json(payloads));
}

}  // namespace
}  // namespace tolvara::test
