#include "tools/install.hpp"

#include <fmt/format.h>

#include "tools/setup_runner.hpp"

namespace tolvara::tools {
namespace {

constexpr std::string_view kNodeDownload = "https://nodejs.org/en/download";

std::string node_message(std::string_view lang) {
  if (lang == "en") {
    return fmt::format("Node.js (npm) is needed first: install it from {}, then click Install again.", kNodeDownload);
  }
  return fmt::format("Cần cài Node.js (npm) trước: tải ở {} rồi bấm Cài lại.", kNodeDownload);
}

}  // namespace

std::string shell_quote(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string download_then_run(std::string_view scheme, std::string_view curl_options, std::string_view url,
                              std::string_view runs_with) {
  // The installer lands in the run's own folder (the script's folder, owner-only).
  return fmt::format(
      "curl --proto '={0}' --proto-redir '={0}' --tlsv1.2 {1} -o \"${{0%/*}}/installer.sh\" {2}\n"
      "{3} \"${{0%/*}}/installer.sh\"\n",
      scheme, curl_options, shell_quote(url), runs_with);
}

std::optional<std::string> install_script_for(const InstallerRow& row, std::string_view lang) {
  switch (row.method) {
    case InstallMethod::shell:
      return "set -e\n" + download_then_run("https", row.curl_options, row.installer_url, row.runs_with);
    case InstallMethod::npm:
      return fmt::format(
          "if ! command -v npm >/dev/null 2>&1; then\n"
          "  echo '::tva::fail::node::{}'\n"
          "  exit 1\n"
          "fi\n"
          "npm install -g {}\n",
          node_message(lang), row.text);
    case InstallMethod::none: break;
  }
  return std::nullopt;
}

Task<kernel::ApiResult<json::Json>> install_tool(const kernel::App& app, std::string tool_id, std::string lang) {
  const InstallerRow* row = find_installer(tool_id);
  std::optional<std::string> script = row ? install_script_for(*row, lang) : std::nullopt;
  if (!script) co_return std::unexpected(kernel::other_error("this tool has no installer for this system"));
  auto run = co_await start_setup(app, std::move(*script));
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return json::Json(*run);
}

}  // namespace tolvara::tools
