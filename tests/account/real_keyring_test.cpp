// The session against a real Secret Service. Run by real_keyring.sh, which starts a
// private session bus and an unlocked gnome-keyring, and runs these tests as separate
// program runs against the same keyring.
#include "rotating_refresh.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "account/connect_marker.hpp"
#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "kernel/app_state.hpp"
#include "platform/keyring.hpp"
#include "platform/paths.hpp"
#include "support/fake_service.hpp"
#include "support/temp_home.hpp"

namespace tolvara::test {
namespace {

// A token with white space around it and a character outside ASCII: kept as it is.
const std::string kToken = " rt-kept-\u00e9 ";

class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TVA_REAL_KEYRING")) GTEST_SKIP() << "run through real_keyring.sh";
    services.keyring = keyring::secret_service_keyring();
  }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(runner.executor(), std::move(task), asio::use_future).get();
  }

  kernel::AppState& make_state(std::optional<kernel::Session> session) {
    http::ClientOptions options;
    options.proxy = http::ProxySettings::none();
    state = std::make_unique<kernel::AppState>(std::make_shared<const http::Client>(std::move(options)),
                                               std::move(session), services);
    return *state;
  }

  // What the keyring holds for the entry; a failure of the keyring fails the test.
  static std::optional<std::string> read(keyring::Keyring& keyring, const std::string& service,
                                         const std::string& user) {
    auto got = keyring.get(service, user);
    if (!got) ADD_FAILURE() << "keyring read failed: " << got.error().message;
    return got ? *got : std::nullopt;
  }

  std::filesystem::path marker() const { return *paths::home_dir() / ".tolvara" / "connect.json"; }

  kernel::Services services;
  runtime::TaskRunner runner{2};
  std::unique_ptr<kernel::AppState> state;
};

TEST_F(RealKeyring, RoundTrip) {
  auto keyring = keyring::secret_service_keyring();
  const std::string service(paths::kIdentifier);
  const std::string user = "round-trip@example.test";
  ASSERT_EQ(read(*keyring, service, user), std::nullopt);
  ASSERT_TRUE(keyring->set(service, user, "s\u00eacret one"));
  ASSERT_TRUE(keyring->set(service, user, "s\u00eacret two"));
  EXPECT_EQ(read(*keyring, service, user), "s\u00eacret two");
  EXPECT_EQ(read(*keyring, service, "someone-else"), std::nullopt);
  EXPECT_EQ(keyring->remove(service, user).value_or(false), true);
  EXPECT_EQ(read(*keyring, service, user), std::nullopt);
  EXPECT_EQ(keyring->remove(service, user).value_or(true), false);
}

// First run: a sign-in stores its token pair.
TEST_F(RealKeyring, FirstRunSignsIn) {
  EXPECT_EQ(account::load_session(services), std::nullopt);
  auto& s = make_state(std::nullopt);
  run([](kernel::AppState& s) -> Task<void> {
    auto turn = co_await account::take_session_turn(s);
    auto held = co_await account::StoredSessionLock::take(s, turn.number);
    EXPECT_TRUE(held);
    account::TokenPair pair{"at-1", kToken, 3600};
    co_await account::store_token_pair(s, *turn.guard, *held, std::move(pair));
  }(s));
  EXPECT_TRUE(account::persistent_session(s));
  account::write_connect_marker(true);
}

// Second run: the session comes back from the keyring; then it ends.
TEST_F(RealKeyring, SecondRunRestores) {
  auto loaded = account::load_session(services);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->refresh_token, kToken);
  EXPECT_EQ(loaded->access_token, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(marker()));

  auto& s = make_state(std::move(loaded));
  EXPECT_EQ(run(account::end_session(s)), std::vector<std::string>{kToken});
}

// Third run: signed out, and the marker is gone.
TEST_F(RealKeyring, ThirdRunSignedOut) {
  EXPECT_EQ(account::load_session(services), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  auto entry = account::session_entry(services);
  ASSERT_TRUE(entry);
  EXPECT_EQ(read(*entry->keyring, entry->service, entry->user), std::nullopt);
}

// Two processes of the program on one stored session (two desktop sessions of one user, a
// start while the last one still ends), each refreshing again and again at the same moments
// against a service that rotates refresh tokens and refuses a spent one: both stay signed
// in, and no token goes out twice. Each process is a run of this program (PeerRefreshes).
constexpr int kPeerRounds = 6;

TEST_F(RealKeyring, TwoProcessesRefreshOneStoredSession) {
  FakeService& service = shared_fake_service();  // the API origin, before anything reads it
  ASSERT_EQ(account::api_base_url(), service.origin());
  auto entry = account::session_entry(services);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->keyring->set(entry->service, entry->user, "rt-0"));
  RotatingRefresh refresh(service, "rt-0", std::chrono::milliseconds(10));

  ScopedEnv origin("TVA_PEER_ORIGIN", service.origin());
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RealKeyring.PeerRefreshes";
  std::vector<pid_t> peers;
  for (int i = 0; i < 2; ++i) {
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    peers.push_back(pid);
  }
  for (pid_t pid : peers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process failed (status " << status << ")";
  }

  auto given = refresh.given();
  EXPECT_EQ(given.size(), 2u * kPeerRounds);
  EXPECT_EQ(std::set<std::string>(given.begin(), given.end()).size(), given.size()) << "a token went out twice";
  EXPECT_TRUE(refresh.refused().empty());
  EXPECT_EQ(read(*entry->keyring, entry->service, entry->user), refresh.valid());
  EXPECT_TRUE(entry->keyring->remove(entry->service, entry->user));
}

// One of the two processes above.
TEST_F(RealKeyring, PeerRefreshes) {
  const char* origin = std::getenv("TVA_PEER_ORIGIN");
  if (!origin) GTEST_SKIP() << "run by TwoProcessesRefreshOneStoredSession";
  ASSERT_TRUE(account::set_api_origin_for_tests(origin));
  auto loaded = account::load_session(services);
  ASSERT_TRUE(loaded);
  auto& s = make_state(std::move(loaded));
  for (int i = 0; i < kPeerRounds; ++i) {
    run(account::forget_access_token(s));
    auto token = run(account::fresh_access_token(s));
    ASSERT_TRUE(token) << token.error().message;
  }
}

}  // namespace
}  // namespace tolvara::test

namespace tolvara::test {
namespace {

// The state letter of a process in /proc ('T' once stopped), or 0.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto after_name = line.rfind(") ");
  return after_name == std::string::npos || after_name + 2 >= line.size() ? 0 : line[after_name + 2];
}

// The keyring's process, stopped while it lives (the stop has taken effect once made) and let
// go on again whatever the test does.
class StoppedKeyring {
 public:
  explicit StoppedKeyring(pid_t pid) : pid_(pid) {
    EXPECT_EQ(::kill(pid_, SIGSTOP), 0) << "the keyring's process " << pid_ << ": " << std::strerror(errno);
    for (int i = 0; i < 2000 && process_state(pid_) != 'T'; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(process_state(pid_), 'T') << "the keyring's process " << pid_ << " did not stop";
  }
  ~StoppedKeyring() { ::kill(pid_, SIGCONT); }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;

 private:
  pid_t pid_;
};

// Waits until the work to keep held is exactly `want`, for at most 20 s.
bool holds(const std::vector<std::string>& want) {
  for (int i = 0; i < 2000; ++i) {
    if (runtime::work_to_keep_left() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// A write to the keyring, a store or a delete, holds the end of the program while it waits
// for the keyring, however it was called: here the keyring does not answer (its process is
// stopped) until the test has seen the call held and still waiting.
TEST_F(RealKeyring, AWriteHoldsTheEndWhileTheKeyringDoesNotAnswer) {
  const char* daemon = std::getenv("TVA_KEYRING_PID");
  if (!daemon) GTEST_SKIP() << "real_keyring.sh names the keyring's process";
  // Never 0 or below: kill() would stop this process's group or every process.
  const auto daemon_pid = static_cast<pid_t>(std::atol(daemon));
  ASSERT_GT(daemon_pid, 0) << "TVA_KEYRING_PID: " << daemon;
  auto keyring = keyring::secret_service_keyring();
  struct Case {
    const char* held;
    std::function<bool()> write;
  };
  const Case cases[] = {
      {"a keyring write", [&] { return keyring->set("hold-test", "user", "s").has_value(); }},
      // The entry is there, so that the delete has something to delete.
      {"a keyring delete", [&] { return keyring->remove("hold-test", "user").value_or(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    std::future<bool> done;
    {
      StoppedKeyring stopped(daemon_pid);
      done = std::async(std::launch::async, c.write);
      EXPECT_TRUE(holds({c.held})) << "held: " << runtime::work_to_keep_held();
      EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << "the call did not wait for the stopped keyring";
    }
    EXPECT_TRUE(done.get());
    EXPECT_EQ(runtime::work_to_keep_held(), 0u);
  }
  EXPECT_EQ(read(*keyring, "hold-test", "user"), std::nullopt);
}

}  // namespace tolvara::test
