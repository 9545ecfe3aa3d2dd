// What the program reaches outside itself, and the steps one subsystem lends another, as
// one value: the start-up builds it for the program (see core/startup.cpp) and the
// application state keeps it. Tests build their own, so nothing one test puts in reaches
// another.
#pragma once

#include <functional>
#include <memory>

#include "kernel/session.hpp"
#include "platform/keyring.hpp"
#include "platform/runtime.hpp"
#include "platform/shell_env.hpp"

namespace tolvara::kernel {

struct AppState;

// The first steps of sign-out, which the setup runner and the supplier tunnel own. A hook
// that is not set is a step with nothing to do.
struct SignOutHooks {
  // Takes the running setup's cancel signal out of the setup runner (under its lock) and
  // fires it. Does not wait for the setup to end.
  std::function<Task<void>(AppState&)> cancel_setup;
  // Sends a running tunnel its stop message. Returns at once.
  std::function<void(AppState&)> stop_selling;
  // Deletes the tunnel's stored secrets and saves the seller settings with selling off and
  // no source. Blocks; run on the blocking pool.
  std::function<void()> forget_sell_secrets;
};

struct Services {
  // The desktop keyring of the session; nullptr: no keyring can be used, and a session
  // lasts until the program quits.
  std::shared_ptr<keyring::Keyring> keyring;
  // The monotonic clock of token expiry and of the sign-in time limits; unset: the
  // system's.
  std::function<MonotonicTime()> monotonic_clock;
  SignOutHooks sign_out;
  // Called after the session began or ended (not after a token refresh), from whichever
  // thread changed it; unset: nothing to do. The program rebuilds its tray menu.
  std::function<void()> signed_in_changed;
  // Called with true when a call begins to wait for another process of the program that
  // holds the stored session (it refreshes, or does not go on), and with false when that
  // wait ends; unset: nothing to do. The program tells its page.
  std::function<void(bool)> stored_session_wait;
  // The user's environment as the coding tools see it (the program: the login shell's).
  shell_env::Environment tool_environment;

  MonotonicTime monotonic_now() const { return monotonic_clock ? monotonic_clock() : std::chrono::steady_clock::now(); }
};

}  // namespace tolvara::kernel
