#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/shell_env.hpp"
#include "support/eventually.hpp"
#include "support/other_users_home.hpp"
#include "support/temp_home.hpp"

using namespace tolvara;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A fake login shell: a script that ignores the real script and prints what the test says.
std::string fake_shell(const test::TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  test::write_text(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms(0755));
  return p.string();
}

shell_env::EnvMap run(const std::string& shell, std::chrono::milliseconds deadline = 5s) {
  return shell_env::load_login_shell_env({.shell = shell, .deadline = deadline});
}

}  // namespace

TEST(ShellEnv, ParsesTheListingBetweenTheMarkers) {
  struct Case {
    const char* name;
    std::string output;
    shell_env::EnvMap want;
  } cases[] = {
      {"preamble",
       "Welcome!\nA=ignored\n\n__TVA_ENV_START__\nA=1\nB=x=y\n\n__TVA_ENV_END__\n",
       {{"A", "1"}, {"B", "x=y"}}},
      {"multi-line",
       "\n__TVA_ENV_START__\nA=one\ntwo\n%not-a-name=3\n=4\nB=\n\n__TVA_ENV_END__\n",
       {{"A", "one\ntwo\n%not-a-name=3\n=4"}, {"B", ""}}},
      {"crlf", "\r\n__TVA_ENV_START__\r\nA=1\r\nB=2\r\n\r\n__TVA_ENV_END__\r\n", {{"A", "1"}, {"B", "2"}}},
      {"no end marker", "\n__TVA_ENV_START__\nA=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"later wins", "\n__TVA_ENV_START__\nA=1\nA=2\n\n__TVA_ENV_END__\n", {{"A", "2"}}},
      {"no start marker", "A=1\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_env::parse_env_listing(c.output), c.want) << c.name;
}

TEST(ShellEnv, RunsTheShellWithTheScript) {
  test::TempDir dir;
  // A shell that passes the real script on to /bin/sh: the program's own environment comes back.
  auto shell = fake_shell(dir, "sh-proxy", "echo 'profile noise'\nexec /bin/sh -c \"$4\"");
  test::ScopedEnv var("TVA_TEST_MARK", "a b=c");
  auto map = run(shell);
  EXPECT_EQ(map["TVA_TEST_MARK"], "a b=c");
  EXPECT_TRUE(map.contains("PATH"));
}

TEST(ShellEnv, UnsetEmptyOrRelativeShellFallsBackToBinSh) {
  // Shells of these names earlier on PATH print another value: only /bin/sh gives the
  // program's own environment back.
  test::TempDir dir;
  for (const char* name : {"bash", "sh"}) {
    fake_shell(dir, name, "printf '\\n__TVA_ENV_START__\\nTVA_TEST_MARK=from-path\\n\\n__TVA_ENV_END__\\n'");
  }
  test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  test::ScopedEnv var("TVA_TEST_MARK", "from-bin-sh");
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("bash"), std::optional<std::string>("sh")}) {
    test::ScopedEnv shell("SHELL", value);
    auto map = shell_env::load_login_shell_env({.deadline = 5s});
    EXPECT_EQ(map["TVA_TEST_MARK"], "from-bin-sh") << value.value_or("(unset)");
  }
}

TEST(ShellEnv, FailuresGiveAnEmptyMap) {
  test::TempDir dir;
  EXPECT_TRUE(run((dir / "missing-shell").string()).empty());
  EXPECT_TRUE(
      run(fake_shell(dir, "latin1", "printf '\\n__TVA_ENV_START__\\nA=\\377\\n\\n__TVA_ENV_END__\\n'")).empty());
}

TEST(ShellEnv, AShellPastTheDeadlineIsKilledWithItsGroup) {
  test::TempDir dir;
  auto pidfile = dir / "child.pid";
  auto shell = fake_shell(dir, "slow", "sleep 30 & echo $! > " + pidfile.string() + "\nsleep 30");
  // Long enough for a loaded machine to start the shell and its child before the deadline.
  EXPECT_TRUE(run(shell, 3s).empty());
  const std::string written = test::read_text(pidfile);
  ASSERT_FALSE(written.empty()) << "the shell did not start its child before the deadline";
  pid_t child = std::stoi(written);
  // The background child went with the group (give the kernel a moment to reap it).
  EXPECT_TRUE(test::eventually([&] {
    return ::kill(child, 0) != 0 ||
           test::read_text("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos;
  }));
}

TEST(ShellEnv, LargeListingAndABackgroundChildHoldingTheOutput) {
  test::TempDir dir;
  std::string big(100 * 1024, 'x');
  test::write_text(dir / "listing", "\n__TVA_ENV_START__\nBIG=" + big + "\nA=1\n\n__TVA_ENV_END__\n");
  // The child keeps standard output open long after the shell has ended.
  auto pidfile = dir / "child.pid";
  auto shell = fake_shell(
      dir, "big", "cat " + (dir / "listing").string() + "\nsleep 60 &\necho $! > " + pidfile.string() + "\nexit 0");
  auto map = run(shell, 20s);
  ::kill(std::stoi(test::read_text(pidfile)), SIGKILL);  // nothing of the test outlives it
  EXPECT_EQ(map["BIG"], big);
  EXPECT_EQ(map["A"], "1");
}

TEST(ShellEnv, AShellThatPrintsWithoutEndIsCutOff) {
  // Cut off for what it printed, long before the deadline would end it.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"without end", "printf '\\n__TVA_ENV_START__\\nA=1\\n'\nexec yes"},
      {"too much, then the end marker",
       "printf '\\n__TVA_ENV_START__\\nA=1\\n'\nhead -c 6000000 /dev/zero | tr '\\0' x\n"
       "printf '\\n__TVA_ENV_END__\\n'"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    log::init(log::Console::none, log::FileOptions{.folder = dir / "logs", .base_name = "app"});
    EXPECT_TRUE(run(fake_shell(dir, "chatty", c.body), 5s).empty()) << c.name;
    log::init(log::Console::none, std::nullopt);
    EXPECT_NE(test::read_text(dir / "logs/app.log").find("the login shell printed too much"), std::string::npos)
        << c.name;
  }
}

TEST(ShellEnv, AShellThatClosesItsOutputButRunsOnIsWaitedForWithoutSpinning) {
  // Waiting makes no further reads once the output has ended (a spinning wait makes one
  // each time round).
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds deadline;
    std::optional<std::string> a;
  } cases[] = {
      {"ends later", "printf '\\n__TVA_ENV_START__\\nA=1\\n\\n__TVA_ENV_END__\\n'\nexec >&-\nsleep 0.5", 20s, "1"},
      {"never ends", "exec >&-\nsleep 30", 500ms, std::nullopt},
  };
  auto reads = [] {
    std::string io = test::read_text("/proc/thread-self/io");
    auto at = io.find("syscr: ");
    return at == std::string::npos ? -1L : std::stol(io.substr(at + 7));
  };
  if (reads() < 0) GTEST_SKIP() << "no read counts for this system";
  test::TempDir dir;
  for (const auto& c : cases) {
    long before = reads();
    auto map = run(fake_shell(dir, "quiet", c.body), c.deadline);
    long made = reads() - before;
    EXPECT_EQ(map.contains("A") ? std::optional(map["A"]) : std::nullopt, c.a) << c.name;
    EXPECT_LT(made, 50) << c.name;
  }
}

TEST(ShellEnv, LookupsPreferTheCapturedMap) {
  test::ScopedEnv own("TVA_TEST_OWN", "own");
  test::ScopedEnv blank("TVA_TEST_BLANK", "own");
  shell_env::EnvMap map{{"TVA_TEST_BLANK", ""}, {"TVA_TEST_MAP", "map"}};
  EXPECT_EQ(shell_env::env_var_in(map, "TVA_TEST_MAP"), "map");
  EXPECT_EQ(shell_env::env_var_in(map, "TVA_TEST_OWN"), "own");
  EXPECT_EQ(shell_env::env_var_in(map, "TVA_TEST_BLANK"), std::nullopt);  // empty in the map: not looked up further
  EXPECT_EQ(shell_env::env_var_in(map, "TVA_TEST_NOWHERE"), std::nullopt);
}

TEST(ShellEnv, ToolSearchPathsAndFindTool) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".cargo/bin");
  fs::create_directories(home / "bin/tool");  // a folder named like the tool
  const std::string local = (home / ".local/bin").string();
  shell_env::EnvMap map{{"PATH", "::" + (home / "bin").string() + ":/nonexistent:" + local + ":/nonexistent:"}};
  std::string paths = shell_env::tool_search_paths_in(map);
  EXPECT_EQ(
      paths.rfind(
          (home / "bin").string() + ":/nonexistent:" + local + ":/nonexistent:" + (home / ".cargo/bin").string(), 0),
      0u)
      << paths;
  EXPECT_EQ(paths.find("::"), std::string::npos);

  test::write_text(home / ".cargo/bin/plain", "x");  // no execute bits
  test::write_text(home / ".cargo/real-tool", "#!/bin/sh\n");
  fs::permissions(home / ".cargo/real-tool", fs::perms(0755));
  fs::create_symlink(home / ".cargo/real-tool", home / ".cargo/bin/tool");
  EXPECT_EQ(shell_env::find_tool_in(map, "tool"), (home / ".cargo/bin/tool").string());
  EXPECT_EQ(shell_env::find_tool_in(map, "plain"), std::nullopt);
  EXPECT_FALSE(shell_env::is_executable_file(home / "bin/tool"));
}

// Run as root for another user's home, the login shell is that user's: their profile runs
// with their uid, group and groups, gets only its standard streams (not a file this process
// holds open without close-on-exec, as a library may), and what it makes is theirs.
TEST(ShellEnv, AsRootForAnotherUsersHomeTheLoginShellIsThatUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it runs the program as root in another user's home";
  test::OtherUsersHome home;
  // The listing is made by a child of the shell while the shell waits for it, with no
  // redirection of the shell's own: the shell's descriptors as they are then.
  home.user_file(".profile",
                 "/bin/sh -c 'ls -l /proc/$PPID/fd >\"$HOME/profile-fds\"'\n"
                 "echo $(id -u) $(id -g) $(id -G) >\"$HOME/profile-ran\"\n");
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inherited, 3);
  shell_env::EnvMap map;
  {
    auto acting = files::ActingAsOwner::start();
    ASSERT_TRUE(acting && acting->acting()) << (acting ? "no identity taken" : acting.error());
    map = run("/bin/sh");
  }
  ::close(inherited);
  EXPECT_EQ(map["HOME"], home.path().string());
  EXPECT_EQ(test::read_text(home / "profile-ran"), "4242 4242 4242\n");
  // Descriptors 0-2, and the one the shell reads its profile through.
  const auto fds = test::read_text(home / "profile-fds");
  std::istringstream lines(fds);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto number = line.rfind(' ', arrow - 1) + 1;
    if (std::stoi(line.substr(number, arrow - number)) > 2) {
      EXPECT_EQ(line.substr(arrow + 4), (home / ".profile").string()) << fds;
    }
  }
  EXPECT_EQ(test::owners_and_modes(home.path())["profile-ran"], test::others(0644));
}
