// The start of the test programs whose cases run the program as root for another user's
// home. The program's code is this test program's, and it looks at its own file with that
// user's rights (the path that starts it later, written into the user's entries): the test
// program must lie where the user can reach it, wherever the checkout lies (root's home is
// 0700 on many systems). So, run as root, the test program runs a copy of itself from a fresh
// folder that anybody may search (in the temporary folder when anybody may reach that, else in
// /tmp), and ends as the copy ends; the folder goes with it. A folder that a test program
// ended before it could remove (its name holds that program's process id) goes at the next
// start. The copy knows itself by TVA_REACHABLE_COPY (its folder); set by hand, the test
// program runs where it is.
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
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kCopyVariable = "TVA_REACHABLE_COPY";
constexpr std::string_view kFolderPrefix = "tva-reachable-";

// Whether anybody may search every folder from the root down to `folder`.
bool anybody_reaches(const fs::path& folder) {
  std::error_code ec;
  fs::path at = fs::canonical(folder, ec);
  if (ec) return false;
  for (;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
    if (at == at.parent_path()) return true;
  }
}

// The folder to hold the copies: the temporary folder where anybody reaches it, else /tmp.
fs::path copies_folder() {
  std::error_code ec;
  const fs::path temporary = fs::temp_directory_path(ec);
  return !ec && anybody_reaches(temporary) ? temporary : fs::path("/tmp");
}

// Removes the copies' folders in `folder` whose test program has ended: folders of this
// user's named "tva-reachable-<pid>-..." where no process <pid> is left.
void remove_left_copies(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + kFolderPrefix.size(), &end, 10);
    struct stat st {};
    if (pid <= 0 || *end != '-' || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// The copy's exit status (128 and the signal for one that a signal ended, as a shell gives
// it), or nothing when this process is the one to run the tests.
std::optional<int> run_reachable_copy(char** argv) {
  if (::geteuid() != 0 || std::getenv(kCopyVariable)) return std::nullopt;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path copies = copies_folder();
  remove_left_copies(copies);
  std::string folder = (copies / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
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
