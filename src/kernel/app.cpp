#include "kernel/app.hpp"

namespace tolvara::kernel {

AppState& App::state() const {
  if (!state_) panic("state not managed for the type tolvara::kernel::AppState");
  return *state_;
}

}  // namespace tolvara::kernel
