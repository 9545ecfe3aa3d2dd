// The folders that the environment names, judged for the user whose files the program makes:
// root after `su` keeps the caller's variables, whose folders and links that caller controls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <optional>
#include <string>

#include "platform/folder_vars.hpp"
#include "platform/shell_env.hpp"
#include "support/other_users_home.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using test::kOtherGid;
using test::kOtherUid;
using test::TempDir;

namespace {

// root's folders beside a folder of the other user's with their links, as a caller after `su`
// leaves them:
//   roots/conf               root's folder
//   roots/to-user            root's link to user/conf
//   roots/sticky             root's folder everyone may write in, with the sticky bit
//   roots/sticky/mine        root's folder in it
//   roots/open/conf          root's folder in a folder of root's that everyone may write in
//   roots/staff/conf         root's folder in a folder of root's that group 50 may write in
//   roots/loop               a link to itself
//   user/                    the other user's folder
//   user/conf                their folder
//   user/to-roots            their link to roots/conf
class FolderTree {
 public:
  FolderTree() {
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(roots() / "conf");
    fs::create_directories(user() / "conf");
    fs::create_directories(roots() / "sticky");
    fs::permissions(roots() / "sticky", fs::perms(01777));
    fs::create_directories(roots() / "sticky/mine");
    fs::create_directories(roots() / "open/conf");
    fs::permissions(roots() / "open", fs::perms(0777));
    fs::create_directories(roots() / "staff/conf");
    fs::permissions(roots() / "staff", fs::perms(0775));
    if (::chown((roots() / "staff").c_str(), 0, 50) != 0) throw std::runtime_error("chown failed");
    fs::create_symlink(user() / "conf", roots() / "to-user");
    fs::create_symlink(roots() / "loop", roots() / "loop");
    fs::create_symlink(roots() / "conf", user() / "to-roots");
    for (const char* path : {"user", "user/conf", "user/to-roots"}) {
      if (::lchown((dir.path() / path).c_str(), kOtherUid, kOtherGid) != 0) throw std::runtime_error("lchown failed");
    }
  }
  fs::path roots() const { return dir / "roots"; }
  fs::path user() const { return dir / "user"; }

 private:
  TempDir dir;
};

}  // namespace

TEST(FolderVars, APlaceIsFollowedOnlyWhenItAndTheWayToItAreTheFilesOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders belong to another user";
  const FolderTree tree;
  const fs::path roots = tree.roots(), user = tree.user();
  struct Case {
    const char* what;
    const char* name;
    fs::path value;
    uid_t uid;
    bool followed;
  } cases[] = {
      {"root's folder, for root", "XDG_CONFIG_HOME", roots / "conf", 0, true},
      {"a missing folder under root's, for root", "XDG_DATA_HOME", roots / "new/deeper", 0, true},
      {"a way with . and ..", "XDG_DATA_HOME", roots / "./conf/../conf", 0, true},
      {"the user's folder, for root", "XDG_CONFIG_HOME", user / "conf", 0, false},
      {"a missing folder under the user's, for root", "CODEX_HOME", user / "new/deeper", 0, false},
      {"root's folder through the user's link", "XDG_CONFIG_HOME", user / "to-roots", 0, false},
      {"root's folder under the user's link", "CLAUDE_CONFIG_DIR", user / "to-roots/new", 0, false},
      {"root's link into the user's folder", "XDG_CACHE_HOME", roots / "to-user", 0, false},
      {"a link loop", "XDG_STATE_HOME", roots / "loop", 0, false},
      {"the user's folder, for the user", "XDG_CONFIG_HOME", user / "conf", kOtherUid, true},
      {"root's link into the user's folder, for the user", "XDG_CONFIG_HOME", roots / "to-user", kOtherUid, true},
      {"root's folder, for the user", "XDG_RUNTIME_DIR", roots / "conf", kOtherUid, false},
      {"a missing folder under root's, for the user", "XDG_CACHE_HOME", roots / "new", kOtherUid, false},
      {"a shared sticky folder as TMPDIR, for the user", "TMPDIR", roots / "sticky", kOtherUid, true},
      {"a shared sticky folder as another folder", "XDG_CACHE_HOME", roots / "sticky", kOtherUid, false},
      {"a missing folder in a shared sticky one", "TMPDIR", roots / "sticky/new", kOtherUid, false},
      {"a missing folder in a shared sticky one, for root", "XDG_CACHE_HOME", roots / "sticky/new", 0, false},
      {"root's folder in a shared sticky one, for root", "XDG_CACHE_HOME", roots / "sticky/mine", 0, true},
      {"a shared sticky folder as another folder, for root", "XDG_CACHE_HOME", roots / "sticky", 0, false},
      {"root's folder in one everyone may write in", "XDG_CONFIG_HOME", roots / "open/conf", 0, false},
      {"root's folder in one another group may write in", "XDG_CONFIG_HOME", roots / "staff/conf", 0, false},
  };
  for (const auto& c : cases) {
    const auto why = folder_vars::foreign(c.name, c.value.string(), c.uid);
    EXPECT_EQ(!why, c.followed) << c.what << ": " << why.value_or("followed");
  }
  // The reason names the place and its owner.
  const auto why = folder_vars::foreign("CODEX_HOME", (roots / "new/deeper").string(), kOtherUid);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, roots.string() + ", the nearest folder of it that exists, belongs to user 0, not to user 4242, "
                                   "whose files the program makes");
}

// At the first step as root, with variables that name the other user's folders: those are
// taken out of the environment (what is read later, by the program or by a library, is the
// default), the others stay, and the log's line names each variable left out.
TEST(FolderVars, TheFirstStepTakesForeignFoldersOutOfTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders belong to another user";
  const FolderTree tree;
  test::ScopedEnv config("XDG_CONFIG_HOME", (tree.user() / "conf").string());
  test::ScopedEnv codex("CODEX_HOME", (tree.user() / "to-roots").string());
  test::ScopedEnv data("XDG_DATA_HOME", (tree.roots() / "conf").string());
  std::list<test::ScopedEnv> unset;  // never moved: each restores its variable once
  for (const char* name : {"XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "CLAUDE_CONFIG_DIR",
                           "GEMINI_CLI_HOME", "QWEN_HOME"}) {
    unset.emplace_back(name, std::nullopt);
  }

  const auto gone = folder_vars::leave_out_foreign();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].name, "XDG_CONFIG_HOME");
  EXPECT_EQ(gone[1].name, "CODEX_HOME");
  EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
  EXPECT_EQ(std::getenv("CODEX_HOME"), nullptr);
  EXPECT_STREQ(std::getenv("XDG_DATA_HOME"), (tree.roots() / "conf").c_str());
  EXPECT_EQ(gone[0].text(), "XDG_CONFIG_HOME is left out of the environment and its default used instead: it names " +
                                (tree.user() / "conf").string() + ", and " + tree.user().string() +
                                " belongs to user 4242, not to user 0, whose files the program makes");
}

// The login shell's answer is judged as the program's own environment is.
TEST(FolderVars, TheLoginShellsForeignFoldersAreLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders belong to another user";
  const FolderTree tree;
  TempDir dir;
  const fs::path shell = dir / "shell";
  test::write_text(shell, "#!/bin/sh\nprintf '\\n__TVA_ENV_START__\\nCODEX_HOME=" + (tree.user() / "conf").string() +
                              "\\nQWEN_HOME=" + (tree.roots() / "conf").string() +
                              "\\nTVA_OTHER=" + (tree.user() / "conf").string() + "\\n\\n__TVA_ENV_END__\\n'\n");
  fs::permissions(shell, fs::perms(0755));
  const auto map = shell_env::load_login_shell_env({.shell = shell.string()});
  EXPECT_FALSE(map.contains("CODEX_HOME"));
  EXPECT_EQ(map.at("QWEN_HOME"), (tree.roots() / "conf").string());
  EXPECT_EQ(map.at("TVA_OTHER"), (tree.user() / "conf").string());  // not a folder variable
}
