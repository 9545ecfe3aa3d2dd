#include "core/site_links.hpp"

#include "account/origins.hpp"
#include "kernel/open.hpp"
#include "tools/installers.hpp"

namespace tolvara::core {

namespace {
// A maker's guide to pointing its desktop application at another model provider.
constexpr std::string_view kDesktopGatewayGuide =
    "https://claude.com/docs/third-party/claude-desktop/in-app-configuration";
}  // namespace

kernel::ApiResult<void> open_site_path(const kernel::App& app, std::string_view path) {
  if (path.empty() || !path.starts_with('/') || path.starts_with("//") || path.find('\\') != std::string_view::npos) {
    return std::unexpected(kernel::other_error("not a site path"));
  }
  return kernel::open_address(app, account::site_base_url() + std::string(path));
}

bool is_linked_doc(std::string_view url) {
  if (url == kDesktopGatewayGuide) return true;
  for (const auto& row : tools::tool_installers()) {
    if (url == row.docs) return true;
  }
  return false;
}

}  // namespace tolvara::core
