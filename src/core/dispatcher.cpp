#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include "account/auth.hpp"
#include "account/sign_out.hpp"
#include "account/account_commands.hpp"
#include "account/key_secrets.hpp"
#include "account/keys.hpp"
#include "account/thin_command.hpp"
#include "account/usage.hpp"
#include "core/app_info.hpp"
#include "core/command_table.hpp"
#include "core/prefs.hpp"
#include "core/site_links.hpp"
#include "core/window_commands.hpp"
#include "platform/log.hpp"
#include "supplier_tunnel/local.hpp"
#include "tools/catalog.hpp"
#include "tools/tool_status.hpp"

namespace tolvara::core {

using account::ApiError;
using account::other_error;
using json::Json;

// ---- Argument taking -------------------------------------------------------------------

namespace {

std::string expected_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text: return "a string";
    case ArgKind::flag:
    case ArgKind::optional_flag: return "a boolean";
    case ArgKind::count: return "u32";
    case ArgKind::optional_seconds: return "u64";
    case ArgKind::text_list: return "a sequence of strings";
    case ArgKind::text_map: return "a map of strings";
    case ArgKind::record: return "a map";
    case ArgKind::optional_listed: return "a sequence";
    default: return "a value";
  }
}

bool optional_kind(ArgKind kind) {
  return kind == ArgKind::optional_text || kind == ArgKind::optional_flag || kind == ArgKind::optional_seconds ||
         kind == ArgKind::optional_listed;
}

// The detail of a value that does not fit the kind, or nothing.
std::optional<std::string> mismatch(const ArgSpec& arg, const Json& v) {
  auto wrong = [&] { return std::optional<std::string>(json::type_error(v, expected_name(arg.kind))); };
  switch (arg.kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
      return v.is_string() ? std::nullopt : wrong();
    case ArgKind::flag:
    case ArgKind::optional_flag:
      return v.is_boolean() ? std::nullopt : wrong();
    case ArgKind::count: {
      if (!v.is_number_integer()) return wrong();
      auto n = json::as_u64(v);
      if (!n || *n > UINT32_MAX) return std::string("invalid value: integer out of range, expected u32");
      return std::nullopt;
    }
    case ArgKind::optional_seconds:
      if (!v.is_number_integer()) return wrong();
      if (!json::as_u64(v)) return std::string("invalid value: integer out of range, expected u64");
      return std::nullopt;
    case ArgKind::text_list:
      if (!v.is_array()) return wrong();
      for (const auto& item : v) {
        if (!item.is_string()) return json::type_error(item, "a string");
      }
      return std::nullopt;
    case ArgKind::text_map:
      if (!v.is_object()) return wrong();
      for (const auto& [k, item] : v.items()) {
        if (!item.is_string()) return json::type_error(item, "a string");
      }
      return std::nullopt;
    case ArgKind::record:
      if (!v.is_object()) return wrong();
      return arg.check_record ? arg.check_record(v) : std::nullopt;
    case ArgKind::optional_listed:
      if (!v.is_array()) return wrong();
      for (const auto& item : v) {
        if (!item.is_object()) return json::type_error(item, "a map");
      }
      return std::nullopt;
    case ArgKind::json:
    case ArgKind::state:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ArgError> take_arguments(const App& app, const Command& command, const InvokeArgs& args) {
  for (const auto& arg : command.args) {
    if (arg.kind == ArgKind::state) {
      if (!app.has_state()) {
        return invalid_args(command.name, "state",
                            fmt::format("state not managed for the field `state` on command `{}`", command.name));
      }
      continue;
    }
    const Json* v = nullptr;
    if (!args.raw_payload && args.object.is_object()) {
      auto it = args.object.find(std::string(arg.key));
      if (it != args.object.end()) v = &*it;
    }
    if (optional_kind(arg.kind)) {
      if (!v || v->is_null()) continue;
    } else if (args.raw_payload) {
      return invalid_args(command.name, arg.key,
                          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      command.name, arg.key));
    } else if (!v) {
      return invalid_args(command.name, arg.key,
                          fmt::format("command {} missing required key {}", command.name, arg.key));
    }
    if (arg.kind == ArgKind::json) continue;
    if (v->is_null()) return invalid_args(command.name, arg.key, json::type_error(*v, expected_name(arg.kind)));
    if (auto detail = mismatch(arg, *v)) return invalid_args(command.name, arg.key, *detail);
  }
  return std::nullopt;
}

const Json* Args::find(std::string_view key) const {
  if (args_->raw_payload || !args_->object.is_object()) return nullptr;
  auto it = args_->object.find(std::string(key));
  return it == args_->object.end() ? nullptr : &*it;
}

std::string Args::text(std::string_view key) const { return find(key)->get<std::string>(); }
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->get<std::string>();
}
bool Args::flag(std::string_view key) const { return find(key)->get<bool>(); }
std::optional<bool> Args::optional_flag(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->get<bool>();
}
std::uint32_t Args::count(std::string_view key) const { return static_cast<std::uint32_t>(*json::as_u64(*find(key))); }
std::optional<std::uint64_t> Args::optional_seconds(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return json::as_u64(*v);
}
std::vector<std::string> Args::text_list(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& item : *find(key)) out.push_back(item.get<std::string>());
  return out;
}
std::map<std::string, std::string> Args::text_map(std::string_view key) const {
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : find(key)->items()) out.emplace(k, item.get<std::string>());
  return out;
}
Json Args::value(std::string_view key) const {
  const Json* v = find(key);
  return v ? *v : Json(nullptr);
}

// ---- The dispatcher's own bodies ---------------------------------------------------------

namespace {

Answer unbuilt(const Args& a) { return std::unexpected(other_error(fmt::format("not available in this build: {}", a.command()))); }
Answer unbuilt_at_once(const App&, const Args& a) { return unbuilt(a); }
Task<Answer> unbuilt_task(const App&, const Args& a) { co_return unbuilt(a); }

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
  set_ui_lang(app, a.text("lang"));
  return Json(nullptr);
}

Answer open_web(const App& app, const Args& a) {
  if (auto r = open_site_path(app, a.text("path")); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

Answer open_doc(const App& app, const Args& a) {
  std::string url = a.text("url");
  if (!is_linked_doc(url)) return std::unexpected(other_error("not a page the app links to"));
  if (auto r = app.shell().open_url(url); !r) return std::unexpected(other_error(r.error()));
  return Json(nullptr);
}

Answer updates_status(const App& app, const Args&) { return to_json(*app.state().updater.updater_status.lock()); }

Answer updates_install(const App& app, const Args& a) {
  if (!app.state().updater.ready_update.lock()->has_value()) return std::unexpected(other_error("no update is ready"));
  return unbuilt(a);
}

Task<Answer> app_info_body(const App& app, const Args& a) { co_return co_await app_info(app, a.text("lang")); }

// ---- The table ---------------------------------------------------------------------------

constexpr ArgSpec kState{"state", ArgKind::state};
ArgSpec text(std::string_view key) { return {key, ArgKind::text}; }
ArgSpec opt_text(std::string_view key) { return {key, ArgKind::optional_text}; }
ArgSpec flag(std::string_view key) { return {key, ArgKind::flag}; }
ArgSpec opt_flag(std::string_view key) { return {key, ArgKind::optional_flag}; }

Command now(std::string_view name, std::vector<ArgSpec> args, AtOnceBody body = nullptr) {
  return Command{name, std::move(args), body ? body : unbuilt_at_once, nullptr, body != nullptr};
}
Command task(std::string_view name, std::vector<ArgSpec> args, TaskBody body = nullptr) {
  return Command{name, std::move(args), nullptr, body ? body : unbuilt_task, body != nullptr};
}

std::vector<Command> build_table() {
  return {
      task("agent_sign_in_answer", {flag("approve")}),
      now("agent_sign_in_browser", {}),
      now("agent_sign_in_dismiss", {}),
      task("agent_sign_in_inspect", {}),
      now("agent_sign_in_pending", {}),
      task("agent_threads", {kState}, account::fixed_service_command),
      task("antigravity_disable", {}),
      task("antigravity_enable", {}),
      now("antigravity_open_log", {}, [](const App& app, const Args&) { return antigravity_open_log(app); }),
      task("antigravity_pause", {flag("paused")}),
      task("antigravity_restart", {}),
      task("antigravity_save", {kState, opt_text("keyId"), opt_text("keyName"), {"models", ArgKind::text_map},
                                opt_flag("listTolvara"), {"listed", ArgKind::optional_listed},
                                opt_text("quotaFallback")}),
      task("antigravity_status", {}),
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
      task("codex_catalog_refresh", {kState, text("keyId")}),
      now("desktop_prefs", {}, [](const App& app, const Args&) { return desktop_prefs(app); }),
      task("detect_tools", {}, [](const App&, const Args&) { return tools::detect_tools(); }),
      now("device_keys", {}, account::device_keys),
      task("devices_list", {kState}, account::fixed_service_command),
      task("diagnostics", {}),
      task("diagnostics_send", {text("note")}),
      now("focus_window", {}, [](const App& app, const Args&) { return focus_window(app); }),
      task("go_qr_invite_answer", {kState, text("invite"), flag("allow")}, account::go_qr_invite_answer),
      task("go_qr_invite_create", {kState}, account::fixed_service_command),
      task("go_qr_invite_status", {kState, text("invite")}, account::go_qr_invite_status),
      now("install_info", {text("toolId")},
          [](const App& app, const Args& a) { return install_info(app, a.text("toolId")); }),
      task("install_tool", {text("toolId"), text("lang")}),
      task("key_create", {kState, text("name"), opt_text("tool")}, account::key_create),
      task("key_models", {kState, text("keyId")}, account::key_models),
      task("key_secret", {kState, text("keyId")}, account::key_secret),
      task("keys_limits", {kState}, account::fixed_service_command),
      task("keys_list", {kState}, account::fixed_service_command),
      task("keys_revoke", {kState, {"ids", ArgKind::text_list}}, account::keys_revoke),
      task("mcp_set", {kState, text("target"), opt_text("keyId")}),
      task("mcp_status", {}),
      task("notification_read", {kState, text("id")}, account::notification_read),
      task("notifications_list", {kState}, account::fixed_service_command),
      task("notifications_read_all", {kState}, account::fixed_service_command),
      task("notifications_unread", {kState}, account::fixed_service_command),
      now("notify_show", {text("tag"), text("title"), text("body"), {"quietSecs", ArgKind::optional_seconds}}),
      now("open_doc", {text("url")}, open_doc),
      now("open_logs", {}, [](const App& app, const Args&) { return open_logs(app); }),
      now("open_web", {text("path")}, open_web),
      task("pick_folder", {opt_text("start"), opt_text("title")},
           [](const App& app, const Args& a) -> Task<Answer> {
             co_return co_await pick_folder(app, a.optional_text("start"), a.optional_text("title"));
           }),
      now("profile_delete", {text("id")}),
      now("profile_mark", {text("tool"), opt_text("id")}),
      now("profile_save", {{"profile", ArgKind::record}}),
      now("profiles_list", {}),
      now("quit_app", {}, quit_app),
      task("request_detail", {kState, text("id")}, account::request_detail),
      task("requests_list", {kState, {"query", ArgKind::text_map}}, account::requests_list),
      task("sell_check", {text("localUrl"), opt_text("localKey")},
           [](const App&, const Args& a) -> Task<Answer> {
             co_return co_await supplier_tunnel::sell_check(a.text("localUrl"), a.optional_text("localKey"));
           }),
      task("sell_detect", {}, [](const App&, const Args&) -> Task<Answer> { co_return co_await supplier_tunnel::sell_detect(); }),
      task("sell_pause", {flag("paused")}),
      task("sell_save", {{"input", ArgKind::record}, opt_text("localKey"), opt_text("proxy")}),
      task("sell_start", {kState, text("sourceId"), opt_text("sourceName")}),
      task("sell_status", {}),
      task("sell_stop", {}),
      now("set_autostart", {flag("enabled")},
          [](const App& app, const Args& a) { return set_autostart(app, a.flag("enabled")); }),
      now("set_background", {flag("background")},
          [](const App& app, const Args& a) { return set_background(app, a.flag("background")); }),
      now("set_language", {text("lang")}, set_language),
      now("set_theme", {text("theme")}, set_theme),
      task("setup_cancel", {kState}),
      task("setup_run", {{"request", ArgKind::record}}),
      task("suite_apps", {}),
      task("suite_install", {text("id"), text("lang")}),
      task("suite_install_info", {text("id")}),
      now("suite_open_ide", {}),
      task("summary", {kState}, account::fixed_service_command),
      task("supplier_earnings", {kState, {"days", ArgKind::count}}),
      task("supplier_join", {kState, opt_text("contactEmail")}),
      task("supplier_local_models", {kState, text("kind"), {"models", ArgKind::text_list}}),
      task("supplier_models", {kState}),
      task("supplier_program", {kState}),
      task("supplier_source", {kState, text("id")}),
      task("supplier_source_action", {kState, text("id"), text("action")}),
      task("supplier_source_create", {kState, {"body", ArgKind::json}}),
      task("supplier_source_update", {kState, text("id"), {"body", ArgKind::json}}),
      task("supplier_sources", {kState}),
      now("take_pending_action", {kState}, [](const App& app, const Args&) { return take_pending_action(app); }),
      task("test_request", {kState, text("keyId"), {"payload", ArgKind::json}}, account::test_request),
      task("tool_health", {kState, text("toolId"), opt_flag("quick")}),
      now("tray_status", {{"lines", ArgKind::text_list}}),
      task("updates_check", {}),
      now("updates_install", {}, updates_install),
      now("updates_status", {kState}, updates_status),
      task("usage_breakdown", {kState, {"query", ArgKind::text_map}}, account::usage_breakdown),
      task("web_handoff", {kState, text("next")}),
  };
}

Reply reply_of(Answer answer) {
  if (answer) return Reply{true, std::move(*answer)};
  return Reply{false, account::serialize_api_error(answer.error())};
}

// A task command: parameters, not captures, so they live as long as the coroutine.
Task<> run_task(const App& app, const Command* command, Call call) {
  Reply reply;
  try {
    if (auto failure = take_arguments(app, *command, call.args)) {
      reply = Reply{false, Json(*failure)};
    } else {
      Args args(command->name, call.args);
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
  if (command->task) {
    runtime::spawn_detached(app.runner().executor(), run_task(app, command, std::move(call)));
    return;
  }
  Reply reply;
  try {
    if (auto failure = take_arguments(app, *command, call.args)) {
      reply = Reply{false, Json(*failure)};
    } else {
      reply = reply_of(command->at_once(app, Args(command->name, call.args)));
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
