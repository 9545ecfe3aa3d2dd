// Start modes whose subsystems this build does not carry yet.
#include <cstdio>

#include "core/modes.hpp"

namespace tolvara::core {

int mode_not_available(std::string_view mode) {
  std::fprintf(stderr, "%.*s: not available in this build\n", static_cast<int>(mode.size()), mode.data());
  return 2;
}

int write_hosts_mode(const std::vector<std::string>&) { return mode_not_available("--antigravity-write-hosts"); }

}  // namespace tolvara::core
