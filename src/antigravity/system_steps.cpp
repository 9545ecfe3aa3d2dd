#include "antigravity/system_steps.hpp"

#include "antigravity/ca.hpp"
#include "platform/start_path.hpp"

namespace tolvara::antigravity {

namespace {

std::unexpected<StepError> unsupported() { return std::unexpected(StepError::unsupported()); }

// The steps that would start this program need the path that starts it first.
StepDone unsupported_once_executable_found() {
  if (auto executable = start_path::path_now(); !executable) {
    return std::unexpected(StepError::failed(executable.error()));
  }
  return unsupported();
}

}  // namespace

StepDone trust_ca_step(const fs::path& folder) {
  if (!load_ca_info(folder)) return std::unexpected(StepError::failed("no CA yet"));
  return unsupported();
}

StepDone ca_variable_step(const fs::path& folder) { return set_ca_variable(folder); }

StepDone set_ca_variable(const fs::path&) { return unsupported(); }

StepDone login_item_step(const fs::path&) { return unsupported_once_executable_found(); }

StepDone start_relay_step(const fs::path&) { return unsupported_once_executable_found(); }

// Nothing of these was set up on this system, so there is nothing to undo.
StepDone untrust_ca_step(const fs::path&) { return {}; }
StepDone remove_ca_variable_step(const fs::path&) { return {}; }
StepDone remove_login_item_step() { return {}; }

}  // namespace tolvara::antigravity
