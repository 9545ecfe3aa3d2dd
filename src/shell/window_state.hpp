// The main window's size and place, kept in ".window-state.json" in the configuration
// folder across starts. Whether the window is shown is not kept: the start-up decides.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara::shell {

struct WindowGeometry {
  int width = 440;
  int height = 760;
  std::optional<int> x;  // absent: centred
  std::optional<int> y;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
};

inline constexpr int kMinWidth = 360;
inline constexpr int kMinHeight = 560;
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct Rect {
  int x, y, width, height;
};

// The window "main"'s entry of the file's text; nothing when the text is not a state file.
std::optional<WindowGeometry> parse_window_state(std::string_view text, std::string_view label = "main");
std::string window_state_text(const WindowGeometry& geometry, std::string_view label = "main");

// The geometry to open with: sizes no smaller than the minimum, and a saved position kept
// only when the window's top-left corner lies on one of the monitors.
WindowGeometry restore_geometry(WindowGeometry saved, const std::vector<Rect>& monitors);

// Reads the file at start; a damaged file is remembered so the first save sets it aside.
class WindowStateFile {
 public:
  explicit WindowStateFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  std::optional<WindowGeometry> load();
  void save(const WindowGeometry& geometry);

 private:
  std::optional<std::filesystem::path> path_;
  bool damaged_ = false;
};

}  // namespace tolvara::shell
