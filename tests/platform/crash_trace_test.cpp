#include "platform/crash_trace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <thread>
#include <optional>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

#ifdef TVA_DEV_OVERRIDES

namespace {

// A process that arms the handler with `folder` after `before`, then does `crash`: its
// status once it has ended.
int crash_with_traces_in(const fs::path& folder, const std::function<void()>& before,
                         const std::function<void()>& crash) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TVA_CRASH_TRACES", folder.c_str(), 1);
    before();
    tolvara::crash_trace::arm_from_setting();
    crash();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int abort_with_traces_in(const fs::path& folder) {
  return crash_with_traces_in(folder, [] {}, [] { ::raise(SIGABRT); });
}

std::optional<fs::path> trace_file(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".trace" && !entry.is_symlink()) return entry.path();
  }
  return std::nullopt;
}

std::string trace_of(const fs::path& folder) {
  const auto file = trace_file(folder);
  if (!file) return {};
  std::ifstream in(*file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of the test's own, made afresh.
fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  return folder;
}

// Recursion that no compiler turns into a loop.
int deeper(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return frame[0];
  return deeper(depth + 1) + frame[0];
}

std::string status_text(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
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

// A process whose handler was armed, in the ways a caller or a fault meets it: the trace
// and the end are the process's own whatever the caller set, and the process ends as the
// kernel ends it.
TEST(CrashTrace, TheTraceAndTheEndAreThoseOfTheProcessWhateverTheCallerSet) {
  const fs::path folder = fresh_folder("crash-trace-rows");
  // Programs named like the debugger and its time limit in a folder of another user's, first
  // on the PATH: each notes that it ran.
  const fs::path planted = fresh_folder("crash-trace-planted");
  const fs::path ran = planted / "ran";
  for (const char* name : {"gdb", "timeout"}) {
    std::ofstream(planted / name) << "#!/bin/sh\necho " << name << " >>" << ran << "\n";
    fs::permissions(planted / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec |
                                        fs::perms::others_read | fs::perms::group_exec);
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 12345, 12345), 0);
    for (const char* name : {"gdb", "timeout"}) ASSERT_EQ(::chown((planted / name).c_str(), 12345, 12345), 0);
    fs::permissions(planted, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  }
  const std::string path = planted.string() + ":/usr/bin:/bin";

  struct Row {
    const char* what;
    std::function<void()> before;
    std::function<void()> crash;
    int signal;           // the signal that ends the process
    const char* first;    // how the trace begins ("" for none)
    bool sanitizer_may_end = false;  // a sanitizer's report may end it instead, with status 1
  };
  const Row rows[] = {
      {"an abort, with another user's folder first on the PATH", [&] { ::setenv("PATH", path.c_str(), 1); },
       [] { ::raise(SIGABRT); }, SIGABRT, "signal 6 (ABRT"},
      {"a trap of its own while the parent ignored the signal", [] { ::signal(SIGTRAP, SIG_IGN); },
       [] { __asm__ volatile("int3"); }, SIGTRAP, "signal 5 (TRAP, code 128)"},
      {"a stack that ran out", [] {}, [] { (void)deeper(0); }, SIGSEGV, "signal 11 (SEGV", true},
      {"a second fault in another thread while the first is traced", [] {},
       [&] {
         std::thread([&] {
           // Faults once the first one's trace has begun.
           while (!trace_file(folder)) {
           }
           ::raise(SIGSEGV);
         }).detach();
         ::raise(SIGABRT);
       },
       SIGABRT, "signal 6 (ABRT"},
      {"a child forked before its exec", [] {},
       [] {
         const pid_t child = ::fork();
         if (child == 0) ::raise(SIGABRT);
         int status = 0;
         ::waitpid(child, &status, 0);
         // Ends as the child did.
         ::signal(SIGABRT, SIG_DFL);
         ::raise(WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL);
       },
       SIGABRT, ""},
  };
  for (const auto& row : rows) {
    fs::remove(ran);
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    const int status = crash_with_traces_in(folder, row.before, row.crash);
    const bool by_signal = WIFSIGNALED(status) && WTERMSIG(status) == row.signal;
    const bool by_report = row.sanitizer_may_end && WIFEXITED(status) && WEXITSTATUS(status) == 1;
    EXPECT_TRUE(by_signal || by_report) << row.what << ": " << status_text(status);
    EXPECT_FALSE(fs::exists(ran)) << row.what << ": a program of the PATH ran";
    const auto file = trace_file(folder);
    if (!*row.first) {
      EXPECT_FALSE(file) << row.what << ": " << trace_of(folder);
      continue;
    }
    ASSERT_TRUE(file) << row.what << ": no trace";
    EXPECT_EQ(fs::status(*file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << row.what;
    const std::string trace = trace_of(folder);
    EXPECT_EQ(trace.rfind(row.first, 0), 0u) << row.what << ": " << trace;
    EXPECT_NE(trace.find("the thread's frames:"), std::string::npos) << row.what;
    EXPECT_NE(trace.find("the debugger was started"), std::string::npos) << row.what << ": " << trace;
    EXPECT_EQ(trace.find("No such process"), std::string::npos) << row.what << ": " << trace;
  }
  fs::remove_all(folder);
  fs::remove_all(planted);
}

#endif
