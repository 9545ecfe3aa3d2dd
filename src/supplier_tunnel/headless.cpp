#include "supplier_tunnel/headless.hpp"

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "platform/folder_vars.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/process_end.hpp"
#include "platform/text.hpp"
#include "supplier_tunnel/commands.hpp"
#include "supplier_tunnel/local.hpp"
#include "supplier_tunnel/proxy.hpp"
#include "supplier_tunnel/store.hpp"
#include "supplier_tunnel/supervisor.hpp"

namespace tolvara::supplier_tunnel {
namespace {

constexpr std::array<std::string_view, 7> kFlags = {"--token",           "--local-url", "--local-key", "--local-kind",
                                                    "--max-concurrency", "--proxy",     "--server"};

std::optional<std::string> trimmed(const std::string& value) {
  auto t = text::trim_white_space(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// 1 to 64, decimal, with an optional leading "+".
std::optional<std::uint32_t> read_concurrency(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 3) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n < 1 || n > 64) return std::nullopt;
  return n;
}

void write_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

std::string headless_usage(std::string_view default_server) {
  return "TVA_TUNNEL_TOKEN=" + std::string(tunnel_token_prefix) +
         "... [TVA_TUNNEL_LOCAL_KEY=KEY] \\\n"
         "  tolvara-connect --supplier-tunnel --local-url http://127.0.0.1:20128 \\\n"
         "  [--local-kind 9router] [--max-concurrency 8] [--proxy socks5h://...] [--server " +
         std::string(default_server) +
         "]\n"
         "\n"
         "The token and the local server's key are read from the environment; --token and --local-key\n"
         "still take them, but every user of this computer can read a command line.\n"
         "Environment: TVA_TUNNEL_TOKEN, TVA_TUNNEL_LOCAL_URL, TVA_TUNNEL_LOCAL_KEY, TVA_TUNNEL_PROXY,\n"
         "TVA_TUNNEL_SERVER. Flags win over the environment.";
}

std::optional<std::string> headless_option(const std::optional<std::string>& flag, const char* variable,
                                           const EnvLookup& env) {
  if (flag) return trimmed(*flag);
  if (!variable) return std::nullopt;
  auto value = env(variable);
  if (!value) return std::nullopt;
  return trimmed(*value);
}

std::expected<TunnelConfig, std::string> headless_config(const std::vector<std::string>& args, const EnvLookup& env,
                                                         std::string_view default_server) {
  std::map<std::string, std::string, std::less<>> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    if (auto eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    if (std::find(kFlags.begin(), kFlags.end(), flag) == kFlags.end()) return std::unexpected("unknown option " + flag);
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
      value = args[++i];
    }
    given[flag] = *value;
  }
  auto flag = [&](std::string_view name) -> std::optional<std::string> {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return it->second;
  };

  auto token = headless_option(flag("--token"), "TVA_TUNNEL_TOKEN", env);
  if (!token) return std::unexpected(std::string("--token is required"));
  if (!token->starts_with(tunnel_token_prefix)) {
    return std::unexpected("the token must start with " + std::string(tunnel_token_prefix));
  }
  auto local_url = headless_option(flag("--local-url"), "TVA_TUNNEL_LOCAL_URL", env);
  if (!local_url) return std::unexpected(std::string("--local-url is required"));
  auto local_key = headless_option(flag("--local-key"), "TVA_TUNNEL_LOCAL_KEY", env);
  auto target = local_target(*local_url, local_key);
  if (!target) return std::unexpected(target.error());
  std::uint32_t limit = 8;
  if (auto text = headless_option(flag("--max-concurrency"), nullptr, env)) {
    auto n = read_concurrency(*text);
    if (!n) return std::unexpected(std::string("--max-concurrency must be 1-64"));
    limit = *n;
  }
  std::optional<ProxyConfig> proxy;
  if (auto text = headless_option(flag("--proxy"), "TVA_TUNNEL_PROXY", env)) {
    auto parsed = parse_proxy(*text);
    if (!parsed) return std::unexpected(parsed.error());
    proxy = std::move(*parsed);
  }
  auto kind = flag("--local-kind");

  TunnelConfig config;
  config.server = headless_option(flag("--server"), "TVA_TUNNEL_SERVER", env).value_or(std::string(default_server));
  config.token = std::move(*token);
  config.local_url = target->url.serialize();
  config.local_key = std::move(target->key);
  config.local_kind = std::string(canonical_local_kind(kind ? *kind : std::string(default_local_kind())));
  config.proxy = std::move(proxy);
  config.max_concurrency = limit;
  return config;
}

std::optional<std::string> HeadlessPrinter::line(const TunnelStatus& s) {
  if (s.state == state_ && s.last_error == error_) return std::nullopt;
  state_ = s.state;
  error_ = s.last_error;
  if (s.state == TunnelState::online) {
    return "online: " + s.source_name.value_or("?") + " (" + s.protocol.value_or("?") + "), " +
           std::to_string(s.max_concurrency) + " at once";
  }
  std::string title(tunnel_state_title(s.state));
  if (!s.last_error) return title;
  return title + ": " + s.last_error->message + " (" + s.last_error->code + ")";
}

int supplier_tunnel_mode(int argc, char** argv, std::string_view default_server) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::printf("%s\n", headless_usage(default_server).c_str());
      return 0;
    }
  }
  auto config = headless_config(
      args, [](const char* name) { return paths::env(name); }, default_server);
  if (!config) {
    write_err(config.error() + "\n\n" + headless_usage(default_server) + "\n");
    return 2;
  }

  std::unique_ptr<asio::io_context> ctx;
  try {
    ctx = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    write_err(std::string("no runtime: ") + e.what() + "\n");
    return 1;
  }
  log::init(log::Console::stderr_lines, std::nullopt);
  folder_vars::log_left_out();

  std::string local = config->local_url;
  while (local.ends_with('/')) local.pop_back();
  write_err("TOLVARA Connect " + std::string(app_version) + " supplier tunnel: " + config->server + " -> " + local +
            (config->proxy ? " via " + proxy_display(*config->proxy) : "") + "\n");

  std::mutex printer_lock;  // "headless status lock"
  HeadlessPrinter printer;
  SharedTunnelStatus status([&](const TunnelStatus& s) {
    std::lock_guard lock(printer_lock);
    if (auto line = printer.line(s)) write_err(*line + "\n");
  });
  auto channel = command_channel();

  // Ctrl-C, a service manager's stop (SIGTERM) and a closed terminal (SIGHUP) send Stop: the
  // run closes its connection with the service, ends its streams and then ends as told. A
  // second of these signals ends the process at once. The runner returns once the run and
  // what it left winding down are over.
  asio::signal_set ending(*ctx, SIGINT, SIGTERM, SIGHUP);
  CommandSender stopper = channel.sender;
  channel.sender = CommandSender();
  bool stop_sent = false;
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        if (stop_sent) process_end::end_by_signal(sig);
        stop_sent = true;
        stopper.send({TunnelCommand::Stop{}});
        ending.async_wait(on_signal);
      };
  ending.async_wait(on_signal);
  std::optional<std::pair<std::string, std::string>> stopped;
  // The run and everything it starts stay on one strand, as run_tunnel needs.
  asio::co_spawn(asio::make_strand(*ctx), run_tunnel(*config, status, channel.receiver, false),
                 [&](std::exception_ptr e, std::optional<std::pair<std::string, std::string>> result) {
                   if (e) panic_hook(describe_exception(e));
                   stopped = std::move(result);
                   ending.cancel();
                 });
  ctx->run();
  if (stopped) {
    write_err("stopped: " + stopped->second + " (" + stopped->first + ")\n");
    return 3;
  }
  return 0;
}

}  // namespace tolvara::supplier_tunnel
