#include "platform/process_end.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tolvara::process_end {
namespace {

constexpr std::string_view kTarget = "tolvara_connect_lib";

// The signals that end the program. A byte of the signal's number goes into the pipe; the
// waiter's own answer is one of the two bytes below, which no such signal has.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr unsigned char kAllKept = 200;
constexpr unsigned char kLimitPassed = 201;

// Made once by begin(); never closed, as the process ends with it open.
int wake[2] = {-1, -1};

extern "C" void on_end_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

}  // namespace

void end_by_signal(int sig) {
  log::flush();
  std::fflush(nullptr);
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

std::string describe(const std::vector<std::string>& left) {
  // Repeated pieces once each, with their count: "a keyring write (2)".
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  for (const auto& what : left) {
    if (counts[what]++ == 0) order.push_back(what);
  }
  std::string out;
  for (const auto& what : order) {
    if (!out.empty()) out += ", ";
    out += what;
    if (counts[what] > 1) out += " (" + std::to_string(counts[what]) + ")";
  }
  return out.empty() ? "nothing" : out;
}

void begin() {
  runtime::begin_end();
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::warn(kTarget, "no quick end on a second signal: {}", std::strerror(errno));
      return;
    }
    // The reading end blocks: the wait sleeps on it.
    ::fcntl(wake[0], F_SETFL, ::fcntl(wake[0], F_GETFL) & ~O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kEndSignals) ::sigaction(sig, &action, nullptr);
  });
}

bool wait_for_kept_work() {
  begin();
  const std::size_t held = runtime::work_to_keep_held();
  if (held == 0) return true;
  log::info(kTarget, "ending once the work to keep is done ({} left: {})", held,
            describe(runtime::work_to_keep_left()));
  if (wake[0] < 0) {
    const bool kept = runtime::wait_for_work_to_keep();
    if (!kept)
      log::warn(kTarget, "ending before the work to keep was done: {}", describe(runtime::work_to_keep_left()));
    return kept;
  }
  // The wait runs beside; this thread sleeps until it is over or a signal comes.
  std::thread([] {
    const unsigned char byte = runtime::wait_for_work_to_keep() ? kAllKept : kLimitPassed;
    [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
  }).detach();
  for (;;) {
    unsigned char byte = 0;
    const auto n = ::read(wake[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) {
      // The pipe failed: the wait goes on here instead.
      return runtime::wait_for_work_to_keep();
    }
    if (byte == kAllKept) return true;
    if (byte == kLimitPassed) {
      log::warn(kTarget, "ending before the work to keep was done: {}", describe(runtime::work_to_keep_left()));
      return false;
    }
    log::warn(kTarget, "{} while waiting for the work to keep: ending now; not kept: {}", signal_name(byte),
              describe(runtime::work_to_keep_left()));
    end_by_signal(byte);
  }
}

void exit_now(int code) {
  log::flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tolvara::process_end
