// libFuzzer target: the files of the configuration folder that the desktop program reads at
// start and that the user may have edited or damaged: desktop.json, the window state and
// device-keys.json. The same text goes to every reader.
// Reading never fails; what reads writes out to text that reads as the same value. A
// window state, once fitted to the monitors, is at least the smallest size and keeps a
// position only when its top-left corner is on a monitor.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/device_keys.hpp"
#include "core/prefs.hpp"
#include "harness.hpp"
#include "platform/json.hpp"
#include "shell/window_state.hpp"

namespace {

using namespace tolvara;

const std::vector<shell::Rect> kMonitors = {{0, 0, 1920, 1080}, {1920, -300, 2560, 1440}};

bool same(const shell::WindowGeometry& a, const shell::WindowGeometry& b) {
  return a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y && a.maximized == b.maximized &&
         a.fullscreen == b.fullscreen && a.decorated == b.decorated;
}

bool on_a_monitor(int x, int y) {
  for (const auto& m : kMonitors) {
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return true;
  }
  return false;
}

void check_prefs(std::string_view text) {
  auto background = core::parse_prefs(text);
  if (!background) {
    FUZZ_CHECK(!background.error().empty());
    return;
  }
  if (!*background) return;
  auto again = core::parse_prefs(core::prefs_text(**background));
  FUZZ_CHECK(again.has_value() && *again == *background);
}

void check_window_state(std::string_view text) {
  auto saved = shell::parse_window_state(text);
  if (!saved) return;
  FUZZ_CHECK(saved->x.has_value() == saved->y.has_value());
  auto again = shell::parse_window_state(shell::window_state_text(*saved));
  FUZZ_CHECK(again.has_value() && same(*again, *saved));

  shell::WindowGeometry fitted = shell::restore_geometry(*saved, kMonitors);
  FUZZ_CHECK(fitted.width >= shell::kMinWidth && fitted.height >= shell::kMinHeight);
  FUZZ_CHECK(fitted.x.has_value() == fitted.y.has_value());
  bool placed = saved->x && on_a_monitor(*saved->x, *saved->y);
  FUZZ_CHECK(fitted.x.has_value() == placed);
  if (placed) FUZZ_CHECK(fitted.x == saved->x && fitted.y == saved->y);
}

void check_device_keys(std::string_view text) {
  auto keys = account::parse_device_keys(text);
  if (!keys) return;
  auto again = account::parse_device_keys(json::pretty(account::device_keys_json(*keys)));
  FUZZ_CHECK(again.has_value() && *again == *keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  check_prefs(text);
  check_window_state(text);
  check_device_keys(text);
  return 0;
}
