#include "platform/crash_trace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

#ifdef TVA_DEV_OVERRIDES

namespace {

// A process that arms the handler with `folder` and then aborts: its status, and what the
// folder holds afterwards.
int abort_with_traces_in(const fs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TVA_CRASH_TRACES", folder.c_str(), 1);
    ::setenv("PATH", "/nonexistent", 1);  // no debugger: the trace has the thread's frames only
    tolvara::crash_trace::arm_from_setting();
    ::raise(SIGABRT);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

std::string trace_of(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".trace" || entry.is_symlink()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return {};
}

}  // namespace

// The trace goes only into a folder of the process's own that no other account may write in,
// known by what was opened when the handler was armed; the process ends by its signal either way.
TEST(CrashTrace, TheTraceGoesOnlyIntoAFolderOfTheProcessesOwn) {
  const fs::path root = fs::temp_directory_path() / ("crash-trace-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "elsewhere");
  struct Case {
    const char* what;
    fs::perms mode;
    bool link;  // the name given is a link to the folder
    bool written;
  };
  const Case cases[] = {
      {"its own folder", fs::perms::owner_all, false, true},
      {"a folder others may write in", fs::perms::all, false, false},
      {"a folder its group may write in", fs::perms::owner_all | fs::perms::group_all, false, false},
      {"a link to its own folder", fs::perms::owner_all, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = root / ("folder" + std::to_string(n++));
    fs::create_directory(folder);
    fs::permissions(folder, c.mode);
    fs::path named = folder;
    if (c.link) {
      named = root / "elsewhere" / folder.filename();
      fs::create_directory_symlink(folder, named);
    }
    const int status = abort_with_traces_in(named);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << c.what << ": status " << status;
    const std::string trace = trace_of(folder);
    if (c.written) {
      EXPECT_EQ(trace.rfind("signal 6 (ABRT", 0), 0u) << c.what << ": " << trace;
      EXPECT_NE(trace.find("sent by process"), std::string::npos) << c.what << ": " << trace;
    } else {
      EXPECT_EQ(trace, "") << c.what;
    }
  }
  fs::remove_all(root);
}

#endif
