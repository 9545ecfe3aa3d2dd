#include "tools/installers.hpp"

#include <array>
#include <string>

namespace tolvara::tools {
namespace {

constexpr std::array<InstallerRow, 10> kRows{{
    {InstallMethod::shell, "curl -fsSL https://claude.ai/install.sh | bash", "claude-code",
     "https://docs.anthropic.com/en/docs/claude-code/setup"},
    {InstallMethod::npm, "@openai/codex", "codex", "https://github.com/openai/codex"},
    {InstallMethod::shell, "curl -fsSL https://opencode.ai/install | bash", "opencode", "https://opencode.ai/docs/"},
    {InstallMethod::shell, "curl -fsSL https://app.factory.ai/cli | sh", "droid",
     "https://docs.factory.ai/cli/getting-started/quickstart"},
    {InstallMethod::npm, "@charmland/crush", "crush", "https://github.com/charmbracelet/crush"},
    {InstallMethod::npm, "@google/gemini-cli", "gemini-cli", "https://github.com/google-gemini/gemini-cli"},
    {InstallMethod::npm, "@qwen-code/qwen-code", "qwen-code", "https://github.com/QwenLM/qwen-code"},
    {InstallMethod::npm, "@continuedev/cli", "continue", "https://docs.continue.dev/guides/cli"},
    {InstallMethod::shell, "curl -LsSf https://aider.chat/install.sh | sh", "aider",
     "https://aider.chat/docs/install.html"},
    {InstallMethod::shell,
     "curl -fsSL https://github.com/block/goose/releases/download/stable/download_cli.sh | CONFIGURE=false bash",
     "goose", "https://block.github.io/goose/docs/getting-started/installation"},
}};

}  // namespace

std::span<const InstallerRow> tool_installers() { return kRows; }

const InstallerRow* find_installer(std::string_view tool_id) {
  for (const auto& row : kRows) {
    if (row.tool_id == tool_id) return &row;
  }
  return nullptr;
}

kernel::Answer install_info(std::string_view tool_id) {
  const InstallerRow* row = find_installer(tool_id);
  if (!row || row->method == InstallMethod::none) return json::Json(nullptr);
  bool npm = row->method == InstallMethod::npm;
  json::Json out = json::Json::object();
  out["command"] = npm ? "npm install -g " + std::string(row->text) : std::string(row->text);
  out["needs_node"] = npm;
  out["docs"] = std::string(row->docs);
  return out;
}

}  // namespace tolvara::tools
