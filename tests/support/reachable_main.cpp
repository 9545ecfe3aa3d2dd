// The start of the test programs whose cases run the program as root for another user's
// home. The program's code is this test program's, and it looks at its own file with that
// user's rights (the path that starts it later, written into the user's entries): the test
// program must lie where the user can reach it, wherever the checkout lies (root's home is
// 0700 on many systems). So, run as root, the test program runs a copy of itself from a fresh
// folder that anybody may search, and ends as the copy ends; the folder goes with it. The
// copy knows itself by TVA_REACHABLE_COPY (its folder); set by hand, the test program runs
// where it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kCopyVariable = "TVA_REACHABLE_COPY";

// The copy's exit status (128 and the signal for one that a signal ended, as a shell gives
// it), or nothing when this process is the one to run the tests.
std::optional<int> run_reachable_copy(char** argv) {
  if (::geteuid() != 0 || std::getenv(kCopyVariable)) return std::nullopt;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::string folder = (fs::temp_directory_path(ec) / "tva-reachable-XXXXXX").string();
  if (self.empty() || !::mkdtemp(folder.data()) || ::chmod(folder.c_str(), 0755) != 0) {
    std::fprintf(stderr, "no folder for a copy of the test program that another user can reach: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const fs::path copy = fs::path(folder) / self.filename();
  // A second name of the file where the file system allows one: no copy of a large file.
  fs::create_hard_link(self, copy, ec);
  if (ec) fs::copy_file(self, copy, ec);
  int status = 1;
  if (ec) {
    std::fprintf(stderr, "could not copy the test program to %s: %s\n", copy.c_str(), ec.message().c_str());
  } else if (::setenv(kCopyVariable, folder.c_str(), 1) == 0) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      // Ended with this process: a test ended at its time limit leaves no copy running.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == parent) ::execv(copy.c_str(), argv);
      ::_exit(127);
    }
    int wstatus = 0;
    pid_t waited = -1;
    do {
      waited = child > 0 ? ::waitpid(child, &wstatus, 0) : -1;
    } while (waited < 0 && errno == EINTR);
    if (waited == child) status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  fs::remove_all(folder, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = run_reachable_copy(argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
