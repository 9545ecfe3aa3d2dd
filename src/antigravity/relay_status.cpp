#include "antigravity/relay_status.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "antigravity/ca.hpp"
#include "antigravity/models.hpp"
#include "antigravity/redirected_hosts.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace tolvara::antigravity {

namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr std::string_view kStatusPath = "/tolvara-connect/relay";
constexpr std::chrono::milliseconds kProbeLimit = 3s;
constexpr std::size_t kMaxProbeAnswer = 1u << 20;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What the model order compares, worked out once per entry.
struct SortKey {
  int family = 3;
  bool unnamed = false;
  std::vector<std::uint32_t> version;
  std::string base;
  int variant = 0;
};

// "3.1" -> {3, 1}; nothing unless the piece is digit groups separated by single dots, each
// below 2^32.
std::optional<std::vector<std::uint32_t>> version_of(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::vector<std::uint32_t> numbers;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = piece.find('.', at);
    std::string_view group = piece.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (group.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : group) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    numbers.push_back(static_cast<std::uint32_t>(value));
    if (end == std::string_view::npos) return numbers;
    at = end + 1;
  }
}

// The first version among the pieces of the base split at white space and "-".
std::vector<std::uint32_t> base_version(std::string_view base) {
  std::size_t at = 0;
  while (at <= base.size()) {
    std::size_t end = at;
    while (end < base.size() && base[end] != '-' && !std::isspace(static_cast<unsigned char>(base[end]))) ++end;
    if (auto version = version_of(base.substr(at, end - at))) return *version;
    at = end + 1;
  }
  return {};
}

int variant_rank(std::string_view variant) {
  std::string v = ascii_lower(variant);
  if (v.empty() || v == "thinking") return 0;
  if (v == "high") return 1;
  if (v == "medium") return 2;
  if (v == "low") return 3;
  return 4;
}

SortKey sort_key(const AntigravityModel& model) {
  SortKey key;
  std::string id = ascii_lower(model.id);
  key.family = id.starts_with("gemini") ? 0 : id.starts_with("claude") ? 1 : id.starts_with("gpt") ? 2 : 3;
  key.unnamed = !model.name;
  if (!model.name) {
    key.base = id;
  } else if (std::size_t open = model.name->find(" ("); open != std::string::npos) {
    key.base = model.name->substr(0, open);
    std::string_view variant = std::string_view(*model.name).substr(open + 2);
    while (variant.ends_with(')')) variant.remove_suffix(1);
    key.variant = variant_rank(variant);
  } else {
    key.base = *model.name;
  }
  key.version = base_version(key.base);
  return key;
}

// Negative when a comes first: larger numbers first, and a longer list before its beginning.
int compare_versions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() > b.size() ? -1 : 1;
}

Json hosts_json(const HostsStatus& hosts) {
  Json out = Json::object();
  out["ours"] = hosts.ours;
  out["older"] = hosts.older;
  out["others"] = hosts.others;
  return out;
}

std::vector<AntigravityModel> antigravity_models(const fs::path& folder, const RelayConfig& config) {
  std::vector<AntigravityModel> models;
  if (auto seen = load_seen_models(folder); seen && !seen->models.empty()) {
    for (const auto& m : seen->models) models.push_back({m.id, m.name, true});
  } else {
    for (const auto& row : default_models()) models.push_back({std::string(row.id), std::string(row.name), false});
  }
  sort_antigravity_models(models);
  std::size_t listed = models.size();
  for (const auto& [id, service_model] : config.models) {
    auto known = std::find_if(models.begin(), models.begin() + static_cast<std::ptrdiff_t>(listed),
                              [&](const AntigravityModel& m) { return m.id == id; });
    if (known == models.begin() + static_cast<std::ptrdiff_t>(listed)) models.push_back({id, std::nullopt, false});
  }
  return models;
}

bool is_current(const Json& answer) {
  const Json* version = json::find_member(answer, "version");
  return version && version->is_string() && version->get<std::string>() == http::kVersion;
}

}  // namespace

RelayPlaces RelayPlaces::of_this_user() { return RelayPlaces{.folder = relay_dir()}; }

void sort_antigravity_models(std::vector<AntigravityModel>& models) {
  if (models.size() < 2) return;
  std::vector<std::pair<SortKey, AntigravityModel>> keyed;
  keyed.reserve(models.size());
  for (auto& m : models) keyed.emplace_back(sort_key(m), std::move(m));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const SortKey& x = a.first;
    const SortKey& y = b.first;
    if (x.family != y.family) return x.family < y.family;
    if (x.unnamed != y.unnamed) return !x.unnamed;
    if (int v = compare_versions(x.version, y.version); v != 0) return v < 0;
    if (x.base != y.base) return x.base < y.base;
    if (x.variant != y.variant) return x.variant < y.variant;
    return a.second.id < b.second.id;
  });
  models.clear();
  for (auto& [key, m] : keyed) models.push_back(std::move(m));
}

Json status_json(const AntigravityStatus& s) {
  Json installed = Json::object();
  installed["ca"] = s.installed.ca;
  installed["ca_every_host"] = s.installed.ca_every_host;
  installed["trusted"] = false;
  installed["hosts"] = hosts_json(s.installed);
  installed["login_item"] = false;
  installed["ca_variable"] = "missing";

  Json models = Json::object();
  for (const auto& [from, to] : s.models) models[from] = to;
  Json agy = Json::array();
  for (const auto& m : s.antigravity_models) {
    Json one = Json::object();
    one["id"] = m.id;
    one["name"] = json::or_null(m.name);
    one["seen"] = m.seen;
    agy.push_back(std::move(one));
  }
  Json listed = Json::array();
  for (const auto& m : s.listed) {
    Json one = Json::object();
    one["model"] = m.model;
    one["name"] = m.name;
    one["id"] = listed_model_id(m.model);
    listed.push_back(std::move(one));
  }

  Json out = Json::object();
  out["supported"] = false;
  out["apps"] = Json::array();
  out["installed"] = std::move(installed);
  out["relay"] = s.relay ? *s.relay : Json(nullptr);
  out["state"] = s.state ? relay_state_json(*s.state) : Json(nullptr);
  out["current"] = s.current;
  out["key_id"] = json::or_null(s.key_id);
  out["key_name"] = json::or_null(s.key_name);
  out["has_key"] = s.has_key;
  out["paused"] = s.paused;
  out["models"] = std::move(models);
  out["antigravity_models"] = std::move(agy);
  out["list_tolvara"] = s.list_tolvara;
  out["listed"] = std::move(listed);
  out["quota_fallback"] = json::or_null(s.quota_fallback);
  out["log_path"] = text::utf8_lossy(s.log_path.native());
  return out;
}

Task<std::optional<Json>> probe_relay(const RelayPlaces& places) {
  fs::path ca = relay_files(places.folder).ca_pem;
  if (!files::read_regular_file(ca, kMaxProbeAnswer)) co_return std::nullopt;

  const http::Client client(http::ClientOptions{.user_agent = http::user_agent(),
                                                .connect_timeout = kProbeLimit,
                                                .timeout = kProbeLimit,
                                                .max_body = kMaxProbeAnswer,
                                                .decompress = false,
                                                .proxy = http::ProxySettings::none()});
  std::string host(kDailyCloudCodeHost);
  std::string port = std::to_string(places.port);
  http::Request request{.url = "https://" + host + ":" + port + std::string(kStatusPath),
                        .timeout = kProbeLimit,
                        .ca_file = ca.string(),
                        .resolve = {host + ":" + port + ":127.0.0.1"}};
  http::Result answer = co_await client.send(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto body = json::parse(answer->body);
  if (!body || !body->is_object()) co_return std::nullopt;
  const Json* relay = json::find_member(*body, "relay");
  if (!relay || !relay->is_string() || relay->get<std::string>() != "tolvara-connect") co_return std::nullopt;
  co_return std::move(*body);
}

Task<AntigravityStatus> build_relay_status(const RelayPlaces& places) {
  AntigravityStatus status;
  const fs::path folder = places.folder;
  RelayConfig config = load_relay_config(folder).value_or(RelayConfig{});

  const fs::path* folder_at = &folder;
  const fs::path* hosts_at = &places.hosts_file;
  auto check_hosts = [folder_at, hosts_at] { return hosts_status_task(*folder_at, *hosts_at); };
  try {
    status.installed = co_await runtime::on_blocking(check_hosts);
  } catch (...) {
    status.installed = HostsStatus{};
  }

  status.relay = co_await probe_relay(places);
  status.current = status.relay && is_current(*status.relay);
  status.state = load_relay_state(folder);

  status.key_id = config.key_id;
  status.key_name = config.key_name;
  status.has_key = config.key_secret.has_value();
  status.paused = config.paused;
  status.models = config.models;
  status.antigravity_models = antigravity_models(folder, config);
  status.list_tolvara = config.list_tolvara;
  status.listed = config.listed;
  status.quota_fallback = config.quota_fallback;
  status.log_path = folder / kRelayLogFile;
  co_return status;
}

Task<kernel::Answer> antigravity_status(RelayPlaces places) {
  co_return status_json(co_await build_relay_status(places));
}

Task<kernel::Answer> antigravity_pause(RelayPlaces places, bool paused) {
  RelayConfig config = load_relay_config(places.folder).value_or(RelayConfig{});
  if (config.paused != paused) {
    config.paused = paused;
    if (auto saved = save_relay_config(config, places.folder); !saved) {
      co_return std::unexpected(kernel::other_error(saved.error().message));
    }
  }
  co_return status_json(co_await build_relay_status(places));
}

}  // namespace tolvara::antigravity
