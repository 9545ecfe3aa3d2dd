#include "antigravity/log_folder.hpp"

#include "antigravity/relay_files.hpp"
#include "kernel/open.hpp"

namespace tolvara::antigravity {

kernel::Answer antigravity_open_log(const kernel::App& app) {
  // The relay folder holds its key files: made owner-only and checked to be ours.
  std::filesystem::path folder = relay_dir();
  if (auto made = create_relay_dir(folder); !made) {
    return std::unexpected(kernel::other_error(made.error().message));
  }
  return kernel::null_on_success(kernel::open_folder(app, folder));
}

}  // namespace tolvara::antigravity
