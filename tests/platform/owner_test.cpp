// Who owns what the program makes: the decision, and the platform's own ways of making files
// and folders run as root in another user's home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

std::string owner_text(const std::optional<files::Owner>& owner) {
  return owner ? std::to_string(owner->uid) + ":" + std::to_string(owner->gid) : "the process's";
}

// The umask of the program's usual start, for the modes that depend on it.
class Umask022 {
 public:
  Umask022() : old_(::umask(022)) {}
  ~Umask022() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(Owner, TheHomesOwnerOnlyForRootAndOnlyBelowAHomeOfAnotherUser) {
  // A home of a user that is not root: the test's own folder, or one given to another user
  // when the test runs as root.
  TempDir home, outside;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home.path().c_str(), kOtherUid, kOtherGid), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(home.path().c_str(), &st), 0);
  ASSERT_NE(st.st_uid, 0u) << "the test's temporary folders must not be root's when it runs as a user";
  const std::string users = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  fs::create_directory(home / "real");
  fs::create_symlink(outside.path(), home / "out");                 // leads out of the home
  fs::create_symlink(home / "real", home / "in");                   // stays in it
  fs::create_symlink(home / "real", outside / "into-home");         // leads into it
  fs::create_symlink(home.path(), outside / "home-link");           // the home by a link
  const fs::path sibling = home.path().string() + "x";              // shares the home's name as text

  struct Case {
    const char* what;
    uid_t euid;
    std::optional<fs::path> home;
    fs::path path;
    bool users_owner;
  };
  const Case cases[] = {
      {"not root", 1000, home.path(), home / ".config/Claude/x.json", false},
      {"root, no home", 0, std::nullopt, home / ".config/x", false},
      {"root, a home that is missing", 0, home / "missing", home / "missing/x", false},
      {"root, a home that is root's", 0, fs::path("/usr"), "/usr/share/tolvara-test/x", false},
      {"root, a file made in the home", 0, home.path(), home / "x", true},
      {"root, folders made deep in the home", 0, home.path(), home / ".local/share/com.tolvara.connect/a.lock", true},
      {"root, the home itself", 0, home.path(), home.path(), false},
      {"root, outside the home", 0, home.path(), outside / "x", false},
      {"root, a folder whose name begins with the home's", 0, home.path(), sibling / "x", false},
      {"root, out of the home by '..'", 0, home.path(), home / "real/../../x", false},
      {"root, a link in the home that leads out of it", 0, home.path(), home / "out/x", false},
      {"root, a link in the home that stays in it", 0, home.path(), home / "in/new/x", true},
      {"root, a link outside that leads into the home", 0, home.path(), outside / "into-home/x", true},
      {"root, a home given by a link", 0, outside / "home-link", home / "x", true},
      {"root, the home by its link", 0, home.path(), outside / "home-link/x", true},
  };
  for (const auto& c : cases) {
    const auto owner = files::owner_for_new(c.path, files::OwnerFacts{.euid = c.euid, .home = c.home});
    EXPECT_EQ(owner_text(owner), c.users_owner ? users : "the process's") << c.what;
  }
  EXPECT_FALSE(fs::exists(sibling));
}

// The platform's ways of making things, as root with another user's HOME: folders, atomic
// writes (new and replacing), private files, lock files and the log. What existed keeps its
// owner, links are not followed out of the home, and nothing outside the home changes.
TEST(Owner, WhatThePlatformMakesInAnotherUsersHomeIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it runs the program as root in another user's home";
  Umask022 umask;
  OtherUsersHome home;
  TempDir outside;
  home.user_folder("mine");
  ASSERT_EQ(::mkdir((home / "roots").c_str(), 0700), 0);  // made by root earlier: stays root's
  test::write_text(home / "roots/kept", "old");
  ::chmod((home / "roots/kept").c_str(), 0640);
  fs::create_symlink(outside.path(), home / "out");
  ::lchown((home / "out").c_str(), kOtherUid, kOtherGid);

  ASSERT_FALSE(files::make_folders(home / "a/b/c"));
  ASSERT_FALSE(files::make_folders(home / "mine/private", 0700));
  ASSERT_TRUE(files::write_atomic(home / "new/folders/file.json", "{}"));
  ASSERT_TRUE(files::write_private_file(home / "mine/secret", "s"));
  ASSERT_TRUE(files::write_atomic(home / "roots/kept", "new", files::AtomicWrite{.mode = std::nullopt,
                                                                         .links = files::LinkPolicy::write_target,
                                                                         .create_parents = true,
                                                                         .keep_owner = true}));
  ASSERT_TRUE(files::write_atomic(home / "roots/made", "new"));
  auto lock = files::ProcessLock::acquire(home / "mine/run.lock", std::chrono::milliseconds(0), "owner_test");
  ASSERT_TRUE(lock && lock->held());
  ASSERT_TRUE(files::write_atomic(home / "out/through-a-link", "x"));
  ASSERT_FALSE(files::make_folders(home / "out/folder"));
  ASSERT_TRUE(files::write_atomic(outside / "elsewhere", "x"));
  log::init(log::Console::none, log::FileOptions{.folder = home / "logs/app", .base_name = "app"});
  log::info("owner_test", "a line");
  log::init(log::Console::none, std::nullopt);

  const std::map<std::string, std::string> expected{
      {"a", others(0755)},
      {"a/b", others(0755)},
      {"a/b/c", others(0755)},
      {"logs", others(0755)},
      {"logs/app", others(0755)},
      {"logs/app/app.log", others(0644)},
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
      {"roots/made", others(0644)},
  };
  EXPECT_EQ(owners_and_modes(home.path()), expected);
  EXPECT_EQ(owners_and_modes(outside.path()), (std::map<std::string, std::string>{
                                                  {"elsewhere", "0:0 644"},
                                                  {"folder", "0:0 755"},
                                                  {"through-a-link", "0:0 644"},
                                              }));
  EXPECT_EQ(test::read_text(home / "roots/kept"), "new");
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
