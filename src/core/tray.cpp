#include "core/tray.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_info.hpp"
#include "core/site_links.hpp"
#include "core/window_commands.hpp"
#include "platform/log.hpp"
#include "tools/profiles.hpp"
#include "updater/updater.hpp"

namespace tolvara::core {
namespace {

using kernel::TrayItem;
using Kind = kernel::TrayItem::Kind;

constexpr std::string_view kMenuTarget = "tolvara_connect_lib::menu";

struct Texts {
  const char* signed_out;  // no status lines yet, by the session
  const char* signed_in;
  const char* pause;
  const char* resume;
  const char* stop;
  const char* restore;
  const char* open;
  const char* check;
  const char* restart;  // {version}
  const char* quit;
};

constexpr Texts kVietnamese{"Chưa đăng nhập",
                            "Đã đăng nhập",
                            "Tạm dừng bán",
                            "Tiếp tục bán",
                            "Dừng bán",
                            "Khôi phục cấu hình gốc",
                            "Mở TOLVARA Connect",
                            "Kiểm tra cập nhật…",
                            "Khởi động lại để cập nhật bản {version}",
                            "Thoát TOLVARA Connect"};
constexpr Texts kEnglish{"Not signed in",
                         "Signed in",
                         "Pause Selling",
                         "Resume Selling",
                         "Stop Selling",
                         "Restore Original Settings",
                         "Open TOLVARA Connect",
                         "Check for Updates…",
                         "Restart to Update to {version}",
                         "Quit TOLVARA Connect"};

TrayItem plain(std::string id, std::string label, bool enabled = true) {
  return {Kind::plain, std::move(id), std::move(label), enabled, false, {}};
}
TrayItem separator() { return {Kind::separator, "", "", true, false, {}}; }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Whether a tunnel runs, and whether its latest status says paused.
std::pair<bool, bool> selling_state(kernel::AppState& state) {
  if (!state.running_tunnel.lock()->has_value()) return {false, false};
  auto last = state.last_status.lock();
  return {true, last->has_value() && (*last)->paused};
}

void emit_action(const kernel::App& app, const std::string& action) {
  app.shell().emit("app://action", json::Json(action));
}

void open_help_page(const kernel::App& app, const std::string& path) {
  if (auto r = open_site_path(app, path); !r) log::warn(kMenuTarget, "could not open the site: {}", r.error().message);
}

}  // namespace

kernel::TrayMenu build_tray_menu(const kernel::App& app) {
  kernel::AppState& state = app.state();
  const Texts& t = ui_lang(state) == "en" ? kEnglish : kVietnamese;
  kernel::TrayMenu menu;

  std::vector<std::string> lines = *state.tray.tray_lines.lock();
  // Until the page has lines of its own, the line says what the session is: the page sends
  // its first ones a while after a start or a sign-in.
  if (lines.empty()) lines.emplace_back(state.signed_in.load() ? t.signed_in : t.signed_out);
  if (auto sell = *state.tray.sell_line.lock()) lines.push_back(std::move(*sell));
  for (std::size_t i = 0; i < lines.size(); ++i) menu.push_back(plain(fmt::format("tray.line.{}", i), lines[i], false));

  if (auto [running, paused] = selling_state(state); running) {
    menu.push_back(paused ? plain("tray.sell.resume", t.resume) : plain("tray.sell.pause", t.pause));
    menu.push_back(plain("tray.sell.stop", t.stop));
  }
  menu.push_back(separator());

  tools::Profiles profiles = tools::load_profiles();
  std::vector<TrayItem> tools;
  std::vector<std::string> tool_ids;
  for (const auto& p : profiles.profiles) {
    auto at = std::find(tool_ids.begin(), tool_ids.end(), p.tool);
    if (at == tool_ids.end()) {
      tool_ids.push_back(p.tool);
      tools.push_back({Kind::submenu, "", p.tool_label.empty() ? p.tool : p.tool_label, true, false, {}});
      at = tool_ids.end() - 1;
    }
    auto active = profiles.active.find(p.tool);
    bool checked = active != profiles.active.end() && active->second == p.id;
    tools[at - tool_ids.begin()].children.push_back({Kind::check, "tray.profile." + p.id, p.name, true, checked, {}});
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    tools[i].children.push_back(separator());
    tools[i].children.push_back(plain("tray.reset." + tool_ids[i], t.restore));
    menu.push_back(std::move(tools[i]));
  }
  if (!tools.empty()) menu.push_back(separator());

  menu.push_back(plain("tray.open", t.open));
  std::optional<std::string> ready;
  {
    auto status = state.updater.updater_status.lock();
    if (status->phase == "ready") ready = status->version;
  }
  // A build without updates has nothing to check.
  if (ready) {
    menu.push_back(plain("tray.restart", replace_all(t.restart, "{version}", *ready)));
  } else if (updater::updates_available()) {
    menu.push_back(plain("tray.check", t.check));
  }
  menu.push_back(separator());
  menu.push_back(plain("tray.quit", t.quit));
  return menu;
}

void emit_app_action(const kernel::App& app, const std::string& action) {
  app.shell().show_main_window();
  emit_action(app, action);
}

void handle_menu_event(const kernel::App& app, std::string_view id, const TrayActions& actions) {
  static const std::pair<std::string_view, std::string_view> kPageActions[] = {
      {"tray.check", "check_updates"},     {"app.check_updates", "check_updates"},
      {"view.overview", "tab:overview"},   {"view.activity", "tab:activity"},
      {"view.connect", "tab:connect"},     {"view.sell", "tab:sell"},
      {"app.settings", "tab:settings"},    {"view.refresh", "refresh"},
      {"view.palette", "palette"},         {"help.whats_new", "whats_new"},
      {"help.diagnostics", "diagnostics"},
  };
  for (const auto& [item, action] : kPageActions) {
    if (id == item) return emit_app_action(app, std::string(action));
  }
  if (id == "tray.open") return app.shell().show_main_window();
  if (id == "tray.quit") return app.shell().exit(0);
  if (id == "tray.restart") {
    auto installed = actions.install_update ? actions.install_update()
                                            : std::unexpected(std::string("the updater is not part of this build"));
    if (!installed) {
      log::warn(kMenuTarget, "update install from the tray failed: {}", installed.error());
      emit_app_action(app, "check_updates");
    }
    return;
  }
  if (id == "tray.sell.pause" || id == "tray.sell.resume") {
    if (actions.set_selling_paused) actions.set_selling_paused(id == "tray.sell.pause");
    return;
  }
  if (id == "tray.sell.stop") {
    if (actions.stop_selling) actions.stop_selling();
    return;
  }
  if (id == "help.logs") {
    if (auto r = open_logs(app); !r) log::warn(kMenuTarget, "could not open the log folder: {}", r.error().message);
    return;
  }
  if (id == "help.guide" || id == "help.requests" || id == "help.website") {
    std::string lang = *app.state().updater.ui_language.lock();  // as stored
    std::string path = id == "help.guide"      ? fmt::format("/{}/dashboard/docs", lang)
                       : id == "help.requests" ? fmt::format("/{}/dashboard/usage/requests", lang)
                                               : "/" + lang;
    return open_help_page(app, path);
  }
  constexpr std::string_view kProfile = "tray.profile.", kReset = "tray.reset.";
  if (id.starts_with(kProfile)) return emit_action(app, "profile:" + std::string(id.substr(kProfile.size())));
  if (id.starts_with(kReset)) return emit_action(app, "reset:" + std::string(id.substr(kReset.size())));
}

kernel::ApiResult<json::Json> tray_status(const kernel::App& app, const std::vector<std::string>& lines) {
  auto cleaned = kernel::clean_tray_lines(lines);
  {
    auto stored = app.state().tray.tray_lines.lock();
    if (*stored == cleaned) return json::Json(nullptr);
    *stored = std::move(cleaned);
  }
  app.shell().refresh_tray();
  return json::Json(nullptr);
}

}  // namespace tolvara::core
