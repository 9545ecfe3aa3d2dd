// One change of MCP targets as a user's restart gives it: a new process that runs the
// program's mcp_set for each target in turn and prints each answer on a line of its own,
// "ok" or the error's text. The target "autostart" turns the login autostart entry on (with
// a key) or off instead, and "link-handler" registers the handler of the program's links
// (always on); "start-path" prints the path that starts the program later (or why
// there is none), as the start of the window works it out before any writer; "pause" prints
// "paused" and waits for a line (or the end) on its standard input, so that a test can
// change something while the program runs; "update" installs the file that MCP_STEP_UPDATE
// names as the program's own update does, over the file the updater finds that the program
// runs from. Each line is out as soon as it is printed.
//   mcp_step <target>[,<target>...] <key id> <secret>          sets the entry with that key
//   mcp_step <target>[,<target>...]                            removes it
//   mcp_step <target>[,<target>...] <key id> <secret> remove   removes it, the key known
// It takes the program's first step as the program does. The tools' folder overrides
// (CODEX_HOME and the like) come from this process's own environment, as the login shell
// would give them. With MCP_STEP_SERVICE (an origin) set,
// the step is signed in to that service as a restarted program is: a session, no key
// revealed yet. With MCP_STEP_CHECK_LIMIT_MS set, the check of an AppImage that the step
// runs from may take that long, and with MCP_STEP_FULL_CHECK_LIMIT_MS, the check asked again
// in full that long, until a target "restore-check" gives both their own limit back.
// With MCP_STEP_OWN_KEY_LIMIT_MS set, telling whether an entry's key is the account's may
// take that long.
#include <openssl/ssl.h>

#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "account/key_secrets.hpp"
#include "account/origins.hpp"
#include "kernel/app_state.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/folder_vars.hpp"
#include "platform/runtime.hpp"
#include "platform/start_path.hpp"
#include "tools/mcp.hpp"
#include "updater/facility.hpp"

using namespace tolvara;

int main(int argc, char** argv) {
  const bool remove = argc == 5 && std::string_view(argv[4]) == "remove";
  if (argc != 2 && argc != 4 && !remove) {
    std::fprintf(stderr, "usage: mcp_step <target>[,<target>...] [<key id> <secret> [remove]]\n");
    return 2;
  }
  // The program's first step, as it takes it: run as root for another user's home, that
  // user's identity; the folders that the environment names only where they are that
  // identity's own (what is left out is said on standard error, the log of the headless modes).
  if (auto taken = folder_vars::take_first_step(folder_vars::RootRights::none); !taken) {
    std::fprintf(stderr, "%s\n", taken.error().c_str());
    return 1;
  }
  folder_vars::print_left_out();
  OPENSSL_init_ssl(0, nullptr);
  kernel::Services services;
  services.tool_environment = tools::Environment{
      .env_var = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value || !*value) return std::nullopt;
        return std::string(value);
      },
      .find_tool = [](std::string_view) -> std::optional<std::filesystem::path> { return std::nullopt; },
      .search_path = [] { return std::string("/usr/bin:/bin"); },
  };
  std::optional<kernel::Session> session;
  if (const char* service = std::getenv("MCP_STEP_SERVICE"); service && *service) {
    if (!account::set_api_origin_for_tests(service)) return 2;
    session = kernel::Session{.refresh_token = "refresh",
                              .access_token = "access",
                              .expires_at = std::chrono::steady_clock::now() + std::chrono::hours(1)};
  }
  auto state = std::make_shared<kernel::AppState>(kernel::build_http_client(), std::move(session), std::move(services));
  runtime::TaskRunner runner(2);
  auto run = [&](auto task) { return asio::co_spawn(runner.executor(), std::move(task), asio::use_future).get(); };
  std::optional<std::string> key_id;
  if (argc >= 4) {
    if (!remove) key_id = argv[2];
    run(account::remember_key_secret(*state, argv[2], argv[3]));
  }
  const auto limit_from = [](const char* name) -> std::optional<std::chrono::milliseconds> {
    const char* limit = std::getenv(name);
    if (!limit || !*limit) return std::nullopt;
    return std::chrono::milliseconds(std::atoi(limit));
  };
  start_path::set_image_check_limit(limit_from("MCP_STEP_CHECK_LIMIT_MS"), limit_from("MCP_STEP_FULL_CHECK_LIMIT_MS"));
  if (const char* limit = std::getenv("MCP_STEP_OWN_KEY_LIMIT_MS"); limit && *limit) {
    account::set_own_key_check_limit(std::chrono::milliseconds(std::atoi(limit)));
  }
  bool all_ok = true;
  std::string_view targets = argv[1];
  for (std::size_t at = 0; at <= targets.size();) {
    const std::size_t end = std::min(targets.find(',', at), targets.size());
    const std::string target(targets.substr(at, end - at));
    std::optional<std::string> failed;
    std::string line = "ok";
    if (target == "start-path") {
      auto path = start_path::path_now();
      if (!path) failed = path.error();
      if (path) line = path->string();
    } else if (target == "pause") {
      std::puts("paused");
      std::fflush(stdout);
      for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
      }
      line = "resumed";
    } else if (target == "link-handler") {
      // As the start of the window registers it: one answer, the path named right before the write.
      auto program = start_path::program();
      auto registered = program ? desktop::register_url_scheme(*program) : std::unexpected(program.error().sentence);
      if (!registered) failed = registered.error();
    } else if (target == "update") {
      const char* file = std::getenv("MCP_STEP_UPDATE");
      auto package = files::read_regular_file(file ? file : "");
      auto installation = updater::detect_installation();
      auto installed = !installation ? std::unexpected(installation.error())
                       : !package    ? std::unexpected(std::string("no update to install"))
                                     : updater::install_package(*installation, *package);
      if (!installed) failed = installed.error();
    } else if (target == "restore-check") {
      start_path::set_image_check_limit(std::nullopt);
    } else if (target == "autostart") {
      auto changed = key_id ? desktop::enable_autostart() : desktop::disable_autostart();
      if (!changed) failed = changed.error();
    } else if (auto answer = run(tools::mcp_set(*state, target, key_id)); !answer) {
      failed = answer.error().message;
    }
    std::puts(failed ? failed->c_str() : line.c_str());
    std::fflush(stdout);
    all_ok = all_ok && !failed;
    at = end + 1;
  }
  runner.stop();
  return all_ok ? 0 : 1;
}
