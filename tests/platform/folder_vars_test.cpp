// The folders and files that the environment names, judged for the user whose files the
// program makes: root after `su` keeps the caller's variables, whose folders and links that
// caller controls.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <sstream>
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
//   roots/conf/keys.log      root's file
//   roots/conf/open.log      root's file that everyone may write in
//   roots/conf/theirs.log    the other user's file in root's folder
//   roots/to-user-log        root's link to user/conf/keys.log
//   user/                    the other user's folder
//   user/conf                their folder
//   user/conf/keys.log       their file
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
    for (const char* file : {"roots/conf/keys.log", "roots/conf/open.log", "roots/conf/theirs.log", "user/conf/keys.log"}) {
      test::write_text(dir / file, "");
      fs::permissions(dir / file, fs::perms(0600));
    }
    fs::permissions(roots() / "conf/open.log", fs::perms(0666));
    fs::create_symlink(user() / "conf/keys.log", roots() / "to-user-log");
    for (const char* path : {"user", "user/conf", "user/to-roots", "user/conf/keys.log", "roots/conf/theirs.log"}) {
      if (::lchown((dir.path() / path).c_str(), kOtherUid, kOtherGid) != 0) throw std::runtime_error("lchown failed");
    }
  }
  fs::path roots() const { return dir / "roots"; }
  fs::path user() const { return dir / "user"; }

 private:
  TempDir dir;
};

// Why the accounts of /etc/passwd and /etc/group may not be all that lookups see: a cache
// (nscd) or a directory service answers them too. systemd's module adds its own accounts
// and leaves the files' as they are.
std::optional<std::string> accounts_not_from_files_alone() {
  if (fs::exists("/var/run/nscd/socket")) return "nscd answers the lookups of accounts";
  if (!fs::exists("/etc/nsswitch.conf")) return std::nullopt;  // the files alone
  std::istringstream conf(test::read_text("/etc/nsswitch.conf"));
  for (std::string line; std::getline(conf, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string database;
    words >> database;
    if (database != "passwd:" && database != "group:") continue;
    for (std::string source; words >> source;) {
      if (source != "files" && source != "systemd" && !source.starts_with('[')) {
        return "/etc/nsswitch.conf looks up " + database.substr(0, database.size() - 1) + " in " + source + " too";
      }
    }
  }
  return std::nullopt;
}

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
      // A file that a library writes in is judged as a folder is, and so is the file itself.
      {"root's key log, for root", "SSLKEYLOGFILE", roots / "conf/keys.log", 0, true},
      {"a missing key log in root's folder, for root", "SSLKEYLOGFILE", roots / "conf/new.log", 0, true},
      {"root's key log that everyone may write in", "SSLKEYLOGFILE", roots / "conf/open.log", 0, false},
      {"the user's key log in root's folder, for root", "SSLKEYLOGFILE", roots / "conf/theirs.log", 0, false},
      {"the user's key log, for root", "SSLKEYLOGFILE", user / "conf/keys.log", 0, false},
      {"a missing key log in the user's folder, for root", "SSLKEYLOGFILE", user / "conf/new.log", 0, false},
      {"root's link to the user's key log", "SSLKEYLOGFILE", roots / "to-user-log", 0, false},
      {"a missing key log in a shared sticky folder", "SSLKEYLOGFILE", roots / "sticky/keys.log", 0, false},
      {"the user's key log, for the user", "SSLKEYLOGFILE", user / "conf/keys.log", kOtherUid, true},
      {"the user's key log through root's link, for the user", "SSLKEYLOGFILE", roots / "to-user-log", kOtherUid,
       true},
      {"root's key log, for the user", "SSLKEYLOGFILE", roots / "conf/keys.log", kOtherUid, false},
      {"a missing dump folder under the user's, for root", "MESA_SHADER_DUMP_PATH", user / "new", 0, false},
      // A list: every folder in it.
      {"a list of root's folders", "FONTCONFIG_PATH", roots.string() + "/conf::" + roots.string() + "/sticky/mine", 0,
       true},
      {"a list with a folder of the user's", "FONTCONFIG_PATH", (roots / "conf").string() + ":" + (user / "conf").string(),
       0, false},
      // A relative configuration name is looked up in fontconfig's folders, not where the
      // program starts.
      {"a configuration name in fontconfig's own folder", "FONTCONFIG_FILE", "fonts.conf", 0, true},
      {"a configuration name in fontconfig's own folder, for the user", "FONTCONFIG_FILE", "fonts.conf", kOtherUid,
       true},
      {"a key log in root's folder, for the user", "SSLKEYLOGFILE", "/etc/fonts/keys.log", kOtherUid, false},
      {"a configuration name that leads from fontconfig's folder into the user's", "FONTCONFIG_FILE",
       "../.." + (user / "conf/fonts.conf").string(), 0, false},
      // The loader writes <name>.<pid>: the folder that holds the name is judged.
      {"the loader's output in root's folder", "LD_DEBUG_OUTPUT", roots / "conf/ld", 0, true},
      {"the loader's output in the user's folder", "LD_DEBUG_OUTPUT", user / "conf/ld", 0, false},
      {"the loader's output beside root's link to the user's folder", "LD_DEBUG_OUTPUT", roots / "to-user/ld", 0,
       false},
      // Its files go beside root's own folder, in a shared one: the folder itself is fine.
      {"the loader's output named by root's folder in a shared sticky one", "LD_DEBUG_OUTPUT", roots / "sticky/mine",
       0, false},
      // The sound library's servers: the socket of each local one; one on the network is no place.
      {"a sound server's socket in the user's folder, for root", "PULSE_SERVER", "unix:" + (user / "conf/native").string(),
       0, false},
      {"a sound server's socket in the user's folder, for the user", "PULSE_SERVER",
       "{machine}unix:" + (user / "conf/native").string() + " " + (user / "conf/other").string(), kOtherUid, true},
      {"root's sound server, then the user's", "PULSE_SERVER",
       (roots / "conf/native").string() + " " + (user / "conf/native").string(), 0, false},
      {"a sound server on the network", "PULSE_SERVER", "tcp:127.0.0.1:4713", kOtherUid, false},
      {"a sound server on the network, for root", "PULSE_SERVER", "tcp:127.0.0.1:4713", 0, false},
      {"a sound server named by its host alone, for root", "PULSE_SERVER", "{machine}sound.example", 0, false},
      {"root's sound server, then one on the network", "PULSE_SERVER",
       (roots / "conf/native").string() + " tcp6:[::1]:4713", 0, false},
      {"the sound library's configuration in root's folder, for the user", "PULSE_CLIENTCONFIG",
       roots / "conf/keys.log", kOtherUid, true},
      {"the sound library's configuration in the user's folder, for root", "PULSE_CLIENTCONFIG",
       user / "conf/keys.log", 0, false},
      {"the sound library's configuration folder of root's, for the user", "PULSE_CONFIG_PATH", roots / "conf",
       kOtherUid, false},
  };
  // No FONTCONFIG_PATH or HOME of the test's environment comes in.
  const auto nothing = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  for (const auto& c : cases) {
    const auto why = folder_vars::foreign(c.name, c.value.string(), c.uid, nothing);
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
  const std::map<std::string, std::string> set = {
      {"XDG_CONFIG_HOME", (tree.user() / "conf").string()},
      {"CODEX_HOME", (tree.user() / "to-roots").string()},
      {"XDG_DATA_HOME", (tree.roots() / "conf").string()},
      {"SSLKEYLOGFILE", (tree.user() / "conf/keys.log").string()},
      {"GST_DEBUG_FILE", (tree.roots() / "conf/gst.log").string()},
      {"PULSE_RUNTIME_PATH", (tree.user() / "conf").string()},
      {"FONTCONFIG_FILE", (tree.user() / "conf/keys.log").string()},
      // The loader's variables go whatever they name, root's own folder or nothing.
      {"LD_DEBUG_OUTPUT", (tree.roots() / "conf/ld").string()},
      {"LD_PROFILE_OUTPUT", ""},
      // Another empty value names no place: it stays.
      {"XDG_CACHE_HOME", ""},
      {"PULSE_SERVER", "unix:" + (tree.user() / "conf/native").string()},
  };
  std::list<test::ScopedEnv> env;  // never moved: each restores its variable once
  for (const auto name : folder_vars::names()) {
    const std::string n(name);
    const auto it = set.find(n);
    env.emplace_back(n.c_str(), it == set.end() ? std::nullopt : std::optional(it->second));
  }

  const auto gone = folder_vars::leave_out_foreign();
  std::vector<std::string> names;
  for (const auto& one : gone) names.push_back(one.name);
  EXPECT_EQ(names, (std::vector<std::string>{"XDG_CONFIG_HOME", "CODEX_HOME", "SSLKEYLOGFILE", "PULSE_RUNTIME_PATH",
                                             "PULSE_SERVER", "FONTCONFIG_FILE", "LD_DEBUG_OUTPUT",
                                             "LD_PROFILE_OUTPUT"}));
  ASSERT_EQ(gone.size(), 8u);
  EXPECT_STREQ(std::getenv("XDG_CACHE_HOME"), "");
  EXPECT_EQ(gone[6].text(), "LD_DEBUG_OUTPUT is left out of the environment: it names " +
                                (tree.roots() / "conf/ld").string() +
                                ", and run as root, the program passes the loader's output on to none of its children");
  EXPECT_TRUE(gone[7].text().starts_with("LD_PROFILE_OUTPUT is left out of the environment: it is set empty, and "))
      << gone[7].text();
  for (const auto& name : names) EXPECT_EQ(std::getenv(name.c_str()), nullptr) << name;
  EXPECT_STREQ(std::getenv("XDG_DATA_HOME"), (tree.roots() / "conf").c_str());
  EXPECT_STREQ(std::getenv("GST_DEBUG_FILE"), (tree.roots() / "conf/gst.log").c_str());
  EXPECT_EQ(gone[0].text(), "XDG_CONFIG_HOME is left out of the environment and its default used instead: it names " +
                                (tree.user() / "conf").string() + ", and " + tree.user().string() +
                                " belongs to user 4242, not to user 0, whose files the program makes");
  // A key log has no default: none is written.
  EXPECT_EQ(gone[2].text(), "SSLKEYLOGFILE is left out of the environment: it names " +
                                (tree.user() / "conf/keys.log").string() + ", and " + tree.user().string() +
                                " belongs to user 4242, not to user 0, whose files the program makes");
}

// The login shell's answer is judged as the program's own environment is.
TEST(FolderVars, TheLoginShellsForeignFoldersAreLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders belong to another user";
  const FolderTree tree;
  TempDir dir;
  const fs::path shell = dir / "shell";
  test::write_text(shell, "#!/bin/sh\nprintf '\\n__TVA_ENV_START__\\nCODEX_HOME=" + (tree.user() / "conf").string() +
                              "\\nQWEN_HOME=" + (tree.roots() / "conf").string() + "\\nLD_DEBUG_OUTPUT=" +
                              "\\nTVA_OTHER=" + (tree.user() / "conf").string() + "\\n\\n__TVA_ENV_END__\\n'\n");
  fs::permissions(shell, fs::perms(0755));
  const auto map = shell_env::load_login_shell_env({.shell = shell.string()});
  EXPECT_FALSE(map.contains("CODEX_HOME"));
  EXPECT_FALSE(map.contains("LD_DEBUG_OUTPUT"));  // empty, and still the loader's
  EXPECT_EQ(map.at("QWEN_HOME"), (tree.roots() / "conf").string());
  EXPECT_EQ(map.at("TVA_OTHER"), (tree.user() / "conf").string());  // not a folder variable
}

// The web engine's inspector server would serve the page to every account of the computer:
// its variables go at the first step whoever runs the program; a development build keeps
// them only when asked.
TEST(FolderVars, TheDebuggersVariablesAreLeftOutForEveryone) {
  test::ScopedEnv http("WEBKIT_INSPECTOR_HTTP_SERVER", std::optional<std::string>("127.0.0.1:9"));
  test::ScopedEnv server("WEBKIT_INSPECTOR_SERVER", std::nullopt);
#ifdef TVA_DEV_OVERRIDES
  {
    test::ScopedEnv allow("TVA_ALLOW_INSPECTOR", std::optional<std::string>("1"));
    EXPECT_TRUE(folder_vars::leave_out_debuggers().empty());
    EXPECT_STREQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), "127.0.0.1:9");
  }
#endif
  const auto gone = folder_vars::leave_out_debuggers();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);
  EXPECT_EQ(gone[0].text(), "WEBKIT_INSPECTOR_HTTP_SERVER is left out of the environment: it names 127.0.0.1:9, and it "
                            "would open the program's page to a debugger of any account of this computer");
}

// A group-writable folder is closed to others only when no account but the user and root has
// its group: as its primary group or as a member, as read once (read_accounts); before that
// no group counts as the user's. The accounts are the test's own, in a mount namespace of
// its own (tests/support/private-mounts) where its account files are bound over /etc/passwd
// and /etc/group.
//   4301 alone     primary group 4301, which no one else has (root is a member of 4330)
//   4302, 4303     both of primary group 4310
//   4304 crewed    primary group 4320, whose member is 4302
//   4305 ghosted   primary group 4340, whose member has no account
//   4306 plain     primary group 4350; root is a member of 4350 too
// and root's own group 0 has 4302 as a member.
TEST(FolderVars, AGroupIsTheUsersOnlyWhenNoOtherAccountHasIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders belong to other users";
  const char* private_mounts = std::getenv("TVA_PRIVATE_MOUNTS");
  if (!private_mounts || std::string(private_mounts) != "1") {
    GTEST_SKIP() << "needs a mount namespace of its own (tests/support/private-mounts)";
  }
  if (const auto why = accounts_not_from_files_alone()) GTEST_SKIP() << "the test's accounts would be missed: " << *why;
  TempDir accounts;
  test::write_text(accounts / "passwd",
                   test::read_text("/etc/passwd") +
                       "alone:x:4301:4301::/nonexistent:/usr/sbin/nologin\n"
                       "mate:x:4302:4310::/nonexistent:/usr/sbin/nologin\n"
                       "other-mate:x:4303:4310::/nonexistent:/usr/sbin/nologin\n"
                       "crewed:x:4304:4320::/nonexistent:/usr/sbin/nologin\n"
                       "ghosted:x:4305:4340::/nonexistent:/usr/sbin/nologin\n"
                       "plain:x:4306:4350::/nonexistent:/usr/sbin/nologin\n");
  std::string groups;
  std::istringstream system_groups(test::read_text("/etc/group"));
  for (std::string line; std::getline(system_groups, line);) {
    groups += (line.starts_with("root:") ? "root:x:0:mate" : line) + "\n";
  }
  test::write_text(accounts / "group", groups +
                                           "alone:x:4301:\n"
                                           "mates:x:4310:\n"
                                           "crew:x:4320:mate\n"
                                           "ghosts:x:4340:nobody-at-all\n"
                                           "plain:x:4350:root\n");
  for (const char* file : {"passwd", "group"}) {
    fs::permissions(accounts / file, fs::perms(0644));
    const std::string target = std::string("/etc/") + file;
    ASSERT_EQ(::mount((accounts / file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << target << ": " << std::strerror(errno);
  }

  // For each group, a folder of the user's that the group may write in, and a folder of
  // root's that the group may write in with a folder of the user's in it.
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  struct Owner {
    uid_t uid;
    gid_t gid;
  };
  const std::map<std::string, Owner> folders = {
      {"alone", {4301, 4301}},   {"mates", {4302, 4310}}, {"crew", {4304, 4320}},
      {"ghosts", {4305, 4340}},  {"plain", {4306, 4350}}, {"root", {0, 0}},
  };
  for (const auto& [name, owner] : folders) {
    const fs::path own = dir / name, way = dir / (name + "-way"), in_way = way / "mine";
    fs::create_directories(own);
    fs::create_directories(in_way);
    fs::permissions(own, fs::perms(0775));
    fs::permissions(way, fs::perms(0775));
    ASSERT_EQ(::chown(own.c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(::chown(way.c_str(), 0, owner.gid), 0);
    ASSERT_EQ(::chown(in_way.c_str(), owner.uid, owner.uid == 0 ? 0 : owner.gid), 0);
  }
  // The accounts are not read yet: the group is not known to be the user's alone.
  EXPECT_EQ(folder_vars::foreign("XDG_CONFIG_HOME", (dir / "alone").string(), 4301),
            (dir / "alone").string() + " may be changed by users other than user 4301, whose files the program makes");
  folder_vars::read_accounts();
  struct Case {
    const char* what;
    fs::path value;
    uid_t uid;
    bool followed;
  } cases[] = {
      {"a group that is the user's alone", dir / "alone", 4301, true},
      {"on the way, a group that is the user's alone", dir / "alone-way/mine", 4301, true},
      {"a group that is another account's primary group too", dir / "mates", 4302, false},
      {"on the way, a group that is another account's primary group too", dir / "mates-way/mine", 4302, false},
      {"a group with another member", dir / "crew", 4304, false},
      {"on the way, a group with another member", dir / "crew-way/mine", 4304, false},
      {"a group whose member has no account", dir / "ghosts", 4305, false},
      {"a group of the user and root", dir / "plain", 4306, true},
      {"root's group with another member, for root", dir / "root", 0, false},
      {"on the way, root's group with another member, for root", dir / "root-way/mine", 0, false},
  };
  for (const auto& c : cases) {
    const auto why = folder_vars::foreign("XDG_CONFIG_HOME", c.value.string(), c.uid);
    EXPECT_EQ(!why, c.followed) << c.what << ": " << why.value_or("followed");
  }
  // The reason says who else may write there.
  EXPECT_EQ(folder_vars::foreign("SSLKEYLOGFILE", (dir / "mates/keys.log").string(), 4302),
            (dir / "mates").string() + " may be changed by users other than user 4302, whose files the program makes");
  for (const char* file : {"/etc/passwd", "/etc/group"}) EXPECT_EQ(::umount(file), 0) << file;
}

// A place whose access list lets another account write in it is open to others, as the mode
// bits would say of everyone: they could put their own name in the way. The lists are made
// with setfacl, for the test's own user and folders, whose group is the user's alone (as the
// accounts are read here: the test comes after the one that needs them unread), so that the
// mode bits alone would let the places pass.
TEST(FolderVars, AnAccessListThatLetsAnotherAccountWriteOpensThePlace) {
  if (std::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "needs setfacl (Debian package acl)";
  TempDir dir;
  const uid_t uid = ::geteuid();
  folder_vars::read_accounts();
  fs::create_directories(dir / "group-only");
  fs::permissions(dir / "group-only", fs::perms(0775));
  if (const auto why = folder_vars::foreign("XDG_CONFIG_HOME", (dir / "group-only").string(), uid)) {
    GTEST_SKIP() << "the user's group is not theirs alone here: " << *why;
  }
  const std::string other = std::to_string(uid == 4343 ? 4344 : 4343);
  const auto make = [&](const std::string& path, const std::string& list) {
    fs::create_directories(dir / path);
    fs::permissions(dir / path, fs::perms(0755));
    return list.empty() || std::system(("setfacl -m '" + list + "' '" + (dir / path).string() + "' 2>/dev/null").c_str()) == 0;
  };
  fs::permissions(dir.path(), fs::perms(0755));
  if (!make("probe", "u:" + other + ":rwx")) GTEST_SKIP() << "the file system of " << dir.path() << " has no access lists";
  ASSERT_TRUE(make("plain", ""));
  ASSERT_TRUE(make("another-writes", "u:" + other + ":rwx"));
  ASSERT_TRUE(make("another-reads", "u:" + other + ":rx"));
  ASSERT_TRUE(make("masked", "u:" + other + ":rwx,m::rx"));
  ASSERT_TRUE(make("group-writes", "g:" + other + ":rwx"));
  ASSERT_TRUE(make("way", "u:" + other + ":rwx"));
  ASSERT_TRUE(make("way/mine", ""));
  ASSERT_TRUE(make("gives-what-is-made", "d:u:" + other + ":rwx"));
  test::write_text(dir / "plain/keys.log", "");
  test::write_text(dir / "plain/shared.log", "");
  ASSERT_EQ(std::system(("setfacl -m 'u:" + other + ":rw' '" + (dir / "plain/shared.log").string() + "'").c_str()), 0);
  struct Case {
    const char* what;
    const char* name;
    fs::path value;
    bool followed;
  } cases[] = {
      {"a folder of the user's with a plain mode", "XDG_CONFIG_HOME", dir / "plain", true},
      {"a folder whose list lets another account write", "XDG_CONFIG_HOME", dir / "another-writes", false},
      {"a folder whose list lets another account read", "XDG_CONFIG_HOME", dir / "another-reads", true},
      {"a folder whose list's mask takes another account's write away", "XDG_CONFIG_HOME", dir / "masked", true},
      {"a folder whose list lets a group write", "XDG_CONFIG_HOME", dir / "group-writes", false},
      {"a folder under one whose list lets another account write", "XDG_CONFIG_HOME", dir / "way/mine", false},
      {"a folder whose default list lets another account write what is made in it", "XDG_CONFIG_HOME",
       dir / "gives-what-is-made", false},
      {"a missing folder in such a folder", "XDG_CONFIG_HOME", dir / "gives-what-is-made/new", false},
      {"a file of the user's with a plain mode", "SSLKEYLOGFILE", dir / "plain/keys.log", true},
      {"a file whose list lets another account write", "SSLKEYLOGFILE", dir / "plain/shared.log", false},
  };
  for (const auto& c : cases) {
    const auto why = folder_vars::foreign(c.name, c.value.string(), uid);
    EXPECT_EQ(!why, c.followed) << c.what << ": " << why.value_or("followed");
  }
  EXPECT_EQ(folder_vars::foreign("XDG_CONFIG_HOME", (dir / "another-writes").string(), uid),
            (dir / "another-writes").string() + " may be changed by users other than user " + std::to_string(uid) +
                ", whose files the program makes");
}
