// One change of MCP targets as a user's restart gives it: a new process that runs the
// program's mcp_set for each target in turn and prints each answer on a line of its own,
// "ok" or the error's text.
//   mcp_step <target>[,<target>...] <key id> <secret>   sets the entry with that key
//   mcp_step <target>[,<target>...]                     removes it
// The tools' folder overrides (CODEX_HOME and the like) come from this process's own
// environment, as the login shell would give them.
#include <openssl/ssl.h>

#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "account/key_secrets.hpp"
#include "kernel/app_state.hpp"
#include "platform/runtime.hpp"
#include "tools/mcp.hpp"

using namespace tolvara;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: mcp_step <target>[,<target>...] [<key id> <secret>]\n");
    return 2;
  }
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
  auto state = std::make_shared<kernel::AppState>(kernel::build_http_client(), std::nullopt, std::move(services));
  runtime::TaskRunner runner(2);
  auto run = [&](auto task) { return asio::co_spawn(runner.executor(), std::move(task), asio::use_future).get(); };
  std::optional<std::string> key_id;
  if (argc == 4) {
    key_id = argv[2];
    run(account::remember_key_secret(*state, argv[2], argv[3]));
  }
  bool all_ok = true;
  std::string_view targets = argv[1];
  for (std::size_t at = 0; at <= targets.size();) {
    const std::size_t end = std::min(targets.find(',', at), targets.size());
    auto answer = run(tools::mcp_set(*state, std::string(targets.substr(at, end - at)), key_id));
    std::puts(answer ? "ok" : answer.error().message.c_str());
    all_ok = all_ok && answer.has_value();
    at = end + 1;
  }
  runner.stop();
  return all_ok ? 0 : 1;
}
