// Who owns what the program makes: the decision, and the platform's own ways of making files
// and folders run as root in another user's home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>
#include <map>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/paths.hpp"
#include "support/other_users_home.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using test::kOtherGid;
using test::kOtherUid;
using test::OtherUsersHome;
using test::others;
using test::owners_and_modes;
using test::TempDir;

namespace {

// The umask of the program's usual start, for the modes that depend on it.
class Umask022 {
 public:
  Umask022() : old_(::umask(022)) {}
  ~Umask022() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(Owner, TheHomesOwnerOnlyForRootInAHomeOfAnotherUser) {
  TempDir home, roots;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home.path().c_str(), kOtherUid, kOtherGid), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(home.path().c_str(), &st), 0);
  ASSERT_NE(st.st_uid, 0u) << "the test's temporary folders must not be root's when it runs as a user";
  fs::create_symlink(home.path(), roots / "home-link");
  test::write_text(roots / "file", "x");

  struct Case {
    const char* what;
    uid_t euid;
    std::optional<fs::path> home;
    bool acts;
  };
  const Case cases[] = {
      {"not root", 1000, home.path(), false},
      {"root, no home", 0, std::nullopt, false},
      {"root, a home that is missing", 0, home / "missing", false},
      {"root, a home that is root's", 0, roots.path(), false},
      {"root, a home that is a file", 0, roots / "file", false},
      {"root, a home of another user", 0, home.path(), true},
      {"root, that home by a link", 0, roots / "home-link", true},
  };
  for (const auto& c : cases) {
    const auto who = files::home_owner(files::OwnerFacts{.euid = c.euid, .home = c.home});
    ASSERT_EQ(who.has_value(), c.acts) << c.what;
    if (!who) continue;
    EXPECT_EQ(who->uid, st.st_uid) << c.what;
    // No account has the test's uid: the home's group, alone.
    if (::geteuid() == 0) {
      EXPECT_EQ(who->groups, std::vector<gid_t>{kOtherGid}) << c.what;
    }
  }
}

// A uid with an account takes that account's group and supplementary groups.
TEST(Owner, TheHomesOwnerHasTheGroupsOfItsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the home must be another user's";
  const passwd* account = ::getpwnam("daemon");
  if (!account) GTEST_SKIP() << "no account named daemon";
  TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), account->pw_uid, 4242), 0);
  const auto who = files::home_owner(files::OwnerFacts{.euid = 0, .home = home.path()});
  ASSERT_TRUE(who);
  EXPECT_EQ(who->uid, account->pw_uid);
  EXPECT_EQ(who->gid, account->pw_gid);
  EXPECT_NE(std::find(who->groups.begin(), who->groups.end(), account->pw_gid), who->groups.end());
}

// The platform's ways of making and reading things, as root acting for another user's home:
// folders, atomic writes (new and replacing), private files, lock files and the log are the
// user's without a change of owner, and what the user could not touch stays untouched: a
// folder of root's in the home, a link that leads out of it, a log that is not theirs.
TEST(Owner, ActingForAnotherUsersHomeTheKernelJudgesAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it runs the program as root in another user's home";
  Umask022 umask;
  OtherUsersHome home;
  TempDir outside;
  home.user_folder("mine");
  ASSERT_EQ(::mkdir((home / "roots").c_str(), 0700), 0);  // made by root earlier: stays root's
  test::write_text(home / "roots/kept", "old");
  ::chmod((home / "roots/kept").c_str(), 0640);
  test::write_text(outside / "secret", "root's");
  ::chmod((outside / "secret").c_str(), 0600);
  fs::create_symlink(outside.path(), home / "out");
  ::lchown((home / "out").c_str(), kOtherUid, kOtherGid);
  fs::create_symlink(outside / "secret", home / "secret-link");
  ::lchown((home / "secret-link").c_str(), kOtherUid, kOtherGid);
  // A file of root's that anybody may write, put in the log's place by a hard link.
  test::write_text(outside / "shared", "root's log");
  ::chmod((outside / "shared").c_str(), 0666);
  home.user_folder("logs/app");
  ASSERT_EQ(::link((outside / "shared").c_str(), (home / "logs/app/app.log").c_str()), 0);
  {
    auto acting = files::ActingAsOwner::start();
    ASSERT_TRUE(acting) << acting.error();
    ASSERT_TRUE(acting->acting());
    EXPECT_EQ(files::file_uid(), kOtherUid);
    ASSERT_TRUE(files::acting_identity());
    EXPECT_EQ(files::acting_identity()->uid, kOtherUid);

    ASSERT_FALSE(files::make_folders(home / "a/b/c"));
    ASSERT_FALSE(files::make_folders(home / "mine/private", 0700));
    ASSERT_TRUE(files::write_atomic(home / "new/folders/file.json", "{}"));
    ASSERT_TRUE(files::write_private_file(home / "mine/secret", "s"));
    auto lock = files::ProcessLock::acquire(home / "mine/run.lock", std::chrono::milliseconds(0), "owner_test");
    ASSERT_TRUE(lock && lock->held());
    // What the user could not do, the program cannot do for them.
    EXPECT_FALSE(files::write_atomic(home / "roots/kept", "new", files::AtomicWrite{.mode = std::nullopt,
                                                                                     .links = files::LinkPolicy::write_target,
                                                                                     .create_parents = true,
                                                                                     .keep_owner = true}));
    EXPECT_FALSE(files::write_atomic(home / "roots/made", "new"));
    EXPECT_FALSE(files::write_atomic(home / "out/through-a-link", "x"));
    EXPECT_TRUE(files::make_folders(home / "out/folder"));
    EXPECT_FALSE(files::read_file(home / "secret-link"));
    EXPECT_FALSE(files::write_atomic(home / "secret-link", "x"));
    testing::internal::CaptureStderr();
    log::init(log::Console::none, log::FileOptions{.folder = home / "logs/app", .base_name = "app"});
    log::info("owner_test", "a line");
    log::init(log::Console::none, std::nullopt);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[owner_test][INFO] a line"), std::string::npos);
  }
  EXPECT_EQ(files::file_uid(), 0u);
  EXPECT_FALSE(files::acting_identity());

  const std::map<std::string, std::string> expected{
      {"a", others(0755)},
      {"a/b", others(0755)},
      {"a/b/c", others(0755)},
      {"logs", others(0755)},
      {"logs/app", others(0755)},
      {"logs/app/app.log", "0:0 666"},
      {"mine", others(0755)},
      {"mine/private", others(0700)},
      {"mine/run.lock", others(0600)},
      {"mine/secret", others(0600)},
      {"new", others(0755)},
      {"new/folders", others(0755)},
      {"new/folders/file.json", others(0644)},
      {"out", others(0777)},
      {"roots", "0:0 700"},
      {"roots/kept", "0:0 640"},
      {"secret-link", others(0777)},
  };
  EXPECT_EQ(owners_and_modes(home.path()), expected);
  EXPECT_EQ(owners_and_modes(outside.path()),
            (std::map<std::string, std::string>{{"secret", "0:0 600"}, {"shared", "0:0 666"}}));
  EXPECT_EQ(test::read_text(outside / "secret"), "root's");
  EXPECT_EQ(test::read_text(outside / "shared"), "root's log");
  EXPECT_EQ(test::read_text(home / "roots/kept"), "old");
}

// The identity is the process's from its first thread: threads that run already would stay
// root's, so it is refused then.
TEST(Owner, ActingIsRefusedOnceOtherThreadsRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  OtherUsersHome home;
  std::promise<void> go;
  std::thread other([future = go.get_future()]() mutable { future.wait(); });
  auto acting = files::ActingAsOwner::start();
  go.set_value();
  other.join();
  ASSERT_FALSE(acting);
  EXPECT_NE(acting.error().find("threads"), std::string::npos) << acting.error();
  EXPECT_EQ(files::file_uid(), 0u);
}

// Run as a user, or as root for root's own home, the program makes things as it always has.
TEST(Owner, RootInItsOwnHomeMakesItsOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Umask022 umask;
  TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  ASSERT_FALSE(files::make_folders(home / "a/b"));
  ASSERT_TRUE(files::write_private_file(home / "a/b/secret", "s"));
  EXPECT_EQ(owners_and_modes(home.path()), (std::map<std::string, std::string>{
                                               {"a", "0:0 755"}, {"a/b", "0:0 755"}, {"a/b/secret", "0:0 600"}}));
}
