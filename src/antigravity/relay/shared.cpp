#include "antigravity/relay/shared.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace tolvara::antigravity {
namespace {

constexpr std::size_t kModelChars = 120;
constexpr std::size_t kMessageChars = 300;

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{.seconds = st.st_mtim.tv_sec,
                   .nanoseconds = st.st_mtim.tv_nsec,
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .size = static_cast<std::uint64_t>(st.st_size)};
}

// Roads that this build does not carry yet.
RelayResponse not_built(std::string_view what) {
  return google_error_response(501, "UNIMPLEMENTED",
                               std::string("TOLVARA Connect: this relay cannot ") + std::string(what) + " yet.");
}

}  // namespace

RelayClocks RelayClocks::system() {
  return RelayClocks{.unix_now = [] { return tolvara::unix_now(); },
                     .monotonic = [] { return std::chrono::steady_clock::now(); }};
}

RelayShared::RelayShared(fs::path folder, std::vector<std::string> host_list, std::shared_ptr<GoogleResolver> resolver,
                         RenamedModels renamed_models, RelayClocks clocks)
    : dir(std::move(folder)),
      hosts(std::move(host_list)),
      google_resolver(std::move(resolver)),
      clock(std::move(clocks)),
      started_at(clock.unix_now()),
      renamed(std::move(renamed_models)) {}

RelayConfig current_relay_config(RelayShared& shared) {
  std::optional<FileStamp> stamp = stamp_of(shared.dir / kRelayConfigFile);
  std::lock_guard lock(shared.config_mu);
  auto& cache = shared.config_cache;
  if (!cache.loaded || cache.stamp != stamp) {
    cache.config = load_relay_config(shared.dir).value_or(RelayConfig{});
    cache.stamp = stamp;
    cache.loaded = true;
  }
  return cache.config;
}

void record_turn(RelayShared& shared, std::string_view model, std::optional<std::string> target,
                 std::optional<int> status, bool google_quota, std::chrono::steady_clock::time_point started) {
  auto elapsed = shared.clock.monotonic() - started;
  auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  json::Json record = json::Json::object();
  record["at"] = shared.clock.unix_now();
  record["model"] = std::string(text::cut_chars(model, kModelChars));
  record["to"] = target ? "tolvara" : "google";
  record["target"] = json::or_null(target);
  record["status"] = json::or_null(status);
  record["ms"] = ms;
  if (google_quota) record["google_quota"] = true;

  std::lock_guard lock(shared.recent_mu);
  if (shared.recent.size() >= kRecentTurns) shared.recent.pop_front();
  shared.recent.push_back(std::move(record));
}

void record_failure(RelayShared& shared, std::string_view kind, std::optional<int> status, std::string_view message) {
  shared.failures.fetch_add(1);
  json::Json record = json::Json::object();
  record["kind"] = std::string(kind);
  record["status"] = json::or_null(status);
  record["message"] = std::string(text::cut_chars(message, kMessageChars));
  record["at"] = shared.clock.unix_now();
  std::lock_guard lock(shared.last_error_mu);
  shared.last_error = std::move(record);
}

RelayResponse json_answer(int status, const json::Json& value) {
  RelayResponse r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json; charset=UTF-8"});
  r.body = json::compact(value);
  return r;
}

RelayResponse google_error_response(int status, std::string_view status_name, std::string_view message) {
  json::Json error = json::Json::object();
  error["code"] = status;
  error["message"] = std::string(message);
  error["status"] = std::string(status_name);
  json::Json body = json::Json::object();
  body["error"] = std::move(error);
  return json_answer(status, body);
}

json::Json relay_status(RelayShared& shared) {
  RelayConfig config = current_relay_config(shared);
  json::Json out = json::Json::object();
  out["relay"] = "tolvara-connect";
  out["version"] = TVA_VERSION;
  out["pid"] = static_cast<std::int64_t>(::getpid());
  out["started_at"] = shared.started_at;
  out["key"] = config.key_secret.has_value();
  out["mapped"] = config.models.size();
  out["paused"] = config.paused;
  out["listed"] = config.list_tolvara ? config.listed.size() : 0;
  {
    std::lock_guard lock(shared.listing_mu);
    out["listing"] = shared.listing ? *shared.listing : json::Json(nullptr);
  }
  out["to_tolvara"] = shared.to_tolvara.load();
  out["to_google"] = shared.to_google.load();
  out["failures"] = shared.failures.load();
  {
    std::lock_guard lock(shared.last_error_mu);
    out["last_error"] = shared.last_error ? *shared.last_error : json::Json(nullptr);
  }
  json::Json recent = json::Json::array();
  {
    std::lock_guard lock(shared.recent_mu);
    for (const auto& r : shared.recent) recent.push_back(r);
  }
  out["recent"] = std::move(recent);
  out["quota_fallback"] = json::or_null(config.quota_fallback);
  json::Json quota = json::Json::array();
  auto now = shared.clock.monotonic();
  {
    std::lock_guard lock(shared.quota_mu);
    for (const auto& [model, reset] : shared.out_of_quota) {
      if (reset > now) quota.push_back(model);
    }
  }
  out["out_of_quota"] = std::move(quota);
  return out;
}

std::optional<std::string> model_from_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1internal/models/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view model = rest.substr(0, colon);
  if (model.empty() || model.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(model);
}

Route route_request(std::string_view method, std::string_view uri) {
  std::string_view path = uri_path(uri);
  if (path == "/tolvara-connect/relay") return {Road::status, std::nullopt};
  if (method != "POST") return {Road::google, std::nullopt};
  if (path.starts_with("/v1internal:")) {
    if (path == "/v1internal:generateContent") return {Road::turn, std::nullopt};
    if (path == "/v1internal:streamGenerateContent") return {Road::streamed_turn, std::nullopt};
    if (path == "/v1internal:fetchAvailableModels") return {Road::model_list, std::nullopt};
    return {Road::google, std::nullopt};
  }
  if (auto model = model_from_path(path)) {
    std::string_view action = path.substr(path.rfind(':') + 1);
    if (action == "generateContent") return {Road::turn, std::move(model)};
    if (action == "streamGenerateContent") return {Road::streamed_turn, std::move(model)};
  }
  return {Road::google, std::nullopt};
}

Task<RelayResponse> handle_request(std::shared_ptr<RelayShared> shared, RelayRequest request) {
  Route route = route_request(request.method, request.uri);
  switch (route.road) {
    case Road::status: co_return json_answer(200, relay_status(*shared));
    case Road::turn:
    case Road::streamed_turn: co_return not_built("send model turns");
    case Road::model_list: co_return not_built("rewrite the model list");
    case Road::google: break;
  }
  co_return not_built("pass requests on to Google");
}

}  // namespace tolvara::antigravity
