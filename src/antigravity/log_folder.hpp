// The page's command that shows the relay's folder, with its log, in the file manager.
#pragma once

#include "kernel/app.hpp"
#include "kernel/command.hpp"

namespace tolvara::antigravity {

// Creates the relay folder when missing (owner-only, checked to be ours) and opens it.
kernel::Answer antigravity_open_log(const kernel::App& app);

}  // namespace tolvara::antigravity
