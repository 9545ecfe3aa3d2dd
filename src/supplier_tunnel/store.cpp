#include "supplier_tunnel/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "account/origins.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using json::Json;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kSecretsFile = "secrets.json";

// --- Reading the two formats -----------------------------------------------------------

// One field's value: nothing for a wrong type. Optional fields read null as absent.
using Text = std::optional<std::string>;

std::optional<Text> read_optional_text(const Json& v) {
  if (v.is_null()) return Text{};
  if (!v.is_string()) return std::nullopt;
  return Text{v.get<std::string>()};
}

std::optional<std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::uint32_t> read_u32(const Json& v) {
  auto n = json::as_u64(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::optional<std::int32_t>> read_optional_i32(const Json& v) {
  if (v.is_null()) return std::optional<std::int32_t>{};
  auto n = json::as_i64(v);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return std::optional<std::int32_t>{static_cast<std::int32_t>(*n)};
}

std::optional<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// The record's fields by name, from an object (missing ones null) or from an array of
// exactly that many values; nothing for any other value.
std::optional<std::vector<const Json*>> record_fields(const Json& v, std::initializer_list<std::string_view> names) {
  static const Json null_value;
  std::vector<const Json*> out;
  if (v.is_object()) {
    for (auto name : names) {
      auto it = v.find(std::string(name));
      out.push_back(it == v.end() ? &null_value : &*it);
    }
    return out;
  }
  if (v.is_array() && v.size() == names.size()) {
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  return std::nullopt;
}

// A member that is absent from an object reads as its default rather than as null.
bool absent(const Json& record, const Json* field, std::string_view name) {
  return record.is_object() && !record.contains(std::string(name)) && field->is_null();
}

std::optional<std::optional<SellingHours>> read_hours(const Json& v) {
  if (v.is_null()) return std::optional<SellingHours>{};
  auto fields = record_fields(v, {"start", "end"});
  if (!fields) return std::nullopt;
  // Both are required: an object without one of them is unreadable.
  if (v.is_object() && (!v.contains("start") || !v.contains("end"))) return std::nullopt;
  auto start = read_text(*(*fields)[0]);
  auto end = read_text(*(*fields)[1]);
  if (!start || !end) return std::nullopt;
  return std::optional<SellingHours>{SellingHours{std::move(*start), std::move(*end)}};
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// --- Folder ------------------------------------------------------------------------------

struct StoreBase {
  fs::path data;
  bool shared_tmp = false;  // the per-user folder inside the temporary folder
};

StoreBase store_base() {
  if (auto x = paths::env("XDG_DATA_HOME"); x && x->starts_with('/')) return {fs::path(*x), false};
  if (auto home = paths::home_dir()) return {*home / ".local/share", false};
  fs::path tmp = paths::env("TMPDIR").value_or("/tmp");
  return {tmp / ("tolvara-" + std::to_string(::getuid())), true};
}

// The per-user folder in the temporary folder must be a real folder of ours; anyone could
// have made it first.
std::expected<void, StoreError> check_private_base(const fs::path& dir, bool create) {
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(StoreError{std::error_code(errno, std::generic_category()).message()});
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(StoreError{std::error_code(errno, std::generic_category()).message()});
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return std::unexpected(StoreError{dir.string() + " is not a private folder of this user"});
  }
  return {};
}

// The store folder, checked (and created when asked); an error when it may not be used.
std::expected<fs::path, StoreError> usable_dir(bool create) {
  StoreBase base = store_base();
  if (base.shared_tmp) {
    if (auto ok = check_private_base(base.data, create); !ok) return std::unexpected(ok.error());
  }
  fs::path dir = base.data / paths::kIdentifier / "supplier-tunnel";
  if (create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(StoreError{ec.message()});
  }
  return dir;
}

// --- Keyring -----------------------------------------------------------------------------

struct KeyringSeam {
  std::mutex mu;
  bool set = false;
  std::shared_ptr<account::Keyring> keyring;
};

KeyringSeam& keyring_seam() {
  static KeyringSeam s;
  return s;
}

// Set while the secrets live in secrets.json and that has been said in the log.
std::atomic<bool> said_private_file{false};

// Every read-change-write of settings.json holds it.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

std::optional<fs::path> secrets_path() {
  auto dir = usable_dir(false);
  if (!dir) return std::nullopt;
  return *dir / kSecretsFile;
}

void remove_secrets_file() {
  if (auto path = secrets_path()) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

std::expected<void, StoreError> save_settings_locked(const SellSettings& settings) {
  auto dir = usable_dir(true);
  if (!dir) return std::unexpected(dir.error());
  fs::path path = *dir / kSettingsFile;
  // A file that exists but does not read is kept aside rather than overwritten.
  if (auto old = files::read_file(path); old && !read_settings_text(*old)) {
    files::set_aside_unreadable(path, kStoreLogTarget);
  }
  auto written = files::write_atomic(path, settings_text(settings),
                                     files::AtomicWrite{.mode = std::nullopt,
                                                        .links = files::LinkPolicy::write_target,
                                                        .create_parents = false});
  if (!written) return std::unexpected(StoreError{written.error().message});
  return {};
}

SellSettings load_settings_unlocked() {
  auto dir = usable_dir(false);
  if (!dir) return {};
  auto text = files::read_file(*dir / kSettingsFile);
  if (!text) return {};
  return read_settings_text(*text).value_or(SellSettings{});
}

}  // namespace

std::string_view canonical_local_kind(std::string_view kind) {
  for (auto k : local_kinds) {
    if (k == kind) return k;
  }
  return default_local_kind();
}

std::string_view default_local_kind() { return "custom"; }

std::string settings_text(const SellSettings& s) {
  Json out = Json::object();
  out["source_id"] = nullable(s.source_id);
  out["source_name"] = nullable(s.source_name);
  out["local_url"] = s.local_url;
  out["local_kind"] = s.local_kind;
  out["max_concurrency"] = s.max_concurrency;
  if (s.hours) {
    Json hours = Json::object();
    hours["start"] = s.hours->start;
    hours["end"] = s.hours->end;
    out["hours"] = std::move(hours);
  } else {
    out["hours"] = nullptr;
  }
  out["utc_offset_minutes"] = s.utc_offset_minutes ? Json(*s.utc_offset_minutes) : Json(nullptr);
  out["paused"] = s.paused;
  out["selling"] = s.selling;
  return json::pretty(out);
}

std::optional<SellSettings> read_settings_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  auto fields = record_fields(v, {"source_id", "source_name", "local_url", "local_kind", "max_concurrency", "hours",
                                  "utc_offset_minutes", "paused", "selling"});
  if (!fields) return std::nullopt;
  auto& f = *fields;
  SellSettings s;
  auto source_id = read_optional_text(*f[0]);
  auto source_name = read_optional_text(*f[1]);
  auto hours = read_hours(*f[5]);
  auto offset = read_optional_i32(*f[6]);
  if (!source_id || !source_name || !hours || !offset) return std::nullopt;
  s.source_id = std::move(*source_id);
  s.source_name = std::move(*source_name);
  s.hours = std::move(*hours);
  s.utc_offset_minutes = *offset;
  // Required fields with a default: absent from an object means the default.
  if (!absent(v, f[2], "local_url")) {
    auto url = read_text(*f[2]);
    if (!url) return std::nullopt;
    s.local_url = std::move(*url);
  }
  if (!absent(v, f[3], "local_kind")) {
    auto kind = read_text(*f[3]);
    if (!kind) return std::nullopt;
    s.local_kind = std::move(*kind);
  }
  if (!absent(v, f[4], "max_concurrency")) {
    auto n = read_u32(*f[4]);
    if (!n) return std::nullopt;
    s.max_concurrency = *n;
  }
  if (!absent(v, f[7], "paused")) {
    auto b = read_bool(*f[7]);
    if (!b) return std::nullopt;
    s.paused = *b;
  }
  if (!absent(v, f[8], "selling")) {
    auto b = read_bool(*f[8]);
    if (!b) return std::nullopt;
    s.selling = *b;
  }
  return s;
}

std::string secrets_text(const SellSecrets& s) {
  Json out = Json::object();
  out["token"] = nullable(s.token);
  out["token_source"] = nullable(s.token_source);
  out["local_key"] = nullable(s.local_key);
  out["proxy"] = nullable(s.proxy);
  return json::compact(out);
}

std::optional<SellSecrets> read_secrets_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  auto fields = record_fields(*parsed, {"token", "token_source", "local_key", "proxy"});
  if (!fields) return std::nullopt;
  std::array<Text, 4> values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto v = read_optional_text(*(*fields)[i]);
    if (!v) return std::nullopt;
    values[i] = std::move(*v);
  }
  return SellSecrets{std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3])};
}

fs::path tunnel_dir() {
  StoreBase base = store_base();
  return base.data / paths::kIdentifier / "supplier-tunnel";
}

SellSettings load_sell_settings() { return load_settings_unlocked(); }

std::expected<void, StoreError> save_sell_settings(const SellSettings& settings) {
  std::lock_guard lock(settings_mutex());
  return save_settings_locked(settings);
}

void set_tunnel_keyring(std::shared_ptr<account::Keyring> keyring) {
  auto& s = keyring_seam();
  std::lock_guard lock(s.mu);
  s.keyring = std::move(keyring);
  s.set = true;
}

std::optional<TunnelKeyringEntry> tunnel_keyring_entry() {
  std::shared_ptr<account::Keyring> keyring;
  {
    auto& s = keyring_seam();
    std::lock_guard lock(s.mu);
    if (!s.set) {
      s.keyring = account::secret_service_keyring();
      s.set = true;
    }
    keyring = s.keyring;
  }
  if (!keyring) return std::nullopt;
  return TunnelKeyringEntry{std::move(keyring), std::string(paths::kIdentifier),
                            "supplier-tunnel@" + account::service_host()};
}

SellSecrets load_sell_secrets() {
  if (auto entry = tunnel_keyring_entry()) {
    auto secret = entry->keyring->get(entry->service, entry->user);
    if (!secret) {
      log::warn(kStoreLogTarget, "keychain read failed for the tunnel: {}", secret.error().message);
    } else if (*secret) {
      if (auto read = read_secrets_text(**secret)) return std::move(*read);
    }
  }
  if (auto path = secrets_path()) {
    if (auto text = files::read_private_file(*path)) {
      if (auto read = read_secrets_text(*text)) return std::move(*read);
    }
  }
  return {};
}

std::expected<void, StoreError> save_sell_secrets(const SellSecrets& secrets) {
  const std::string text = secrets_text(secrets);
  std::string keyring_error = "no keyring entry can be made";
  if (auto entry = tunnel_keyring_entry()) {
    auto stored = entry->keyring->set(entry->service, entry->user, text);
    if (stored) {
      remove_secrets_file();
      said_private_file = false;
      return {};
    }
    keyring_error = stored.error().message;
  }
  if (!said_private_file.exchange(true)) {
    log::warn(kStoreLogTarget, "keychain write failed, the tunnel keeps its secrets in a private file: {}",
              keyring_error);
  }
  auto dir = usable_dir(true);
  if (!dir) return std::unexpected(dir.error());
  auto written = files::write_private_file(*dir / kSecretsFile, text);
  if (!written) return std::unexpected(StoreError{written.error().message});
  return {};
}

std::optional<std::string> update_optional_text(const std::optional<std::string>& stored,
                                                const std::optional<std::string>& given) {
  if (!given) return stored;
  auto trimmed = text::trim_white_space(*given);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> load_local_key() { return load_sell_secrets().local_key; }

SellerFiles load_seller_files() { return SellerFiles{load_sell_settings(), load_sell_secrets()}; }

SellSettings load_seller_settings() { return load_sell_settings(); }

std::expected<SellSettings, std::string> set_paused(bool paused) {
  std::lock_guard lock(settings_mutex());
  SellSettings s = load_settings_unlocked();
  s.paused = paused;
  if (auto saved = save_settings_locked(s); !saved) return std::unexpected(saved.error().message);
  return s;
}

std::expected<void, StoreError> clear_selling() {
  std::lock_guard lock(settings_mutex());
  SellSettings s = load_settings_unlocked();
  s.selling = false;
  return save_settings_locked(s);
}

std::expected<SellerFiles, std::string> store_tunnel_token(const std::string& token, const std::string& source_id,
                                                           const std::optional<std::string>& source_name) {
  SellSecrets secrets = load_sell_secrets();
  secrets.token = token;
  secrets.token_source = source_id;
  if (auto saved = save_sell_secrets(secrets); !saved) return std::unexpected(saved.error().message);

  std::lock_guard lock(settings_mutex());
  SellSettings s = load_settings_unlocked();
  s.source_id = source_id;
  s.source_name = source_name && !text::trim_white_space(*source_name).empty() ? source_name : std::nullopt;
  s.selling = true;
  if (auto saved = save_settings_locked(s); !saved) return std::unexpected(saved.error().message);
  return SellerFiles{std::move(s), std::move(secrets)};
}

std::expected<SellerFiles, std::string> store_local_setup(const LocalSetup& setup) {
  SellSettings s;
  {
    std::lock_guard lock(settings_mutex());
    s = load_settings_unlocked();
    std::string_view url = setup.local_url;
    while (url.ends_with('/')) url.remove_suffix(1);
    s.local_url = std::string(url);
    s.local_kind = std::string(canonical_local_kind(setup.local_kind));
    s.max_concurrency = std::clamp<std::uint32_t>(setup.max_concurrency, 1, 64);
    s.hours = setup.hours;
    if (setup.utc_offset_minutes) s.utc_offset_minutes = setup.utc_offset_minutes;
    if (auto saved = save_settings_locked(s); !saved) return std::unexpected(saved.error().message);
  }
  SellSecrets secrets = load_sell_secrets();
  secrets.local_key = update_optional_text(secrets.local_key, setup.local_key);
  secrets.proxy = update_optional_text(secrets.proxy, setup.proxy);
  if (auto saved = save_sell_secrets(secrets); !saved) return std::unexpected(saved.error().message);
  return SellerFiles{std::move(s), std::move(secrets)};
}

void forget_seller() {
  if (auto entry = tunnel_keyring_entry()) {
    if (auto removed = entry->keyring->remove(entry->service, entry->user); !removed) {
      log::warn(kStoreLogTarget, "keychain delete failed for the tunnel: {}", removed.error().message);
    }
  }
  remove_secrets_file();
  std::lock_guard lock(settings_mutex());
  SellSettings s = load_settings_unlocked();
  s.selling = false;
  s.source_id.reset();
  s.source_name.reset();
  (void)save_settings_locked(s);
}

}  // namespace tolvara::supplier_tunnel
