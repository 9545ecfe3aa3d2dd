// How each coding tool is installed on this system, and where its documentation lives.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "kernel/command.hpp"

namespace tolvara::tools {

enum class InstallMethod { shell, npm, none };

struct InstallerRow {
  InstallMethod method;
  std::string_view text;  // the command line (shell) or the package name (npm)
  std::string_view tool_id;
  std::string_view docs;
};

std::span<const InstallerRow> tool_installers();
const InstallerRow* find_installer(std::string_view tool_id);

// The page's "install_info": how the tool is installed here, {command, needs_node, docs},
// or null.
kernel::Answer install_info(std::string_view tool_id);

}  // namespace tolvara::tools
