#include "kernel/open.hpp"

#include <system_error>

#include "platform/desktop_entry.hpp"
#include "platform/owner.hpp"

namespace tolvara::kernel {

ApiResult<void> open_address(const App& app, const std::string& address) {
  auto opened = app.shell().open_url(address);
  if (!opened) return std::unexpected(other_error(opened.error()));
  return {};
}

ApiResult<void> open_folder(const App& app, const std::filesystem::path& folder) {
  if (auto ec = files::make_folders(folder)) return std::unexpected(other_error(ec.message()));
  auto uri = desktop::file_uri(folder);
  if (!uri) return std::unexpected(other_error(uri.error()));
  return open_address(app, *uri);
}

}  // namespace tolvara::kernel
