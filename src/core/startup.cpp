#include "core/startup.hpp"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "account/deep_links.hpp"
#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "core/app_info.hpp"
#include "core/dispatcher.hpp"
#include "core/prefs.hpp"
#include "core/seller_service.hpp"
#include "core/tray.hpp"
#include "core/window_commands.hpp"
#include "kernel/app.hpp"
#include "kernel/services.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/folder_vars.hpp"
#include "platform/keyring.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/process_end.hpp"
#include "platform/shell_env.hpp"
#include "platform/start_path.hpp"
#include "shell/app_config.hpp"
#include "shell/desktop_shell.hpp"
#include "supplier_tunnel/selling.hpp"
#include "supplier_tunnel/store.hpp"
#include "tools/setup_runner.hpp"
#include "tools/watch.hpp"
#include "updater/facility.hpp"
#include "updater/updater.hpp"

namespace tolvara::core {
namespace {

constexpr std::string_view kTarget = "tolvara_connect_lib";

// Links of the program's URL scheme among the arguments, in order.
std::vector<std::string> scheme_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (desktop::is_scheme_link(a)) out.push_back(a);
  }
  return out;
}

// What the tray's items start elsewhere in the program: selling's pause, resume and stop,
// and the update install.
TrayActions tray_actions(const kernel::App& app) {
  TrayActions actions;
  actions.set_selling_paused = [&app](bool pause) { tray_set_selling_paused(app, pause); };
  actions.stop_selling = [&app] { tray_stop_selling(app); };
  actions.install_update = [&app]() -> std::expected<void, std::string> {
    auto installed = updater::install_ready_update(app);
    if (!installed) return std::unexpected(installed.error().message);
    return {};
  };
  return actions;
}

// The main window's close button, by the background preference: true sends the window to
// the tray (without a tray to bring it back, the program ends), false lets the program end,
// unset keeps it open and asks the page. A page that cannot answer (its process is gone,
// stuck or stopped, it is loaded again, or the window shows its message instead) or does
// not take the question in time leaves nobody to ask: the close ends the program as Quit
// does.
bool on_window_close(const kernel::App& app, shell::DesktopShell& shell) {
  auto background = background_pref(app.state());
  if (background == true) {
    hide_to_tray(app);
    return false;
  }
  if (background == false) return true;
  bool asked = shell.ask_page("app://action", json::Json("ask_close"), [&app] {
    log::info(kTarget, "the page does not answer about the close: the program ends");
    app.shell().exit(0);
  });
  if (!asked) {
    log::info(kTarget, "no page to ask about the close: the program ends");
    return true;
  }
  return false;
}

// A later start of the program: its links are handled here, and the window comes forward
// whatever its arguments ("--hidden" included).
void single_instance_callback(const kernel::App& app, const std::vector<std::string>& args) {
  for (const auto& link : scheme_links(args)) account::handle_deep_link(app, link);
  app.shell().show_main_window();
}

// Development builds: a script the GUI tests run in the page.
std::optional<std::string> test_script() {
#ifdef TVA_DEV_OVERRIDES
  if (auto path = paths::env("TVA_TEST_SCRIPT")) return files::read_file(*path);
#endif
  return std::nullopt;
}

// Development builds: TVA_DEV_PAGE=1 shows the page of the development server
// (`npm run dev` in ui/) instead of the embedded one.
std::optional<std::string> dev_page() {
#ifdef TVA_DEV_OVERRIDES
  if (paths::env("TVA_DEV_PAGE") == "1") return std::string("http://127.0.0.1:1420/");
#endif
  return std::nullopt;
}

bool hidden_start(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

// The tray; false when there is none (logged).
bool make_tray(const kernel::App& app, shell::DesktopShell& shell) {
  auto tray = shell.create_tray({
      .build = [&app] { return build_tray_menu(app); },
      .choose = [&app, actions = tray_actions(app)](const std::string& id) { handle_menu_event(app, id, actions); },
  });
  if (!tray) log::warn(kTarget, "no tray icon: {}", tray.error());
  return tray.has_value();
}

// The installed update that starts in place of this program once its end is over.
runtime::NamedLock<std::optional<updater::Installation>>& restart_after_end() {
  static runtime::NamedLock<std::optional<updater::Installation>> pending("the restart after the end");
  return pending;
}

// The update's restart ends this program the way every end does: the window and the tray go
// at once, then the work to keep is waited for, then the installed program starts in place
// of this one (end_process). Any thread.
std::optional<std::string> restart_when_kept(const kernel::App& app, const updater::Installation& installation) {
  *restart_after_end().lock() = installation;
  app.shell().exit(0);
  return std::nullopt;
}

// The rest of the setup step, once the page has had its first load: nothing of it is needed
// for the first screen. What blocks (files, the login shell) runs on the blocking pool, so
// the window stays responsive.
void setup_after_first_load(const kernel::App& app, shell::DesktopShell& shell, bool tray_made) {
  // 1. The URL scheme's handler on the desktop: a desktop entry and mimeapps.list written.
  asio::post(runtime::blocking_pool(), [] {
    auto program = start_path::program();
    auto registered = program ? desktop::register_url_scheme(*program) : std::unexpected(program.error().sentence);
    if (!registered) log::warn(kTarget, "could not register the tolvara:// scheme: {}", registered.error());
  });
  // 4. The login-shell environment, warmed on a thread of its own.
  std::thread(shell_env::shell_env_init).detach();
  // 7. The "config-watch" thread (it logs its own warning when it cannot start). Its first
  //    pass waits for the login shell's environment.
  asio::post(runtime::blocking_pool(), [&app] {
    if (auto watch = tools::start_config_watch(app)) watch->detach();
  });
  // 8. The seller watch task: selling left on resumes, and the selling window is kept.
  start_seller_watch(app);
  // 10. The tray, unless a hidden start made it already.
  if (!tray_made) make_tray(app, shell);
}

// The setup step: runs once, after the window exists and before the event loop. Only what
// costs nothing or what the first screen needs runs now (the window of an ordinary start is
// shown already); the rest waits for the page's first load.
void setup(const kernel::App& app, shell::DesktopShell& shell, const std::vector<std::string>& args) {
  // The path that starts the program later (its AppImage's check reads /proc), worked out on
  // the blocking pool now, so that the first writer of it finds it ready.
  start_path::prepare();
  // 2, 3. Links given at start; later ones arrive through the second-start callback.
  for (const auto& link : scheme_links(args)) account::handle_deep_link(app, link);
  // 5. The start line.
  log::info(kTarget, "TOLVARA Connect {} ({}) talking to {}", http::kVersion, http::kPlatform, account::api_base_url());
  // 6. The update checks, the first one 4 s from now. The page's first update status must
  //    already say whether this build has updates.
  updater::configure({.public_key = std::string(shell::updater_public_key()),
                      .api_origin = [] { return account::api_base_url(); },
                      .restart = [&app](const updater::Installation& installation) {
                        return restart_when_kept(app, installation);
                      }});
  updater::spawn_update_task(app);
  // 9. The desktop preferences: the close button and the Settings screen read them.
  load_prefs(app.state());
  // 10, 11. A hidden start stays hidden only with a tray to bring the window back: an icon
  //         whose item gets onto a panel.
  bool tray_made = false;
  if (hidden_start(args)) {
    tray_made = true;
    make_tray(app, shell);
    shell.show_window_unless_tray();
  }
  shell.after_first_load([&app, &shell, tray_made] { setup_after_first_load(app, shell, tray_made); });
}

// The desktop program's services: the Secret Service keyring, the system's monotonic
// clock, the login shell's environment for the coding tools, the first steps of sign-out
// (a running setup is stopped, selling stops and the seller's secrets go), and the tray
// menu rebuilt when the session begins or ends (its first line says which, until the page
// sends lines of its own); the page is told while a call waits for another process of the
// program that holds the stored session ("session://waiting").
kernel::Services desktop_services(const std::shared_ptr<shell::DesktopShell>& shell) {
  kernel::Services services;
  services.keyring = keyring::secret_service_keyring();
  services.tool_environment = shell_env::login_shell_environment();
  services.sign_out.cancel_setup = [](kernel::AppState& state) -> Task<void> {
    co_await tools::cancel_running_setup(state);
  };
  services.sign_out.stop_selling = [](kernel::AppState& state) { supplier_tunnel::stop_selling(state); };
  services.sign_out.forget_sell_secrets = [keyring = services.keyring] {
    supplier_tunnel::forget_seller(supplier_tunnel::tunnel_keyring_entry(keyring, account::service_host()));
  };
  services.signed_in_changed = [shell] { shell->refresh_tray(); };
  services.stored_session_wait = [shell](bool waiting) {
    json::Json payload = json::Json::object();
    payload["waiting"] = waiting;
    shell->emit("session://waiting", payload);
  };
  return services;
}

// The end of the desktop process, once its window, its tray and its page's processes have
// gone: its work to keep first, then the restart of an installed update, if one waits.
[[noreturn]] void end_process(int code) {
  process_end::wait_for_kept_work();
  if (auto installation = std::exchange(*restart_after_end().lock(), std::nullopt)) {
    std::string failed = updater::restart_in_place(*installation);
    // The window is gone already: the new version starts with the next start.
    log::warn(kTarget, "{}; the installed update starts with the next start of the program", failed);
    code = 1;
  }
  process_end::exit_now(code);
}

}  // namespace

void init_desktop_log() {
  std::optional<log::FileOptions> file;
  if (auto dir = paths::app_log_dir()) file = log::FileOptions{.folder = *dir};
  log::init(log::Console::stdout_lines, std::move(file));
}

void run(int argc, char** argv) {
  // 1. The TLS library's default provider for the whole process.
  OPENSSL_init_ssl(0, nullptr);
  // 2. The panic hook.
  install_panic_hook();
  // 3. The single-instance guard comes first of all: a second start hands its arguments
  //    over and ends here, before the keyring, the connection marker or the log file are
  //    touched. Then the log facility, which must record before the session is loaded.
  auto shell = shell::DesktopShell::claim_instance(argc, argv);
  init_desktop_log();
  folder_vars::log_left_out();
  // 4. The shared HTTP client, and what the program reaches outside itself.
  auto client = kernel::build_http_client();
  kernel::Services services = desktop_services(shell);
  // 5. The session from the keyring, and the connection marker.
  auto session = account::load_session(services);
  // 6. The application state.
  runtime::TaskRunner runner;
  kernel::App app(shell, runner);
  app.manage(std::make_shared<kernel::AppState>(client, std::move(session), std::move(services)));
  // 7-9. The handlers, the main window (the page loading; shown at once unless the start is
  //      hidden) and the setup step.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  shell->build_window({
      .dispatch = [&app](kernel::Call call) { return invoke_handler(app, std::move(call)); },
      .on_second_start = [&app](std::vector<std::string> more, std::string) { single_instance_callback(app, more); },
      .on_close_request = [&app, &shell = *shell] { return on_window_close(app, shell); },
      .language = [&app] { return ui_lang(app); },
      .show = !hidden_start(args),
      .test_script = test_script(),
      .dev_page = dev_page(),
  });
  setup(app, *shell, args);
  // 10. The event loop runs until the program ends; the window, the tray and the page's
  //     processes are gone when it returns.
  int code = shell->run_loop();
  end_process(code);
}

}  // namespace tolvara::core

// The module's start, looked up by the executable (core/window_module.hpp).
extern "C" [[noreturn]] __attribute__((visibility("default"))) void tva_window_main(int argc, char** argv) {
  tolvara::core::run(argc, argv);
}
