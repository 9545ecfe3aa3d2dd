#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include "account/account_commands.hpp"
#include "account/agent_sign_in.hpp"
#include "account/auth.hpp"
#include "account/diagnostics.hpp"
#include "account/key_secrets.hpp"
#include "account/keys.hpp"
#include "account/origins.hpp"
#include "account/sign_out.hpp"
#include "account/thin_command.hpp"
#include "account/usage.hpp"
#include "account/web_handoff.hpp"
#include "antigravity/log_folder.hpp"
#include "antigravity/relay_save.hpp"
#include "antigravity/relay_setup.hpp"
#include "antigravity/relay_status.hpp"
#include "core/app_info.hpp"
#include "core/notify.hpp"
#include "core/prefs.hpp"
#include "core/seller_service.hpp"
#include "core/site_links.hpp"
#include "core/tray.hpp"
#include "core/window_commands.hpp"
#include "kernel/command.hpp"
#include "kernel/open.hpp"
#include "platform/log.hpp"
#include "supplier_tunnel/local.hpp"
#include "supplier_tunnel/seller_records.hpp"
#include "supplier_tunnel/selling.hpp"
#include "supplier_tunnel/supplier_account.hpp"
#include "tools/catalog.hpp"
#include "tools/codex_catalog.hpp"
#include "tools/health.hpp"
#include "tools/install.hpp"
#include "tools/installers.hpp"
#include "tools/mcp.hpp"
#include "tools/profiles.hpp"
#include "tools/setup_runner.hpp"
#include "tools/suite.hpp"
#include "tools/tool_status.hpp"
#include "updater/updater.hpp"

namespace tolvara::core {

using json::Json;
using kernel::Answer;
using kernel::App;
using kernel::ArgKind;
using kernel::Args;
using kernel::ArgSpec;
using kernel::AtOnceBody;
using kernel::Call;
using kernel::Command;
using kernel::other_error;
using kernel::Reply;
using kernel::reply_of;
using kernel::take_arguments;
using kernel::TaskBody;

// ---- The dispatcher's own bodies ---------------------------------------------------------

namespace {

Answer quit_app(const App& app, const Args&) {
  app.shell().exit(0);
  return Json(nullptr);
}

Answer set_theme(const App& app, const Args& a) {
  std::string theme = a.text("theme");
  std::optional<std::string> chosen;
  if (theme == "dark" || theme == "light") chosen = theme;
  if (auto r = app.shell().set_theme(chosen); !r) return std::unexpected(other_error(r.error()));
  return Json(nullptr);
}

Answer set_language(const App& app, const Args& a) {
  set_ui_lang(app, a.text("lang"), a.arrival());
  return Json(nullptr);
}

Answer open_web(const App& app, const Args& a) {
  if (auto r = open_site_path(app, a.text("path")); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

Answer open_doc(const App& app, const Args& a) {
  std::string url = a.text("url");
  if (!is_linked_doc(url)) return std::unexpected(other_error("not a page the app links to"));
  if (auto r = kernel::open_address(app, url); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

Answer updates_status(const App& app, const Args&) { return updater::updates_status(app); }

Answer updates_install(const App& app, const Args&) { return updater::updates_install(app); }

Task<Answer> updates_check(const App& app, const Args&) { co_return co_await updater::updates_check(app); }

Task<Answer> app_info_body(const App& app, const Args& a) {
  co_return co_await app_info(app, a.text("lang"), a.arrival());
}

account::ToolReport tool_report(const tools::ToolStatus& status) {
  using Connection = account::ToolReport::Connection;
  Connection connection = status.connection == tools::Connection::tolvara ? Connection::tolvara
                          : status.connection == tools::Connection::other ? Connection::other
                                                                          : Connection::none;
  return {.id = status.id,
          .connection = connection,
          .key_prefix = status.key_prefix,
          .other_host = status.other_host,
          .cli = status.cli,
          .desktop_app = status.desktop_app,
          .config_path = status.config_path,
          .config_exists = status.config_exists};
}

// What the diagnostics report reads outside the account: the system's name and the coding
// tools, the login autostart entry and the setup runs' output.
account::DiagnosticsSources diagnostics_sources(const App& app) {
  kernel::AppState* state = &app.state();
  return {.scan =
              [state] {
                account::SystemScan scan{tools::os_name(), {}};
                for (const auto& status : tools::detect_all_tools(state->services.tool_environment)) {
                  scan.tools.push_back(tool_report(status));
                }
                return scan;
              },
          .autostart_enabled = [state] { return current_desktop_prefs(*state).autostart; },
          .setup_runs = tools::copy_setup_log};
}

// The relay settings save, with the account's key secrets and API origin.
Task<Answer> antigravity_save_body(const App& app, const Args& a) {
  antigravity::SaveRequest request{.key_id = a.optional_text("keyId"),
                                   .key_name = a.optional_text("keyName"),
                                   .models = a.text_map("models"),
                                   .list_tolvara = a.optional_flag("listTolvara"),
                                   .listed = std::nullopt,
                                   .quota_fallback = a.optional_text("quotaFallback")};
  if (Json listed = a.value("listed"); !listed.is_null()) request.listed = antigravity::read_listed_picks(listed).value();
  kernel::AppState* state = &app.state();
  antigravity::SaveServices services{
      .api_url = account::api_base_url(),
      .vietnamese = antigravity::vietnamese_ui(*state),
      .key_secret_of = [state](std::string key_id) { return account::key_secret_of(*state, std::move(key_id)); }};
  antigravity::RelayPlaces places = antigravity::RelayPlaces::of_this_user();
  co_return co_await antigravity::antigravity_save(std::move(places), std::move(request), std::move(services));
}

// ---- The table ---------------------------------------------------------------------------

constexpr ArgSpec kState{"state", ArgKind::state};

// A record argument read by its record's own reader.
template <auto read>
std::optional<std::string> record_problem(const Json& value) {
  auto record = read(value);
  if (record) return std::nullopt;
  return std::move(record.error());
}
template <auto read>
ArgSpec record(std::string_view key) {
  return {key, ArgKind::record, record_problem<read>};
}

ArgSpec text(std::string_view key) { return {key, ArgKind::text}; }
ArgSpec opt_text(std::string_view key) { return {key, ArgKind::optional_text}; }
ArgSpec flag(std::string_view key) { return {key, ArgKind::flag}; }
ArgSpec opt_flag(std::string_view key) { return {key, ArgKind::optional_flag}; }

Command now(std::string_view name, std::vector<ArgSpec> args, AtOnceBody body) {
  return Command{name, std::move(args), std::move(body), nullptr};
}
Command task(std::string_view name, std::vector<ArgSpec> args, TaskBody body) {
  return Command{name, std::move(args), nullptr, std::move(body)};
}

std::vector<Command> build_table() {
  return {
      task("agent_sign_in_answer", {flag("approve")},
           [](const App& app, const Args& a) { return account::agent_sign_in_answer(app, a.flag("approve")); }),
      now("agent_sign_in_browser", {}, [](const App& app, const Args&) { return account::agent_sign_in_browser(app); }),
      now("agent_sign_in_dismiss", {}, [](const App& app, const Args&) { return account::agent_sign_in_dismiss(app); }),
      task("agent_sign_in_inspect", {},
           [](const App& app, const Args&) { return account::agent_sign_in_inspect(app); }),
      now("agent_sign_in_pending", {}, [](const App& app, const Args&) { return account::agent_sign_in_pending(app); }),
      task("agent_threads", {kState}, account::fixed_service_command),
      task("antigravity_disable", {},
           [](const App& app, const Args&) {
             return antigravity::antigravity_disable(antigravity::RelayPlaces::of_this_user(),
                                                     antigravity::vietnamese_ui(app.state()));
           }),
      task("antigravity_enable", {},
           [](const App&, const Args&) {
             return antigravity::antigravity_enable(antigravity::RelayPlaces::of_this_user());
           }),
      now("antigravity_open_log", {},
          [](const App& app, const Args&) { return antigravity::antigravity_open_log(app); }),
      task("antigravity_pause", {flag("paused")},
           [](const App&, const Args& a) {
             return antigravity::antigravity_pause(antigravity::RelayPlaces::of_this_user(), a.flag("paused"));
           }),
      task("antigravity_restart", {},
           [](const App&, const Args&) {
             return antigravity::antigravity_restart(antigravity::RelayPlaces::of_this_user());
           }),
      task("antigravity_save",
           {kState,
            opt_text("keyId"),
            opt_text("keyName"),
            {"models", ArgKind::text_map},
            opt_flag("listTolvara"),
            {"listed", ArgKind::optional_listed, antigravity::listed_picks_problem},
            opt_text("quotaFallback")},
           antigravity_save_body),
      task("antigravity_status", {},
           [](const App&, const Args&) {
             return antigravity::antigravity_status(antigravity::RelayPlaces::of_this_user());
           }),
      task("app_info", {kState, text("lang")}, app_info_body),
      now("auth_cancel", {}, [](const App& app, const Args&) { return account::auth_cancel(app); }),
      now("auth_reopen", {}, [](const App& app, const Args&) { return account::auth_reopen(app); }),
      task("auth_sign_out", {kState}, [](const App& app, const Args&) { return account::auth_sign_out(app); }),
      now("auth_start", {text("locale")},
          [](const App& app, const Args& a) { return account::auth_start(app, a.text("locale")); }),
      task("auth_submit_code", {text("code")},
           [](const App& app, const Args& a) { return account::auth_submit_code(app, a.text("code")); }),
      task("catalog", {kState}, [](const App& app, const Args&) { return tools::catalog(app.state()); }),
      now("close_window", {}, [](const App& app, const Args&) { return close_window(app); }),
      task("codex_catalog_refresh", {kState, text("keyId")},
           [](const App& app, const Args& a) { return tools::codex_catalog_refresh(app.state(), a.text("keyId")); }),
      now("desktop_prefs", {}, [](const App& app, const Args&) { return desktop_prefs(app); }),
      task("detect_tools", {}, [](const App& app, const Args&) { return tools::detect_tools(app.state()); }),
      now("device_keys", {}, account::device_keys),
      task("devices_list", {kState}, account::fixed_service_command),
      task("diagnostics", {},
           [](const App& app, const Args&) { return account::diagnostics(app, diagnostics_sources(app)); }),
      task("diagnostics_send", {text("note")},
           [](const App& app, const Args& a) {
             return account::diagnostics_send(app, diagnostics_sources(app), a.text("note"));
           }),
      now("focus_window", {}, [](const App& app, const Args&) { return focus_window(app); }),
      task("go_qr_invite_answer", {kState, text("invite"), flag("allow")}, account::go_qr_invite_answer),
      task("go_qr_invite_create", {kState}, account::fixed_service_command),
      task("go_qr_invite_status", {kState, text("invite")}, account::go_qr_invite_status),
      now("install_info", {text("toolId")},
          [](const App&, const Args& a) { return tools::install_info(a.text("toolId")); }),
      task("install_tool", {text("toolId"), text("lang")},
           [](const App& app, const Args& a) { return tools::install_tool(app, a.text("toolId"), a.text("lang")); }),
      task("key_create", {kState, text("name"), opt_text("tool")}, account::key_create),
      task("key_models", {kState, text("keyId")}, account::key_models),
      task("key_secret", {kState, text("keyId")}, account::key_secret),
      task("keys_limits", {kState}, account::fixed_service_command),
      task("keys_list", {kState}, account::fixed_service_command),
      task("keys_revoke", {kState, {"ids", ArgKind::text_list}}, account::keys_revoke),
      task("mcp_set", {kState, text("target"), opt_text("keyId")},
           [](const App& app, const Args& a) {
             return tools::mcp_set(app.state(), a.text("target"), a.optional_text("keyId"));
           }),
      task("mcp_status", {}, [](const App& app, const Args&) { return tools::mcp_status(app.state()); }),
      task("notification_read", {kState, text("id")}, account::notification_read),
      task("notifications_list", {kState}, account::fixed_service_command),
      task("notifications_read_all", {kState}, account::fixed_service_command),
      task("notifications_unread", {kState}, account::fixed_service_command),
      // A task: the desktop's notification service is never waited for on the main thread.
      task("notify_show", {text("tag"), text("title"), text("body"), {"quietSecs", ArgKind::optional_seconds}},
           [](const App& app, const Args& a) {
             NotifyRequest request{a.text("tag"), a.text("title"), a.text("body"), a.optional_seconds("quietSecs")};
             return notify_show_command(app, std::move(request));
           }),
      now("open_doc", {text("url")}, open_doc),
      now("open_logs", {}, [](const App& app, const Args&) { return open_logs(app); }),
      now("open_web", {text("path")}, open_web),
      task("pick_folder", {opt_text("start"), opt_text("title")},
           [](const App& app, const Args& a) -> Task<Answer> {
             co_return co_await pick_folder(app, a.optional_text("start"), a.optional_text("title"));
           }),
      now("profile_delete", {text("id")},
          [](const App& app, const Args& a) { return tools::profile_delete(app, a.text("id")); }),
      now("profile_mark", {text("tool"), opt_text("id")},
          [](const App& app, const Args& a) {
            return tools::profile_mark(app, a.text("tool"), a.optional_text("id"));
          }),
      now("profile_save", {record<tools::read_profile>("profile")},
          [](const App& app, const Args& a) {
            return tools::profile_save(app, *tools::read_profile(a.value("profile")));
          }),
      now("profiles_list", {}, [](const App&, const Args&) { return tools::profiles_list(); }),
      now("quit_app", {}, quit_app),
      task("request_detail", {kState, text("id")}, account::request_detail),
      task("requests_list", {kState, {"query", ArgKind::text_map}}, account::requests_list),
      task("sell_check", {text("localUrl"), opt_text("localKey")},
           [](const App& app, const Args& a) -> Task<Answer> {
             auto place = supplier_tunnel::tunnel_keyring_entry(app.state().services.keyring, account::service_host());
             co_return co_await supplier_tunnel::sell_check(std::move(place), a.text("localUrl"),
                                                            a.optional_text("localKey"));
           }),
      task("sell_detect", {},
           [](const App&, const Args&) -> Task<Answer> { co_return co_await supplier_tunnel::sell_detect(); }),
      task("sell_pause", {flag("paused")},
           [](const App& app, const Args& a) {
             return supplier_tunnel::sell_pause(app, seller_service(app), a.flag("paused"));
           }),
      task("sell_save", {record<supplier_tunnel::read_sell_input>("input"), opt_text("localKey"), opt_text("proxy")},
           [](const App& app, const Args& a) {
             return supplier_tunnel::sell_save(app, seller_service(app),
                                               *supplier_tunnel::read_sell_input(a.value("input")),
                                               a.optional_text("localKey"), a.optional_text("proxy"));
           }),
      task("sell_start", {kState, text("sourceId"), opt_text("sourceName")},
           [](const App& app, const Args& a) {
             return supplier_tunnel::sell_start(app, seller_service(app), a.text("sourceId"),
                                                a.optional_text("sourceName"));
           }),
      task("sell_status", {},
           [](const App& app, const Args&) { return supplier_tunnel::sell_status(app, seller_service(app)); }),
      task("sell_stop", {},
           [](const App& app, const Args&) { return supplier_tunnel::sell_stop(app, seller_service(app)); }),
      task("set_autostart", {flag("enabled")}, set_autostart_command),
      now("set_background", {flag("background")},
          [](const App& app, const Args& a) { return set_background(app, a.flag("background")); }),
      now("set_language", {text("lang")}, set_language),
      now("set_theme", {text("theme")}, set_theme),
      task("setup_cancel", {kState}, [](const App& app, const Args&) { return tools::setup_cancel(app); }),
      task("setup_run", {kState, record<tools::read_run_request>("request")},
           [](const App& app, const Args& a) {
             return tools::setup_run(app, *tools::read_run_request(a.value("request")));
           }),
      task("suite_apps", {}, [](const App& app, const Args&) { return tools::suite_apps(app); }),
      task("suite_install", {text("id"), text("lang")},
           [](const App& app, const Args& a) { return tools::suite_install(app, a.text("id"), a.text("lang")); }),
      task("suite_install_info", {text("id")},
           [](const App& app, const Args& a) { return tools::suite_install_info(app, a.text("id")); }),
      now("suite_open_ide", {}, [](const App&, const Args&) { return tools::suite_open_ide(); }),
      task("summary", {kState}, account::fixed_service_command),
      task("supplier_earnings", {kState, {"days", ArgKind::count}},
           [](const App& app, const Args& a) {
             return supplier_tunnel::supplier_earnings(service_request(app), a.count("days"));
           }),
      task("supplier_join", {kState, opt_text("contactEmail")},
           [](const App& app, const Args& a) {
             return supplier_tunnel::supplier_join(service_request(app), a.optional_text("contactEmail"));
           }),
      task("supplier_local_models", {kState, text("kind"), {"models", ArgKind::text_list}},
           [](const App& app, const Args& a) {
             return supplier_tunnel::supplier_local_models(service_request(app), a.text("kind"),
                                                           a.text_list("models"));
           }),
      task("supplier_models", {kState},
           [](const App& app, const Args&) { return supplier_tunnel::supplier_models(service_request(app)); }),
      task("supplier_program", {kState},
           [](const App& app, const Args&) { return supplier_tunnel::supplier_program(service_request(app)); }),
      task("supplier_source", {kState, text("id")},
           [](const App& app, const Args& a) {
             return supplier_tunnel::supplier_source(service_request(app), a.text("id"));
           }),
      task("supplier_source_action", {kState, text("id"), text("action")},
           [](const App& app, const Args& a) {
             return supplier_tunnel::supplier_source_action(service_request(app), a.text("id"), a.text("action"));
           }),
      task("supplier_source_create", {kState, {"body", ArgKind::json}},
           [](const App& app, const Args& a) {
             return supplier_tunnel::supplier_source_create(service_request(app), a.value("body"));
           }),
      task("supplier_source_update", {kState, text("id"), {"body", ArgKind::json}},
           [](const App& app, const Args& a) {
             return supplier_tunnel::supplier_source_update(service_request(app), a.text("id"), a.value("body"));
           }),
      task("supplier_sources", {kState},
           [](const App& app, const Args&) { return supplier_tunnel::supplier_sources(service_request(app)); }),
      now("take_pending_action", {kState}, [](const App& app, const Args&) { return take_pending_action(app); }),
      task("test_request", {kState, text("keyId"), {"payload", ArgKind::json}}, account::test_request),
      task("tool_health", {kState, text("toolId"), opt_flag("quick")},
           [](const App& app, const Args& a) {
             return tools::tool_health(app.state(), a.text("toolId"), a.optional_flag("quick").value_or(false));
           }),
      now("tray_status", {{"lines", ArgKind::text_list}},
          [](const App& app, const Args& a) { return tray_status(app, a.text_list("lines")); }),
      task("updates_check", {}, updates_check),
      now("updates_install", {}, updates_install),
      now("updates_status", {kState}, updates_status),
      task("usage_breakdown", {kState, {"query", ArgKind::text_map}}, account::usage_breakdown),
      task("web_handoff", {kState, text("next")},
           [](const App& app, const Args& a) { return account::web_handoff(app, a.text("next")); }),
  };
}

// Once the program's end has begun no call runs: what it would start (a request, a write)
// would hold the end or be cut off by it, and the window that asked is gone.
Reply ending_reply() {
  return reply_of(std::unexpected(other_error("the program is ending: the command did not run")));
}

// A task command: parameters, not captures, so they live as long as the coroutine.
Task<> run_task(const App& app, const Command* command, Call call, std::uint64_t arrival) {
  Reply reply;
  try {
    // A call queued before the end began and reached only after it does not run either.
    if (runtime::end_begun()) {
      reply = ending_reply();
    } else if (auto failure = take_arguments(app, *command, call.args)) {
      reply = Reply{false, Json(*failure)};
    } else {
      Args args(command->name, call.args, arrival);
      reply = reply_of(co_await command->task(app, args));
    }
  } catch (...) {
    panic_hook(fmt::format("command {}: {}", command->name, describe_exception(std::current_exception())));
    reply = reply_of(std::unexpected(other_error(fmt::format("the command {} stopped unexpectedly", command->name))));
  }
  call.answer(std::move(reply));
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

const Command* find_command(std::string_view name) {
  if (name.size() < 7 || name.size() > 22) return nullptr;
  for (const auto& c : command_table()) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_handler(const App& app, Call call) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  dispatch(app, *command, std::move(call));
  return true;
}

void dispatch(const App& app, const Command& cmd, Call call) {
  const Command* command = &cmd;
  const std::uint64_t arrival = kernel::next_call_number();
  if (runtime::end_begun()) {
    call.answer(ending_reply());
    return;
  }
  if (command->task) {
    runtime::spawn_detached(app.runner().executor(), run_task(app, command, std::move(call), arrival));
    return;
  }
  Reply reply;
  try {
    if (auto failure = take_arguments(app, *command, call.args)) {
      reply = Reply{false, Json(*failure)};
    } else {
      reply = reply_of(command->at_once(app, Args(command->name, call.args, arrival)));
    }
  } catch (const Panic&) {
    throw;  // a broken invariant ends the caller, as everywhere
  } catch (...) {
    panic_hook(fmt::format("command {}: {}", command->name, describe_exception(std::current_exception())));
    reply = reply_of(std::unexpected(other_error(fmt::format("the command {} stopped unexpectedly", command->name))));
  }
  call.answer(std::move(reply));
}

}  // namespace tolvara::core
