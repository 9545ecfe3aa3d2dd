// Installing a coding tool that is not on the machine: the tool's installer row becomes a
// short script that runs through the setup runner, so the page follows it like a setup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/api_error.hpp"
#include "kernel/app.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "tools/installers.hpp"

namespace tolvara::tools {

// One value quoted for a POSIX shell: in single quotes, each "'" written as '\''.
std::string shell_quote(std::string_view value);

// Two script lines: curl fetches the installer at the address into the run's private
// folder, over `scheme` only ("https"; "http" for a service on this computer), and
// `runs_with` runs it from there. Never piped, so under "set -e" a failed or cut-off
// download ends the run before anything of it runs.
std::string download_then_run(std::string_view scheme, std::string_view curl_options, std::string_view url,
                              std::string_view runs_with);

// The script that installs the row's tool, nothing for a row without an installer. A
// vendor's installer is fetched over https into the run's private folder and runs only
// when the whole download succeeded; an npm row first checks that npm is there and
// otherwise ends with a "node" fail marker in the UI language ("en" or any other: "vi").
std::optional<std::string> install_script_for(const InstallerRow& row, std::string_view lang);

// The command: starts the tool's installation and answers its run number.
Task<kernel::ApiResult<json::Json>> install_tool(const kernel::App& app, std::string tool_id, std::string lang);

}  // namespace tolvara::tools
