#include "core/app.hpp"

namespace tolvara::core {

AppState& App::state() const {
  if (!state_) panic("state not managed for the type tolvara::core::AppState");
  return *state_;
}

}  // namespace tolvara::core
