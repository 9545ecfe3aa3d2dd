// The executable's start modes, run as real processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

struct ProcessRun {
  int status = -1;
  std::string out, err;
};

// Runs the program with the arguments and HOME set to a fresh folder. With
// stop_when_stdout_has, the process gets SIGTERM once its output holds that text.
ProcessRun run(std::vector<std::string> args, const fs::path& home, const std::string& stop_when_stdout_has = "") {
  fs::path out = home / "stdout", err = home / "stderr";
  auto vars = tolvara::test::environment_with({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TOLVARA_API_KEY"},
                                              {"HOME=" + home.string()});
  args.insert(args.begin(), TVA_EXE);
  const auto argv = tolvara::test::null_terminated(args), envp = tolvara::test::null_terminated(vars);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), STDOUT_FILENO);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), STDERR_FILENO);
    execve(TVA_EXE, argv.data(), envp.data());
    _exit(127);
  }
  ProcessRun r;
  if (!stop_when_stdout_has.empty()) {
    for (int i = 0; i < 3000; ++i) {
      if (tolvara::test::read_text(out).find(stop_when_stdout_has) != std::string::npos) break;
      usleep(20000);
    }
    kill(pid, SIGTERM);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = tolvara::test::read_text(out);
  r.err = tolvara::test::read_text(err);
  return r;
}

}  // namespace

TEST(StartModes, ModesWithoutWhatTheyNeedExitTwo) {
  tolvara::test::TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    std::string err;
  } cases[] = {
      // The MCP bridge is built: without its key it says so and exits 2 as well.
      {{"--mcp"}, "--mcp", "TOLVARA Connect MCP: set TOLVARA_API_KEY to an TOLVARA API key.\n"},
      {{"--mcp", "--hidden", "extra"}, "--mcp", "TOLVARA Connect MCP: set TOLVARA_API_KEY to an TOLVARA API key.\n"},
      // The hosts writer with another count than two arguments, silently.
      {{"--antigravity-write-hosts", "a"}, "--antigravity-write-hosts", ""},
  };
  for (const auto& c : cases) {
    ProcessRun r = run(c.args, home.path());
    EXPECT_EQ(r.status, 2) << c.mode;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A headless mode writes no log file.
  EXPECT_FALSE(fs::exists(home / ".local/share/com.tolvara.connect/logs"));
}

TEST(StartModes, AnythingElseStartsTheDesktopProgram) {
  // The desktop program opens a window: it needs a display (the GUI tests give it one).
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  const std::string start_line = "][tolvara_connect_lib][INFO] TOLVARA Connect 1.3.9 (linux-x64) talking to ";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--MCP"}, {"--mcp=1"}, {"--mcp "}, {"--hidden", "--mcp"}, {"tolvara://auth/callback?code=x"}}) {
    tolvara::test::TempDir home;
    ProcessRun r = run(args, home.path(), start_line);
    EXPECT_EQ(r.status, 0) << (args.empty() ? "" : args[0]) << r.err;
    EXPECT_NE(r.out.find(start_line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("[", 0), 0u);
    auto log_file = home / ".local/share/com.tolvara.connect/logs/tolvara-connect.log";
    EXPECT_NE(tolvara::test::read_text(log_file).find(start_line), std::string::npos);
  }
}
