#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "account/api.hpp"
#include "account/auth.hpp"
#include "account/diagnostics.hpp"
#include "account/session_store.hpp"
#include "account_fixture.hpp"
#include "core/app_info.hpp"
#include "kernel/app.hpp"
#include "kernel/command.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/lock_fault.hpp"
#include "support/read_only_mount.hpp"
#include "support/temp_home.hpp"
#include "rotating_refresh.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"

namespace tolvara::test {
namespace {

using kernel::ApiError;
using kernel::Session;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRefresh = "/api/v1/connect-app/refresh";

class SessionTest : public AccountTest {
 protected:
  // The refresh answers with a new pair each time: at-1/rt-1, at-2/rt-2, ...
  void refresh_answers(std::optional<std::uint64_t> expires_in, std::chrono::milliseconds delay = 0ms) {
    auto n = std::make_shared<std::atomic<int>>(0);
    service->on_request("POST", kRefresh, [n, expires_in, delay](const RecordedRequest&) {
      int i = ++*n;
      json::Json pair = {{"access_token", "at-" + std::to_string(i)}, {"refresh_token", "rt-" + std::to_string(i)}};
      if (expires_in) pair["expires_in"] = *expires_in;
      return Answer::data(pair).after(delay);
    });
  }

  kernel::ApiResult<std::string> fresh() { return run(account::fresh_access_token(*state)); }
  std::size_t refreshes() const { return service->count("POST", kRefresh); }
};

TEST_F(SessionTest, LoadSessionFromTheKeyring) {
  struct Case {
    std::optional<std::string> stored;        // nothing: no entry
    std::optional<std::string> read_failure;  // the keyring fails to read
    std::optional<std::string> session;       // the refresh token loaded
    std::string log;                          // expected in the log, or empty for no line
  };
  const Case cases[] = {
      {" rt-1 \n", std::nullopt, " rt-1 \n", ""},
      {" \t\n\u3000", std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"rt-kept", "the bus is gone", std::nullopt,
       "[tolvara_connect_lib::session][WARN] keychain read failed: the bus is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no entry)"));
    keyring = std::make_shared<FakeKeyring>();
    services.keyring = keyring;
    if (c.stored) store_token(*c.stored);
    keyring->fail_get(c.read_failure);
    restart_log();
    put_marker();

    auto loaded = account::load_session(services);
    ASSERT_EQ(loaded.has_value(), c.session.has_value());
    if (loaded) {
      EXPECT_EQ(loaded->refresh_token, *c.session);
      EXPECT_EQ(loaded->access_token, std::nullopt);
      EXPECT_NE(read_text(marker()), "old marker");
    } else {
      EXPECT_FALSE(std::filesystem::exists(marker()));
    }
    EXPECT_EQ(stored_token(), c.stored);  // a failed read leaves the entry alone
    if (c.log.empty()) {
      EXPECT_EQ(log_text(), "");
    } else {
      EXPECT_THAT(log_text(), HasSubstr(c.log));
    }
    EXPECT_EQ(keyring->sets() + keyring->removes(), 0);
  }
}

TEST_F(SessionTest, WithoutAKeyringTheProgramStartsSignedOut) {
  services.keyring = nullptr;
  put_marker();
  EXPECT_EQ(account::load_session(services), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(SessionTest, TheRefreshRequest) {
  make_state(stored_session(" rt-0 "));
  refresh_answers(3600);
  EXPECT_EQ(fresh(), "at-1");

  auto sent = service->requests("POST", kRefresh);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":" rt-0 "})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(stored_token(), "rt-1");
  EXPECT_TRUE(account::persistent_session(*state));
  ASSERT_TRUE(slot());
  EXPECT_EQ(slot()->refresh_token, "rt-1");
}

TEST_F(SessionTest, AccessTokensAreRefreshedSixtySecondsBeforeTheyExpire) {
  struct Case {
    std::optional<std::uint64_t> expires_in;
    std::chrono::seconds last_use;  // still used this long after it came
  };
  const Case cases[] = {{std::nullopt, 239s}, {0, 239s}, {3600, 3539s}, {61, 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in ? std::to_string(*c.expires_in) : "absent");
    service->reset();
    make_state(stored_session("rt-0"));
    refresh_answers(c.expires_in);
    EXPECT_EQ(fresh(), "at-1");
    advance(c.last_use);
    EXPECT_EQ(fresh(), "at-1");
    advance(1s);  // now exactly 60 s before expiry: not used
    EXPECT_EQ(fresh(), "at-2");
    EXPECT_EQ(refreshes(), 2u);
  }
}

TEST_F(SessionTest, ShortLivedTokensAreUsedOnceThenRefreshedEveryTime) {
  make_state(stored_session("rt-0"));
  refresh_answers(60);
  service->on("GET", "/api/v1/keys", Answer::data(1));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(run(account::api_request(*state, "GET", "/api/v1/keys")));
    EXPECT_EQ(service->requests("GET", "/api/v1/keys").back().header("Authorization"),
              "Bearer at-" + std::to_string(i));
  }
  EXPECT_EQ(refreshes(), 3u);
}

TEST_F(SessionTest, AnExpiryBeyondTheClockIsHeldAtItsEnd) {
  make_state(stored_session("rt-0"));
  refresh_answers(UINT64_MAX);
  EXPECT_EQ(fresh(), "at-1");
  advance(std::chrono::hours(24 * 365 * 50));
  EXPECT_EQ(fresh(), "at-1");
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(SessionTest, ConcurrentCallersShareOneRefresh) {
  make_state(stored_session("rt-0"));
  refresh_answers(3600, 150ms);
  service->on("GET", "/api/v1/keys", Answer::data(json::Json::array()));

  constexpr int kCallers = 8;
  std::vector<std::future<kernel::ApiResult<json::Json>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(
        asio::co_spawn(runner.executor(), account::api_request(*state, "GET", "/api/v1/keys"), asio::use_future));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());

  EXPECT_EQ(refreshes(), 1u);
  auto sent = service->requests("GET", "/api/v1/keys");
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kCallers));
  for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer at-1");
}

TEST_F(SessionTest, ARefusedRefreshEndsTheSessionEverywhere) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    service->reset();
    make_state(stored_session("rt-SECRET"));
    store_token("rt-SECRET");
    put_marker();
    service->on("POST", kRefresh, Answer::error(status, "INVALID_REFRESH_TOKEN", "refresh token revoked"));
    service->on("GET", "/api/v1/keys", Answer::data(1));

    auto r = run(account::api_request(*state, "GET", "/api/v1/keys"));
    ASSERT_FALSE(r);
    EXPECT_EQ(json::compact(kernel::serialize_api_error(r.error())),
              R"({"kind":"signed_out","status":null,"code":null,"message":"signed out"})");
    EXPECT_EQ(slot(), std::nullopt);
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_EQ(service->count("GET", "/api/v1/keys"), 0u);

    EXPECT_EQ(fresh().error(), ApiError::signed_out());
    EXPECT_EQ(refreshes(), 1u);
  }
}

TEST_F(SessionTest, OtherRefreshFailuresKeepTheSession) {
  struct Case {
    Answer refresh;
    ApiError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {Answer::error(500, "INTERNAL", "try later"), ApiError::Kind::http, "try later"},
      {Answer::dropped(), ApiError::Kind::network, ""},
      {Answer::data(json::Json::object()), ApiError::Kind::other,
       "unexpected answer: missing field `access_token` at line 1 column 11"},
      {Answer::text(200, R"({"data":{"access_token":"at-SECRET","refresh_token":)"), ApiError::Kind::other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh.status);
    service->reset();
    make_state(stored_session("rt-0"));
    store_token("rt-0");
    put_marker();
    service->on("POST", kRefresh, c.refresh);

    auto r = fresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_THAT(r.error().message, Not(HasSubstr("SECRET")));
    ASSERT_TRUE(slot());
    EXPECT_EQ(slot()->refresh_token, "rt-0");
    EXPECT_EQ(stored_token(), "rt-0");
    EXPECT_EQ(read_text(marker()), "old marker");

    // The next call tries again.
    EXPECT_FALSE(fresh());
    EXPECT_EQ(refreshes(), 2u);
  }
}

TEST_F(SessionTest, AKeyringThatRefusesWritesKeepsTheSessionInMemory) {
  make_state(stored_session("rt-0"));
  refresh_answers(3600);
  keyring->fail_set("no secret service");

  EXPECT_EQ(fresh(), "at-1");
  EXPECT_FALSE(account::persistent_session(*state));
  run(account::forget_access_token(*state));
  EXPECT_EQ(fresh(), "at-2");
  EXPECT_EQ(slot()->refresh_token, "rt-2");

  const std::string line = "keychain write failed, the session ends when the app quits: no secret service";
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("[tolvara_connect_lib::session][WARN] " + line));
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";

  // After a restart only the session stored before is there.
  EXPECT_EQ(account::load_session(services)->refresh_token, "rt-0");

  // A later write that works makes the session lasting again.
  keyring->fail_set(std::nullopt);
  run(account::forget_access_token(*state));
  EXPECT_EQ(fresh(), "at-3");
  EXPECT_TRUE(account::persistent_session(*state));
  EXPECT_EQ(stored_token(), "rt-3");
}

TEST_F(SessionTest, EndSession) {
  make_state(session_with("rt-0", "at-0", now()));
  store_token("rt-0");
  put_marker();
  EXPECT_EQ(run(account::end_session(*state)), std::vector<std::string>{"rt-0"});
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // With no session held, the keyring entry and the marker still go, and the stored token is
  // revoked.
  store_token("rt-stale");
  put_marker();
  EXPECT_EQ(run(account::end_session(*state)), std::vector<std::string>{"rt-stale"});
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(log_text(), "");
}

TEST_F(SessionTest, TheSignedInStateFollowsTheSessionAndItsChangesAreAnnounced) {
  std::atomic<int> changes{0};
  services.signed_in_changed = [&changes] { ++changes; };

  // From the start, as the keyring had it; refreshes change nothing.
  make_state(stored_session("rt-0"));
  EXPECT_TRUE(state->signed_in);
  refresh_answers(3600);
  EXPECT_EQ(fresh(), "at-1");
  run(account::forget_access_token(*state));
  EXPECT_EQ(fresh(), "at-2");
  EXPECT_EQ(changes, 0);

  // A refused refresh ends it.
  service->on("POST", kRefresh, Answer::error(401, "INVALID_REFRESH_TOKEN", "revoked"));
  run(account::forget_access_token(*state));
  EXPECT_FALSE(fresh());
  EXPECT_FALSE(state->signed_in);
  EXPECT_EQ(changes, 1);

  // A new pair begins one; ending it ends it once.
  run([](kernel::AppState& s) -> Task<void> {
    auto turn = co_await account::take_session_turn(s);
    auto held = co_await account::StoredSessionLock::take(s, turn.number);
    account::TokenPair pair{"at-9", "rt-9", 3600};
    co_await account::store_token_pair(s, *turn.guard, *held, std::move(pair));
  }(*state));
  EXPECT_TRUE(state->signed_in);
  EXPECT_EQ(changes, 2);
  run(account::end_session(*state));
  run(account::end_session(*state));
  EXPECT_FALSE(state->signed_in);
  EXPECT_EQ(changes, 3);

  make_state(std::nullopt);
  EXPECT_FALSE(state->signed_in);
}

TEST_F(SessionTest, AFailedKeyringDeleteStillEndsTheSession) {
  make_state(session_with("rt-0", "at-0", now()));
  store_token("rt-0");
  keyring->fail_remove("access denied");
  EXPECT_EQ(run(account::end_session(*state)), std::vector<std::string>{"rt-0"});
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_THAT(log_text(), HasSubstr("[tolvara_connect_lib::session][WARN] keychain delete failed: access denied"));
}

}  // namespace
}  // namespace tolvara::test

namespace tolvara::test {
namespace {

// An end while a request whose answer must be stored is in flight (a refresh, a sign-in's
// exchange) waits until the answer is stored: the service has retired the old token.
TEST_F(SessionTest, AnEndDuringARequestWaitsUntilItsAnswerIsStored) {
  struct Case {
    std::string path;
    std::optional<Session> session;
    std::function<Task<void>(kernel::AppState&)> request;
  };
  const std::vector<Case> cases = {
      {kRefresh, refresh_only("rt-0"),
       [](kernel::AppState& s) -> Task<void> { (void)co_await account::fresh_access_token(s); }},
      {"/api/v1/connect-app/token", std::nullopt,
       [](kernel::AppState& s) -> Task<void> { (void)co_await account::exchange_code(s, "ABCD2345", "verifier"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    service->reset();
    keyring->remove(entry_service(), entry_user());
    if (c.session) store_token(c.session->refresh_token);
    make_state(c.session);
    service->on("POST", c.path, Answer::data({{"access_token", "at-new"}, {"refresh_token", "rt-new"}}).after(300ms));
    auto done = asio::co_spawn(runner.executor(), c.request(*state), asio::use_future);
    test::eventually([&] { return service->count("POST", c.path) > 0; });
    ASSERT_EQ(service->count("POST", c.path), 1u);
    // As the end of the program does:
    EXPECT_TRUE(runtime::wait_for_work_to_keep());
    EXPECT_EQ(stored_token(), "rt-new");
    done.get();
  }
}

}  // namespace
}  // namespace tolvara::test

namespace tolvara::test {
namespace {

class StoredSessionTest : public SessionTest {
 protected:
  std::vector<std::string> sent_tokens() const {
    std::vector<std::string> out;
    for (const auto& r : service->requests("POST", kRefresh)) out.push_back(r.json_body()["refresh_token"]);
    return out;
  }
  // Two refreshes of the session stored as rt-0 go through, the second spending the first's
  // token, which the keyring holds.
  void expect_two_refreshes() {
    EXPECT_EQ(fresh(), "at-1");
    run(account::forget_access_token(*state));
    EXPECT_EQ(fresh(), "at-2");
    EXPECT_EQ(sent_tokens(), (std::vector<std::string>{"rt-0", "rt-1"}));
    EXPECT_EQ(stored_token(), "rt-2");
  }
  // The log names the lock file once, with the reason.
  void expect_said_once(const std::filesystem::path& lock_file, const std::string& reason) {
    const std::string said = log_text();
    const auto first = said.find(lock_file.string());
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_THAT(said, HasSubstr(reason));
    EXPECT_EQ(said.find(lock_file.string(), first + 1), std::string::npos) << "said twice:\n" << said;
  }
};

// The refresh spends the token the keyring holds when the stored session's lock is taken;
// a refused token ends the stored session only while the keyring still holds it.
TEST_F(StoredSessionTest, TheRefreshSpendsWhatIsStoredAndForgetsOnlyTheRefusedToken) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;            // before the call; the slot holds rt-0
    bool memory_only = false;                     // the last keyring write failed
    std::optional<std::string> read_error;        // the keyring cannot be read
    std::string valid;                            // the token the service takes
    std::optional<std::string> put_when_refused;  // stored by someone else as a refusal is answered
    std::vector<std::string> sent;
    bool signed_in;
    std::optional<std::string> stored_after;
  };
  const Case cases[] = {
      {"the stored token is the session's", "rt-0", false, std::nullopt, "rt-0", std::nullopt, {"rt-0"}, true, "rt-1"},
      {"another process renewed it", "rt-9", false, std::nullopt, "rt-9", std::nullopt, {"rt-9"}, true, "rt-1"},
      {"another process ended it", std::nullopt, false, std::nullopt, "rt-0", std::nullopt, {}, false, std::nullopt},
      {"a session in memory only", std::nullopt, true, std::nullopt, "rt-0", std::nullopt, {"rt-0"}, true, "rt-1"},
      {"an unreadable keyring", "rt-9", false, "the bus is gone", "rt-0", std::nullopt, {"rt-0"}, true, "rt-1"},
      {"refused, and the refused token is stored",
       "rt-0",
       false,
       std::nullopt,
       "rt-x",
       std::nullopt,
       {"rt-0"},
       false,
       std::nullopt},
      {"refused while a newer token was stored",
       "rt-0",
       false,
       std::nullopt,
       "rt-9",
       "rt-9",
       {"rt-0", "rt-9"},
       true,
       "rt-1"},
      {"the newer token refused too",
       "rt-0",
       false,
       std::nullopt,
       "rt-x",
       "rt-9",
       {"rt-0", "rt-9"},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->reset();
    keyring = std::make_shared<FakeKeyring>();
    services.keyring = keyring;
    if (c.stored) store_token(*c.stored);
    make_state(refresh_only("rt-0"));
    state->persistent_session = !c.memory_only;
    put_marker();
    std::function<void(const std::string&)> on_refused;
    if (c.put_when_refused) {
      on_refused = [this, put = *c.put_when_refused](const std::string&) {
        // Only once: the newer token is stored while the first refusal is answered.
        if (keyring->peek(entry_service(), entry_user()) != put) store_token(put);
      };
    }
    RotatingRefresh refresh(*service, c.valid, 0ms, on_refused);
    keyring->fail_get(c.read_error);

    auto token = fresh();
    EXPECT_EQ(sent_tokens(), c.sent);
    EXPECT_EQ(token.has_value(), c.signed_in);
    if (!c.signed_in) {
      EXPECT_EQ(token.error(), ApiError::signed_out());
    }
    EXPECT_EQ(slot().has_value(), c.signed_in);
    EXPECT_EQ(state->signed_in, c.signed_in);
    keyring->fail_get(std::nullopt);
    EXPECT_EQ(stored_token(), c.stored_after);
    EXPECT_EQ(std::filesystem::exists(marker()), c.signed_in);
  }
}

// A refused token stays in the keyring when the keyring cannot be read to compare it.
TEST_F(StoredSessionTest, ARefusalThatCannotBeComparedLeavesTheStoredSession) {
  store_token("rt-0");
  make_state(refresh_only("rt-0"));
  RotatingRefresh refresh(*service, "rt-x", 0ms, [this](const std::string&) { keyring->fail_get("locked"); });
  EXPECT_EQ(fresh().error(), ApiError::signed_out());
  keyring->fail_get(std::nullopt);
  EXPECT_EQ(stored_token(), "rt-0");
  EXPECT_EQ(keyring->removes(), 0);
}

// Two application states (as two processes of the program have) on one stored session,
// refreshing again and again at the same moments against a service that refuses a spent
// token: each token goes out once, and both stay signed in.
TEST_F(StoredSessionTest, TwoStatesOnOneStoredSessionNeverSpendATokenTwice) {
  store_token("rt-0");
  RotatingRefresh refresh(*service, "rt-0", 5ms);
  kernel::AppState& first = make_state(account::load_session(services));
  std::unique_ptr<kernel::AppState> first_owned = std::move(state);
  kernel::AppState& second = make_state(account::load_session(services));

  constexpr int kRounds = 12;
  auto refreshes_of = [](kernel::AppState& s) -> Task<int> {
    int ok = 0;
    for (int i = 0; i < kRounds; ++i) {
      co_await account::forget_access_token(s);
      if (co_await account::fresh_access_token(s)) ++ok;
    }
    co_return ok;
  };
  auto a = asio::co_spawn(runner.executor(), refreshes_of(first), asio::use_future);
  auto b = asio::co_spawn(runner.executor(), refreshes_of(second), asio::use_future);
  EXPECT_EQ(a.get(), kRounds);
  EXPECT_EQ(b.get(), kRounds);

  auto given = refresh.given();
  EXPECT_EQ(given.size(), 2u * kRounds);
  std::set<std::string> distinct(given.begin(), given.end());
  EXPECT_EQ(distinct.size(), given.size()) << "a refresh token went out twice";
  EXPECT_TRUE(refresh.refused().empty());
  EXPECT_EQ(stored_token(), refresh.valid());
  EXPECT_TRUE(first.signed_in);
  EXPECT_TRUE(second.signed_in);
}

// A refresh waits for the stored session's lock while another holder has it, and then
// spends what that holder stored.
TEST_F(StoredSessionTest, ARefreshWaitsForAnotherHolderOfTheStoredSession) {
  store_token("rt-0");
  make_state(refresh_only("rt-0"));
  RotatingRefresh refresh(*service, "rt-5");
  auto lock_file = *paths::app_data_dir() / "session.lock";
  std::filesystem::create_directories(lock_file.parent_path());
  auto other = files::ProcessLock::acquire(lock_file, 0ms, account::kSessionLogTarget);
  ASSERT_TRUE(other);

  auto call = asio::co_spawn(runner.executor(), account::fresh_access_token(*state), asio::use_future);
  EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout) << "the refresh did not wait for the lock";
  EXPECT_EQ(service->count("POST", kRefresh), 0u);
  store_token("rt-5");  // what the other holder's refresh stored
  other->release();
  EXPECT_EQ(call.get(), "at-1");
  EXPECT_EQ(sent_tokens(), std::vector<std::string>{"rt-5"});
  EXPECT_EQ(stored_token(), "rt-1");
}

// Where the data folder cannot hold a lock (a link, a folder or a fifo at the lock file's
// path, a file system whose flock answers ENOLCK, EOPNOTSUPP or EINVAL), the refresh goes
// on as a single process's did, and the reason is logged once; a sign-out ends the session.
TEST_F(StoredSessionTest, WhereThePlaceCannotLockTheRefreshGoesOn) {
  for (const auto& place : kUnlockablePlaces) {
    SCOPED_TRACE(place.name);
    service->reset();
    TempDir data;  // a data folder of its own: the reason is said once per lock file
    ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
    auto lock_file = *paths::app_data_dir() / "session.lock";
    std::filesystem::create_directories(lock_file.parent_path());
    UnlockableAt unlockable(place, lock_file);
    store_token("rt-0");
    make_state(refresh_only("rt-0"));
    RotatingRefresh refresh(*service, "rt-0");
    restart_log();

    expect_two_refreshes();
    expect_said_once(lock_file, place.reason);
    EXPECT_TRUE(unlockable.links_untouched());

    EXPECT_EQ(run(account::end_session(*state)), std::vector<std::string>{"rt-2"});
    EXPECT_EQ(stored_token(), std::nullopt);
  }
}

// The lock file fails for a reason that passes (no descriptors left, an I/O error) while
// another process refreshes: the refresh fails at once, as a wait for that process that
// ended does, and keeps its session; only the other process's refresh reaches the service.
TEST_F(StoredSessionTest, ALockFileFailureThatPassesFailsTheRefresh) {
  for (const auto& failure : kPassingFailures) {
    SCOPED_TRACE(failure.name);
    service->reset();
    store_token("rt-0");
    kernel::AppState& other = make_state(account::load_session(services));
    std::unique_ptr<kernel::AppState> other_owned = std::move(state);
    kernel::AppState& second = make_state(account::load_session(services));
    // The first refresh is held at the service until the test lets it answer; any later one
    // answers at once.
    auto arrived = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto n = std::make_shared<std::atomic<int>>(0);
    service->on_request("POST", kRefresh, [arrived, released, n](const RecordedRequest&) {
      const int i = ++*n;
      if (i == 1) {
        arrived->set_value();
        released.wait();
      }
      const std::string at = std::to_string(i);
      return Answer::data({{"access_token", "at-" + at}, {"refresh_token", "rt-" + at}, {"expires_in", 3600}});
    });
    auto others = asio::co_spawn(runner.executor(), account::fresh_access_token(other), asio::use_future);
    const bool at_service = arrived->get_future().wait_for(kWaitLimit) == std::future_status::ready;
    kernel::ApiResult<std::string> token;
    if (at_service) {
      const auto lock_file = *paths::app_data_dir() / "session.lock";
      OpenFault fault(lock_file, failure.open_error);
      token = run(account::fresh_access_token(second));
      ASSERT_FALSE(token) << *token;
      EXPECT_EQ(token.error().kind, ApiError::Kind::other);
      EXPECT_THAT(token.error().message, HasSubstr("the stored session cannot be locked"));
      EXPECT_THAT(token.error().message, HasSubstr(lock_file.string()));
      EXPECT_THAT(token.error().message, HasSubstr(failure.reason));
    }
    release.set_value();
    ASSERT_TRUE(at_service) << "the other process's refresh did not reach the service";
    EXPECT_EQ(others.get(), "at-1");
    EXPECT_EQ(service->count("POST", kRefresh), 1u);
    EXPECT_EQ(stored_token(), "rt-1");
    EXPECT_TRUE(second.signed_in.load());
    // The failure passed: the next refresh takes the lock and spends what the other stored.
    EXPECT_EQ(run(account::fresh_access_token(second)), "at-2");
    EXPECT_EQ(sent_tokens(), (std::vector<std::string>{"rt-0", "rt-1"}));
  }
}

// A read-only data folder: an existing lock file is locked through a descriptor opened for
// reading (it still coordinates, nothing is said); without one the refresh goes on unlocked
// and says why once.
TEST_F(StoredSessionTest, ReadOnlyDataFolderTheRefreshGoesOn) {
  if (auto reason = ReadOnlyMount::unavailable()) GTEST_SKIP() << *reason;
  for (const bool lock_file_there : {true, false}) {
    SCOPED_TRACE(lock_file_there ? "the lock file is there" : "no lock file");
    service->reset();
    TempDir data;
    ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
    const auto folder = *paths::app_data_dir();
    const auto lock_file = folder / "session.lock";
    std::filesystem::create_directories(folder);
    if (lock_file_there) {
      auto made = files::ProcessLock::acquire(lock_file, 0ms, account::kSessionLogTarget);
      ASSERT_TRUE(made && made->held());
    }
    store_token("rt-0");
    make_state(refresh_only("rt-0"));
    RotatingRefresh refresh(*service, "rt-0");
    ReadOnlyMount read_only(folder);
    restart_log();

    if (lock_file_there) {
      auto other = files::ProcessLock::acquire(lock_file, 0ms, account::kSessionLogTarget);
      ASSERT_TRUE(other);
      EXPECT_TRUE(other->held());
    }
    expect_two_refreshes();
    if (lock_file_there) {
      EXPECT_THAT(log_text(), Not(HasSubstr(lock_file.string())));
    } else {
      expect_said_once(lock_file, "Read-only file system");
    }
  }
}

// While another process holds the stored session and does not go on, the calls that queue
// behind the one that waits for it all fail when that wait ends, together, and none waits
// again; state reads answer meanwhile, and the services are told of the wait. A call that
// comes after the failure waits anew.
TEST_F(StoredSessionTest, CallsQueuedBehindAWaitForAnotherHolderFailWithIt) {
  store_token("rt-0");
  std::vector<bool> told;
  std::mutex told_mutex;
  std::condition_variable told_changed;
  services.stored_session_wait = [&](bool waiting) {
    std::lock_guard lock(told_mutex);
    told.push_back(waiting);
    told_changed.notify_all();
  };
  make_state(refresh_only("rt-0"));
  // The wait's own setting for tests, long enough for several rounds of the wait and for
  // the reads below on a busy machine.
  constexpr auto kWait = 6s;
  ScopedEnv wait_env{"TVA_SESSION_WAIT_MS",
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kWait).count())};
  RotatingRefresh refresh(*service, "rt-0");
  auto lock_file = *paths::app_data_dir() / "session.lock";
  std::filesystem::create_directories(lock_file.parent_path());
  auto other = files::ProcessLock::acquire(lock_file, 0ms, account::kSessionLogTarget);
  ASSERT_TRUE(other && other->held());

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::future<std::pair<kernel::ApiResult<std::string>, Clock::time_point>>> calls;
  auto timed_refresh = [](kernel::AppState& s) -> Task<std::pair<kernel::ApiResult<std::string>, Clock::time_point>> {
    auto token = co_await account::fresh_access_token(s);
    co_return std::pair{std::move(token), Clock::now()};
  };
  for (int i = 0; i < 3; ++i) {
    calls.push_back(asio::co_spawn(runner.executor(), timed_refresh(*state), asio::use_future));
  }
  // Once the first call waits for the other holder, reads of the state answer while it
  // waits: the page's app_info and the diagnostics report.
  {
    std::unique_lock lock(told_mutex);
    ASSERT_TRUE(told_changed.wait_for(lock, kWaitLimit, [&] { return !told.empty(); }));
    EXPECT_TRUE(told.front());
  }
  kernel::App app{std::make_shared<FakeShell>(), runner};
  app.manage(std::shared_ptr<kernel::AppState>(state.get(), [](kernel::AppState*) {}));
  const json::Json info = run(core::app_info(app, "en", kernel::next_call_number()));
  EXPECT_EQ(info["signed_in"], true);
  EXPECT_EQ(info["persistent_session"], true);
  const std::string report = run(account::diagnostics_report(app, {}));
  EXPECT_THAT(report, HasSubstr("Signed in: yes"));
  for (auto& call : calls) {
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "the reads waited for the wait's end";
  }
  std::vector<Clock::time_point> ended;
  std::string error;
  for (auto& call : calls) {
    auto [token, at] = call.get();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, ApiError::Kind::other);
    EXPECT_THAT(token.error().message, HasSubstr(lock_file.string()));
    if (error.empty()) error = token.error().message;
    EXPECT_EQ(token.error().message, error);
    ended.push_back(at);
  }
  // One wait for all: the calls queued behind it did not wait again.
  EXPECT_LT(ended.back() - start, 2 * kWait);
  EXPECT_LT(ended.back() - ended.front(), kWait);
  const std::string said = log_text();
  const std::string waiting = "another process of the program holds the stored session: waiting for it";
  EXPECT_EQ(said.find(waiting), said.rfind(waiting)) << said;
  EXPECT_THAT(said, HasSubstr(waiting + " (at most 6000 ms)"));
  {
    // Told again while it waits (for a page that began to listen meanwhile), and its end
    // once.
    std::lock_guard lock(told_mutex);
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(std::count(told.begin(), told.end(), false), 1);
    EXPECT_FALSE(told.back());
  }
  EXPECT_EQ(service->count("POST", kRefresh), 0u);
  EXPECT_TRUE(slot());

  // The holder lets go: a new call waits for nothing and refreshes.
  other->release();
  EXPECT_EQ(fresh(), "at-1");
}

// The wait for another holder of the stored session lasts as long as that holder's work may
// take: the program's request limit and two keyring calls. Development builds take another
// request limit from TVA_REQUEST_LIMIT_MS (the window tests that hold a refresh set it longer
// than they run, and every wait that follows from it must follow) and the wait itself from
// TVA_SESSION_WAIT_MS; a setting that is not a whole number of milliseconds above zero is
// not taken.
TEST_F(StoredSessionTest, TheWaitForAnotherHolderFollowsTheRequestLimit) {
  struct Case {
    std::optional<std::string> request_limit;  // TVA_REQUEST_LIMIT_MS
    std::optional<std::string> session_wait;   // TVA_SESSION_WAIT_MS
    std::string limit;                         // the wait's limit that the log gives
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "110000"},
      {"3600000", std::nullopt, "3650000"},
      {"3600000", "6000", "6000"},
      {"0", "0", "110000"},
      {"-5000", std::nullopt, "110000"},
      {"5000ms", std::nullopt, "110000"},
      {"99999999999", std::nullopt, "110000"},
  };
  const auto lock_file = *paths::app_data_dir() / "session.lock";
  std::filesystem::create_directories(lock_file.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_limit.value_or("(unset)") + " / " + c.session_wait.value_or("(unset)"));
    ScopedEnv limit_env{"TVA_REQUEST_LIMIT_MS", c.request_limit};
    ScopedEnv wait_env{"TVA_SESSION_WAIT_MS", c.session_wait};
    store_token("rt-0");
    RotatingRefresh refresh(*service, "rt-0");
    restart_log();
    // The program's own client, as its start makes it.
    state = std::make_unique<kernel::AppState>(kernel::build_http_client(), refresh_only("rt-0"), services);
    auto other = files::ProcessLock::acquire(lock_file, 0ms, account::kSessionLogTarget);
    ASSERT_TRUE(other && other->held());
    auto call = asio::co_spawn(runner.executor(), account::fresh_access_token(*state), asio::use_future);
    const std::string waiting = "another process of the program holds the stored session: waiting for it (at most ";
    ASSERT_TRUE(eventually([&] { return log_text().find(waiting) != std::string::npos; })) << log_text();
    EXPECT_THAT(log_text(), HasSubstr(waiting + c.limit + " ms)"));
    other->release();
    EXPECT_EQ(call.get(), "at-1");
  }
}

// A sign-out revokes the session that the keyring holds, read under the stored session's
// lock (another process renewed it meanwhile), and this process's own token where it
// differs; the keyring's entry goes.
TEST_F(StoredSessionTest, ASignOutRevokesTheStoredSessionAndItsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the slot holds rt-0
    std::vector<std::string> revoked;
  };
  const Case cases[] = {
      {"the stored session is this one", "rt-0", {"rt-0"}},
      {"another process renewed it", "rt-5", {"rt-5", "rt-0"}},
      {"another process ended it", std::nullopt, {"rt-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      store_token(*c.stored);
    } else {
      (void)keyring->remove(entry_service(), entry_user());
    }
    make_state(refresh_only("rt-0"));
    EXPECT_EQ(run(account::end_session(*state)), c.revoked);
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_FALSE(slot());
  }
}

}  // namespace
}  // namespace tolvara::test

namespace tolvara::test {
namespace {

// Says what failed on standard error (the parent shows it), and whether it held.
bool holds(bool condition, const char* what) {
  if (!condition) std::fprintf(stderr, "did not hold: %s\n", what);
  return condition;
}

// Once the end of the program has begun, no refresh and no sign-in exchange goes out, also
// one that was waiting for the locks when the end began, and the session is kept. The end
// is one way for a whole process: each case runs in a process of its own.
TEST_F(StoredSessionTest, OnceTheEndBeganNoRequestGoesOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string ending(account::kProgramEnding);
  struct Case {
    std::string name;
    std::function<bool()> run;  // in the case's own process
  };
  const std::vector<Case> cases = {
      {"a refresh",
       [&] {
         runtime::begin_end();
         auto token = fresh();
         return holds(!token && token.error() == kernel::other_error(ending), "answered that the program ends") &
                holds(service->count("POST", kRefresh) == 0, "no refresh went out");
       }},
      {"a refresh waiting for the stored session's lock",
       [&] {
         auto lock_file = *paths::app_data_dir() / "session.lock";
         std::filesystem::create_directories(lock_file.parent_path());
         auto other = files::ProcessLock::acquire(lock_file, 0ms, account::kSessionLogTarget);
         auto call = asio::co_spawn(runner.executor(), account::fresh_access_token(*state), asio::use_future);
         std::this_thread::sleep_for(200ms);  // room to reach the lock; the outcome is the same either way
         runtime::begin_end();
         other->release();
         auto token = call.get();
         return holds(other.has_value(), "the test held the lock") &
                holds(!token && token.error() == kernel::other_error(ending), "answered that the program ends") &
                holds(service->count("POST", kRefresh) == 0, "no refresh went out");
       }},
      {"a sign-in's exchange",
       [&] {
         runtime::begin_end();
         auto done = run(account::exchange_code(*state, "ABCD2345", "verifier"));
         return holds(!done && done.error() == kernel::other_error(ending), "answered that the program ends") &
                holds(service->count("POST", "/api/v1/connect-app/token") == 0, "no exchange went out");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_token("rt-0");
    make_state(refresh_only("rt-0"));
    RotatingRefresh refresh(*service, "rt-0");
    service->on("POST", "/api/v1/connect-app/token",
                Answer::data({{"access_token", "at-9"}, {"refresh_token", "rt-9"}}));
    EXPECT_EXIT(
        {
          bool ok = c.run();
          ok &= holds(slot() && slot()->refresh_token == "rt-0", "the session is kept");
          ok &= holds(stored_token() == "rt-0", "the stored session is kept");
          std::fflush(stderr);
          // The case's process ends without destructors: the folders its fixture made go first.
          std::error_code ec;
          std::filesystem::remove_all(home.path(), ec);
          std::filesystem::remove_all(logs.path(), ec);
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tolvara::test
