#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/log.hpp"
#include "platform/process_end.hpp"
#include "platform/runtime.hpp"

using namespace tolvara;
using namespace std::chrono_literals;

// While the end waits for its work to keep, an interrupt, a termination or a hang-up ends
// the process at once, by that signal, and the log names what was not kept. A signal that
// came between the end's start and its wait counts the same.
TEST(ProcessEnd, ASignalDuringTheWaitEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int sig;
    const char* name;
    bool before_the_wait;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM", false}, Case{SIGINT, "SIGINT", false}, Case{SIGHUP, "SIGHUP", true}}) {
    EXPECT_EXIT(
        {
          log::init(log::Console::stderr_lines, std::nullopt);
          runtime::WorkToKeep refresh(10min, "a token refresh");
          runtime::WorkToKeep first(10min, "a keyring write");
          runtime::WorkToKeep second(10min, "a keyring write");
          process_end::begin();
          if (c.before_the_wait) {
            ::kill(::getpid(), c.sig);
          } else {
            // Most likely once the wait has begun; before it ends the same way.
            std::thread([sig = c.sig] {
              std::this_thread::sleep_for(100ms);
              ::kill(::getpid(), sig);
            }).detach();
          }
          process_end::wait_for_kept_work();
          std::_Exit(0);
        },
        testing::KilledBySignal(c.sig),
        std::string(c.name) +
            " while waiting for the work to keep: ending now; not kept: a token refresh, a keyring write \\(2\\)")
        << c.name;
  }
}

// Without a signal the wait ends once the work is done, and the end goes on.
TEST(ProcessEnd, TheWaitEndsWhenTheWorkIsDone) {
  auto held = std::make_unique<runtime::WorkToKeep>(10min, "a file write");
  std::thread releaser([&held] { held.reset(); });
  EXPECT_TRUE(process_end::wait_for_kept_work());
  releaser.join();
  EXPECT_TRUE(runtime::end_begun());
}
