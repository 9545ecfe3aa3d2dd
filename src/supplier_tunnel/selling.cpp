#include "supplier_tunnel/selling.hpp"

#include <ctime>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/args.hpp"
#include "kernel/tray.hpp"
#include "platform/clock.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "supplier_tunnel/headless.hpp"
#include "supplier_tunnel/local.hpp"
#include "supplier_tunnel/local_http.hpp"
#include "supplier_tunnel/proxy.hpp"

namespace tolvara::supplier_tunnel {

using json::Json;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::App;
using kernel::AppState;
using kernel::other_error;

// ---- The selling window ------------------------------------------------------------------

std::uint64_t SellingClock::seconds() const { return now ? now() : unix_now(); }

std::optional<std::int64_t> SellingClock::offset_at(std::uint64_t seconds) const {
  if (utc_offset) return utc_offset(seconds);
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return std::nullopt;
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

namespace {

// One optional "+", then decimal digits only; nothing past 4294967295.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The local key goes into header values of every check and forwarded request: one that a
// header cannot carry, or that no local server would take in its head, is refused when it is
// saved rather than failing every request later.
constexpr std::size_t kLongestLocalKey = 4096;

std::optional<std::string> local_key_refusal(std::string_view key) {
  key = text::trim_white_space(key);
  if (!sendable_header_value(key)) return "the local key has characters a header cannot carry";
  if (text::cut_chars(key, kLongestLocalKey).size() < key.size()) {
    return "the local key is too long (at most " + std::to_string(kLongestLocalKey) + " characters)";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
  text = text::trim_white_space(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hours = read_u32(text.substr(0, colon));
  auto minutes = read_u32(text.substr(colon + 1));
  if (!hours || !minutes || *hours >= 24 || *minutes >= 60) return std::nullopt;
  return *hours * 60 + *minutes;
}

bool within_selling_hours(const SellSettings& settings, const SellingClock& clock) {
  if (!settings.hours) return true;
  const std::uint64_t now = clock.seconds();
  std::int64_t offset = 0;
  if (auto local = clock.offset_at(now)) {
    offset = *local;
  } else if (settings.utc_offset_minutes) {
    offset = static_cast<std::int64_t>(*settings.utc_offset_minutes) * 60;
  }
  std::int64_t second_of_day =
      static_cast<std::int64_t>(now % 86400) + offset % 86400;  // both parts below a day: no overflow
  second_of_day %= 86400;
  if (second_of_day < 0) second_of_day += 86400;
  const auto minute = static_cast<std::uint32_t>(second_of_day / 60);

  auto start = parse_hhmm(settings.hours->start);
  auto end = parse_hhmm(settings.hours->end);
  if (!start || !end || *start == *end) return true;
  if (*start < *end) return *start <= minute && minute < *end;
  return minute >= *start || minute < *end;
}

bool effective_pause(const SellSettings& settings, const SellingClock& clock) {
  return settings.paused || !within_selling_hours(settings, clock);
}

std::string settings_fingerprint(const SellSettings& settings, const SellSecrets& secrets) {
  std::string bytes;
  auto add = [&](std::string_view part) {
    bytes.append(part);
    bytes.push_back('\0');
  };
  add(settings.local_url);
  add(settings.local_kind);
  add(secrets.local_key.value_or(""));
  add(secrets.token.value_or(""));
  add(secrets.proxy.value_or(""));
  return encoding::hex_lower(encoding::sha256(bytes));
}

// ---- The tray's seller line --------------------------------------------------------------

std::optional<std::string> sell_line_text(const TunnelStatus& status, std::string_view lang) {
  const bool en = lang == "en";
  switch (status.state) {
    case TunnelState::online:
      if (status.paused) return std::string(en ? "Selling: paused" : "Bán token: tạm dừng");
      return en ? "Selling: online · " + std::to_string(status.in_flight) + " running"
                : "Bán token: đang bán · " + std::to_string(status.in_flight) + " đang chạy";
    case TunnelState::connecting:
    case TunnelState::waiting: return std::string(en ? "Selling: reconnecting" : "Bán token: đang kết nối lại");
    case TunnelState::rejected:
      return std::string(en ? "Selling: stopped, open the app" : "Bán token: đã dừng, mở app để xem");
    case TunnelState::stopped: return std::nullopt;
  }
  return std::nullopt;
}

void update_sell_line(const App& app, const TunnelStatus& status) {
  AppState& state = app.state();
  *state.last_status.lock() = status;
  app.shell().emit("sell://status", write_tunnel_status(status));

  const std::string lang = *state.updater.ui_language.lock();
  kernel::set_sell_line(app, sell_line_text(status, lang));
}

// ---- Runs --------------------------------------------------------------------------------

namespace {

// The sending end of one run's channel, as the application state holds it.
class ChannelCommands : public kernel::TunnelCommands {
 public:
  explicit ChannelCommands(CommandSender sender) : sender_(std::move(sender)) {}
  void pause(bool paused) const override { sender_.send({TunnelCommand::Pause{paused}}); }
  void max_concurrency(std::uint32_t limit) const override { sender_.send({TunnelCommand::MaxConcurrency{limit}}); }
  void stop() const override { sender_.send({TunnelCommand::Stop{}}); }

 private:
  CommandSender sender_;
};

}  // namespace

Task<void> tunnel_task(const App& app, TunnelConfig config, std::shared_ptr<SharedTunnelStatus> status,
                       std::shared_ptr<CommandReceiver> commands, std::uint64_t generation, bool initial_paused,
                       TunnelOptions options) {
  auto stopped = co_await run_tunnel(config, *status, *commands, initial_paused, options);
  AppState& state = app.state();
  std::optional<kernel::RunningTunnel> ended;
  {
    auto running = state.running_tunnel.lock();
    if (*running && (*running)->status.get() == status.get()) ended = std::exchange(*running, std::nullopt);
  }
  ended.reset();
  if (stopped) log::warn(kAppLogTarget, "supplier tunnel stopped by the server: {}", stopped->first);
  if (generation != state.run_generation.load()) co_return;
  // The service refused this source for good: selling is switched off, so that the next
  // start of the program does not try again what was refused; the seller starts it anew.
  if (stopped) {
    auto cleared = co_await run_blocking([] { return clear_selling(); });
    if (cleared && !*cleared) log::warn(kAppLogTarget, "could not switch selling off: {}", cleared->error().message);
  }
  update_sell_line(app, status->snapshot());
}

void stop_selling(AppState& state) {
  std::optional<kernel::RunningTunnel> run;
  {
    auto running = state.running_tunnel.lock();
    run = std::exchange(*running, std::nullopt);
  }
  if (run && run->commands) run->commands->stop();
}

ApiResult<void> start_tunnel(const App& app, const SellerService& service, const SellSettings& settings,
                             const SellSecrets& secrets) {
  AppState& state = app.state();
  stop_selling(state);
  if (!secrets.token || secrets.token->empty()) return std::unexpected(other_error("no tunnel token yet"));
  auto target = local_target(settings.local_url, secrets.local_key);
  if (!target) return std::unexpected(other_error(target.error()));
  std::optional<ProxyConfig> proxy;
  if (secrets.proxy) {
    auto parsed = parse_proxy(*secrets.proxy);
    if (!parsed) return std::unexpected(other_error(parsed.error()));
    proxy = std::move(*parsed);
  }

  TunnelConfig config;
  config.server = service.server;
  config.token = *secrets.token;
  config.local_url = target->url.serialize();
  config.local_key = std::move(target->key);
  config.local_kind = settings.local_kind;
  config.proxy = std::move(proxy);
  config.max_concurrency = settings.max_concurrency;
  const bool initial_paused = effective_pause(settings, service.clock);

  const std::uint64_t generation = state.run_generation.fetch_add(1) + 1;
  const App* handle = &app;
  auto status = std::make_shared<SharedTunnelStatus>([handle, generation](const TunnelStatus& s) {
    // A run that has been replaced no longer reaches the page or the tray.
    if (handle->state().run_generation.load() == generation) update_sell_line(*handle, s);
  });
  auto channel = command_channel();
  auto receiver = std::make_shared<CommandReceiver>(std::move(channel.receiver));

  *state.applied_pause.lock() = initial_paused;
  kernel::RunningTunnel run{.fingerprint = settings_fingerprint(settings, secrets),
                            .commands = std::make_shared<ChannelCommands>(std::move(channel.sender)),
                            .status = status,
                            .max_concurrency = settings.max_concurrency,
                            .generation = generation};
  std::optional<kernel::RunningTunnel> replaced;
  {
    // A start that ran at the same time loses its record; its run ends with its channel.
    auto running = state.running_tunnel.lock();
    replaced = std::exchange(*running, std::move(run));
  }
  replaced.reset();

  // The run and everything it starts stay on one strand.
  runtime::spawn_detached(asio::make_strand(app.runner().executor()),
                          tunnel_task(app, std::move(config), std::move(status), std::move(receiver), generation,
                                      initial_paused, service.tunnel));
  log::info(kAppLogTarget, "supplier tunnel started for {}", settings.local_kind);
  return {};
}

void apply_pause(AppState& state, const SellSettings& settings, const SellingClock& clock) {
  const bool paused = effective_pause(settings, clock);
  auto running = state.running_tunnel.lock();
  if (!*running) return;
  auto applied = state.applied_pause.lock();
  if (*applied != paused) {
    if ((*running)->commands) (*running)->commands->pause(paused);
    *applied = paused;
  }
}

// ---- The seller's status -----------------------------------------------------------------

json::Json seller_snapshot_json(const SellerSnapshot& s) {
  Json out = Json::object();
  out["settings"] = settings_json(s.settings);
  out["has_token"] = s.has_token;
  out["token_source"] = json::or_null(s.token_source);
  out["has_local_key"] = s.has_local_key;
  out["proxy"] = json::or_null(s.proxy);
  out["within_hours"] = s.within_hours;
  out["running"] = s.running;
  out["tunnel"] = s.tunnel ? write_tunnel_status(*s.tunnel) : Json(nullptr);
  Json kinds = Json::array();
  for (auto k : local_kinds) kinds.push_back(k);
  out["kinds"] = std::move(kinds);
  return out;
}

Task<ApiResult<SellerSnapshot>> seller_snapshot(const App& app, const SellerService& service) {
  auto job = [place = service.place] { return load_seller_files(place); };
  auto files = co_await run_blocking(job);
  if (!files) co_return std::unexpected(std::move(files.error()));
  AppState& state = app.state();
  SellerSnapshot s;
  s.running = state.running_tunnel.lock()->has_value();
  s.tunnel = *state.last_status.lock();
  s.within_hours = within_selling_hours(files->settings, service.clock);
  s.has_token = files->secrets.token && !files->secrets.token->empty();
  s.token_source = files->secrets.token_source;
  s.has_local_key = files->secrets.local_key.has_value();
  if (files->secrets.proxy) {
    if (auto proxy = parse_proxy(*files->secrets.proxy)) s.proxy = proxy_display(*proxy);
  }
  s.settings = std::move(files->settings);
  co_return s;
}

namespace {

Task<kernel::Answer> snapshot_answer(const App& app, const SellerService& service) {
  auto snapshot = co_await seller_snapshot(app, service);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return seller_snapshot_json(*snapshot);
}

// A store operation's result on the blocking pool: the worker's failure, or the store's
// error text, as an "other" error.
template <class T>
ApiResult<T> store_result(ApiResult<std::expected<T, std::string>> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return std::unexpected(other_error(outcome->error()));
  return std::move(**outcome);
}

}  // namespace

// ---- The page's seller commands ----------------------------------------------------------

Task<kernel::Answer> sell_status(const App& app, SellerService service) {
  co_return co_await snapshot_answer(app, service);
}

Task<kernel::Answer> sell_save(const App& app, SellerService service, SellInput input,
                               std::optional<std::string> local_key, std::optional<std::string> proxy) {
  auto url = check_local_url(input.local_url);
  if (!url) co_return std::unexpected(other_error(url.error()));
  if (input.hours && (!parse_hhmm(input.hours->start) || !parse_hhmm(input.hours->end))) {
    co_return std::unexpected(other_error("selling hours must be HH:MM"));
  }
  if (local_key) {
    if (auto refusal = local_key_refusal(*local_key)) co_return std::unexpected(other_error(*refusal));
  }
  if (proxy && !text::trim_white_space(*proxy).empty()) {
    if (auto parsed = parse_proxy(*proxy); !parsed) co_return std::unexpected(other_error(parsed.error()));
  }

  LocalSetup setup{.local_url = url->serialize(),
                   .local_kind = input.local_kind,
                   .max_concurrency = input.max_concurrency,
                   .hours = input.hours,
                   .utc_offset_minutes = input.utc_offset_minutes,
                   .local_key = std::move(local_key),
                   .proxy = std::move(proxy)};
  auto job = [place = service.place, setup = std::move(setup)] { return store_local_setup(place, setup); };
  auto saved = store_result(co_await run_blocking(job));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  const SellSettings& settings = saved->settings;

  AppState& state = app.state();
  bool running = false, replace = false, retune = false;
  std::shared_ptr<const kernel::TunnelCommands> commands;
  {
    auto run = state.running_tunnel.lock();
    if (*run) {
      running = true;
      replace = (*run)->fingerprint != settings_fingerprint(settings, saved->secrets);
      retune = (*run)->max_concurrency != settings.max_concurrency;
      commands = (*run)->commands;
    }
  }
  if (running && replace) {
    if (auto started = start_tunnel(app, service, settings, saved->secrets); !started) {
      co_return std::unexpected(std::move(started.error()));
    }
  } else {
    if (running && retune) {
      if (commands) commands->max_concurrency(settings.max_concurrency);
      auto run = state.running_tunnel.lock();
      if (*run) (*run)->max_concurrency = settings.max_concurrency;
    }
    apply_pause(state, settings, service.clock);
  }
  co_return co_await snapshot_answer(app, service);
}

Task<kernel::Answer> sell_start(const App& app, SellerService service, std::string source_id,
                                std::optional<std::string> source_name) {
  if (!kernel::valid_uuid(source_id)) co_return std::unexpected(other_error("invalid source id"));
  auto load = [] { return load_seller_settings(); };
  auto loaded = co_await run_blocking(load);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!check_local_url(loaded->local_url)) {
    co_return std::unexpected(other_error("choose the tool on this computer first"));
  }

  std::string method = "POST";
  std::string path = "/api/v1/supplier/sources/" + source_id + "/tunnel-token";
  std::optional<Json> body;
  auto data = co_await service.request(std::move(method), std::move(path), std::move(body));
  if (!data) co_return std::unexpected(std::move(data.error()));
  const Json* token = data->is_object() ? json::find_member(*data, "token") : nullptr;
  if (!token || !token->is_string() || token->get_ref<const std::string&>().size() < 5 ||
      !token->get_ref<const std::string&>().starts_with(tunnel_token_prefix)) {
    co_return std::unexpected(other_error("the server sent no tunnel token"));
  }

  auto store = [place = service.place, issued = token->get<std::string>(), source_id, source_name] {
    return store_tunnel_token(place, issued, source_id, source_name);
  };
  auto stored = store_result(co_await run_blocking(store));
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  AppState& state = app.state();
  state.last_status.lock()->reset();
  if (auto started = start_tunnel(app, service, stored->settings, stored->secrets); !started) {
    co_return std::unexpected(std::move(started.error()));
  }
  co_return co_await snapshot_answer(app, service);
}

Task<kernel::Answer> sell_pause(const App& app, SellerService service, bool paused) {
  auto job = [paused] { return set_paused(paused); };
  auto saved = store_result(co_await run_blocking(job));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  apply_pause(app.state(), *saved, service.clock);
  co_return co_await snapshot_answer(app, service);
}

Task<kernel::Answer> sell_stop(const App& app, SellerService service) {
  stop_selling(app.state());
  auto job = []() -> std::expected<bool, std::string> {
    if (auto cleared = clear_selling(); !cleared) return std::unexpected(cleared.error().message);
    return true;
  };
  auto cleared = store_result(co_await run_blocking(job));
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return co_await snapshot_answer(app, service);
}

// ---- Background tasks --------------------------------------------------------------------

Task<void> seller_watch_task(const App& app, SellerService service, std::chrono::milliseconds period) {
  AppState& state = app.state();
  auto load_files = [place = service.place] { return load_seller_files(place); };
  auto files = co_await run_blocking(load_files);
  if (files && files->settings.selling && files->secrets.token) {
    if (auto started = start_tunnel(app, service, files->settings, files->secrets); !started) {
      log::warn(kAppLogTarget, "supplier tunnel did not start: {}", kernel::api_error_text(started.error()));
    }
  }

  // Ticks at fixed points: the first at once; one that is late is still delivered, and
  // the next stays where it was due.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  auto load_settings = [] { return load_seller_settings(); };
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    due += period;
    if (!state.running_tunnel.lock()->has_value()) continue;
    auto settings = co_await run_blocking(load_settings);
    if (settings) apply_pause(state, *settings, service.clock);
  }
}

void emit_action(const App& app, std::string_view action) {
  app.shell().emit("app://action", Json(std::string(action)));
}

Task<void> tray_pause_task(const App& app, SellerService service, bool paused) {
  auto done = co_await sell_pause(app, service, paused);
  if (!done) log::warn(kAppLogTarget, "pause from the tray failed: {}", kernel::api_error_text(done.error()));
  emit_action(app, "refresh");
  app.shell().refresh_tray();
}

Task<void> tray_stop_task(const App& app, SellerService service) {
  auto done = co_await sell_stop(app, service);
  if (!done) log::warn(kAppLogTarget, "stop from the tray failed: {}", kernel::api_error_text(done.error()));
  emit_action(app, "refresh");
  app.shell().refresh_tray();
}

}  // namespace tolvara::supplier_tunnel
