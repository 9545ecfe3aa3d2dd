#include "core/startup.hpp"

#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <deque>

#include <boost/asio/signal_set.hpp>

#include "account/origins.hpp"
#include "account/session_store.hpp"
#include "core/app.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace tolvara::core {
namespace {

constexpr std::string_view kTarget = "tolvara_connect_lib";

// Stands in for the window shell: the main thread runs a plain event loop that ends on
// an interrupt or termination signal.
class WindowlessShell final : public Shell {
 public:
  void emit(std::string_view, const json::Json&) override {}
  void run_on_main(std::function<void()> fn) override { asio::post(main_, std::move(fn)); }
  void show_main_window() override {}
  void hide_main_window() override {}
  void exit(int code) override {
    code_ = code;
    main_.stop();
  }

  int run() {
    asio::signal_set signals(main_, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) exit(0);
    });
    auto guard = asio::make_work_guard(main_);
    main_.run();
    return code_;
  }

 private:
  asio::io_context main_;
  int code_ = 0;
};

// What the setup step does before the window exists.
void setup(App& app) {
  (void)app;
  log::info(kTarget, "TOLVARA Connect {} ({}) talking to {}", http::kVersion, http::kPlatform,
            account::api_base_url());
}

}  // namespace

std::shared_ptr<const http::Client> build_http_client() {
  http::ClientOptions opt;
  opt.user_agent = http::user_agent();
  opt.connect_timeout = std::chrono::seconds(15);
  opt.timeout = std::chrono::seconds(60);
  opt.proxy = http::ProxySettings::from_environment();
  return std::make_shared<const http::Client>(std::move(opt));
}

void init_desktop_log() {
  std::optional<log::FileOptions> file;
  if (auto dir = paths::app_log_dir()) file = log::FileOptions{.folder = *dir};
  log::init(log::Console::stdout_lines, std::move(file));
}

void run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // 1. The TLS library's default provider for the whole process.
  OPENSSL_init_ssl(0, nullptr);
  // 2. The panic hook.
  install_panic_hook();
  // 3. Shell facilities. The single-instance guard comes first of all, before the keyring,
  //    the connection marker or the log file are touched; then the log facility, which
  //    must record before the session is loaded.
  init_desktop_log();
  // 4. The shared HTTP client.
  auto client = build_http_client();
  // 5. The session from the keyring, and the connection marker.
  auto session = account::load_session();
  // 6. The application state.
  runtime::TaskRunner runner;
  auto shell = std::make_shared<WindowlessShell>();
  App app(shell, runner);
  app.manage(std::make_shared<AppState>(client, std::move(session)));
  // 7-9. Handlers, context and the shell with its setup step.
  setup(app);
  // 10. The event loop runs until the program ends.
  int code = shell->run();
  log::flush();
  std::exit(code);
}

}  // namespace tolvara::core
