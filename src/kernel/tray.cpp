#include "kernel/tray.hpp"

#include "platform/text.hpp"

namespace tolvara::kernel {
namespace {

constexpr std::size_t kMaxLines = 4;
constexpr std::size_t kMaxLineChars = 80;

}  // namespace

std::vector<std::string> clean_tray_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (out.size() == kMaxLines) break;
    std::string cleaned(text::cut_chars(text::remove_controls(line), kMaxLineChars));
    if (text::trim_white_space(cleaned).empty()) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

void set_sell_line(const App& app, std::optional<std::string> line) {
  if (line) {
    auto cleaned = clean_tray_lines({*line});
    line = cleaned.empty() ? std::nullopt : std::optional(std::move(cleaned.front()));
  }
  {
    auto stored = app.state().tray.sell_line.lock();
    if (*stored == line) return;
    *stored = std::move(line);
  }
  app.shell().refresh_tray();
}

}  // namespace tolvara::kernel
