#include "shell/window_state.hpp"

#include <algorithm>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace tolvara::shell {
namespace {

constexpr std::string_view kWindowStateLog = "tolvara_connect_lib::window_state";

std::optional<int> int_member(const json::Json& o, const char* key) {
  const json::Json* member = json::find_member(o, key);
  if (!member || !member->is_number_integer()) return std::nullopt;
  auto v = json::as_i64(*member);
  if (!v || *v < -1'000'000 || *v > 1'000'000) return std::nullopt;
  return static_cast<int>(*v);
}

bool bool_member(const json::Json& o, const char* key, bool fallback) {
  return json::flag_member(o, key).value_or(fallback);
}

}  // namespace

std::optional<WindowGeometry> parse_window_state(std::string_view text, std::string_view label) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json* entry = json::find_member(*doc, label);
  if (!entry || !entry->is_object()) return std::nullopt;
  const json::Json& o = *entry;
  WindowGeometry g;
  auto w = int_member(o, "width");
  auto h = int_member(o, "height");
  if (!w || !h) return std::nullopt;
  g.width = *w;
  g.height = *h;
  g.x = int_member(o, "x");
  g.y = int_member(o, "y");
  if (!g.x || !g.y) g.x = g.y = std::nullopt;
  g.maximized = bool_member(o, "maximized", false);
  g.fullscreen = bool_member(o, "fullscreen", false);
  g.decorated = bool_member(o, "decorated", true);
  return g;
}

std::string window_state_text(const WindowGeometry& g, std::string_view label) {
  json::Json o = json::Json::object();
  o["width"] = g.width;
  o["height"] = g.height;
  if (g.x && g.y) {
    o["x"] = *g.x;
    o["y"] = *g.y;
  }
  o["maximized"] = g.maximized;
  o["fullscreen"] = g.fullscreen;
  o["decorated"] = g.decorated;
  json::Json doc = json::Json::object();
  doc[std::string(label)] = o;
  return json::pretty(doc);
}

WindowGeometry restore_geometry(WindowGeometry g, const std::vector<Rect>& monitors) {
  g.width = std::max(g.width, kMinWidth);
  g.height = std::max(g.height, kMinHeight);
  if (g.x && g.y) {
    bool on_screen = std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
      return *g.x >= m.x && *g.x < m.x + m.width && *g.y >= m.y && *g.y < m.y + m.height;
    });
    if (!on_screen) g.x = g.y = std::nullopt;
  }
  return g;
}

std::optional<WindowGeometry> WindowStateFile::load() {
  if (!path_) return std::nullopt;
  auto text = files::read_file(*path_);
  if (!text) return std::nullopt;
  auto g = parse_window_state(*text);
  damaged_ = !g.has_value();
  return g;
}

void WindowStateFile::save(const WindowGeometry& geometry) {
  if (!path_) return;
  if (damaged_) {
    files::set_aside_unreadable(*path_, kWindowStateLog);
    damaged_ = false;
  }
  auto r = files::write_atomic(*path_, window_state_text(geometry));
  if (!r) log::warn(kWindowStateLog, "could not keep {}: {}", path_->string(), r.error().message);
}

}  // namespace tolvara::shell
