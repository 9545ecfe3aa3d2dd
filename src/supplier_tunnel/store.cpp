#include "supplier_tunnel/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/owner.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using json::Json;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kSecretsFile = "secrets.json";

// --- Reading the two formats -----------------------------------------------------------

// Both ends are required: hours without one of them are unreadable.
std::optional<SellingHours> read_hours(json::RecordReader& r) {
  const Json* v = r.optional_member("hours");
  if (!v) return std::nullopt;
  auto hours = read_selling_hours(*v);
  if (!hours) {
    r.fail(std::move(hours.error()));
    return std::nullopt;
  }
  return std::move(*hours);
}

// --- Folder ------------------------------------------------------------------------------

struct StoreBase {
  fs::path data;
  bool shared_tmp = false;  // the per-user folder inside the temporary folder
};

StoreBase store_base() {
  if (auto x = paths::env("XDG_DATA_HOME"); x && x->starts_with('/')) return {fs::path(*x), false};
  if (auto home = paths::home_dir()) return {*home / ".local/share", false};
  fs::path tmp = paths::env("TMPDIR").value_or("/tmp");
  return {tmp / ("tolvara-" + std::to_string(files::file_uid())), true};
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
  if (!S_ISDIR(st.st_mode) || st.st_uid != files::file_uid() || (st.st_mode & 022) != 0) {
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
    if (auto ec = files::make_folders(dir)) return std::unexpected(StoreError{ec.message()});
  }
  return dir;
}

// --- Secrets -----------------------------------------------------------------------------

// Set while the secrets live in secrets.json and that has been said in the log.
std::atomic<bool> said_private_file{false};

// Every read-change-write of settings.json holds it.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// Every read-change-write of the secrets, and their removal, holds it; taken before the
// settings' lock when both are held.
std::mutex& secrets_mutex() {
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
  auto written = files::write_atomic(
      path, settings_text(settings),
      files::AtomicWrite{.mode = std::nullopt, .links = files::LinkPolicy::write_target, .create_parents = false});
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

Json settings_json(const SellSettings& s) {
  Json out = Json::object();
  out["source_id"] = json::or_null(s.source_id);
  out["source_name"] = json::or_null(s.source_name);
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
  out["utc_offset_minutes"] = json::or_null(s.utc_offset_minutes);
  out["paused"] = s.paused;
  out["selling"] = s.selling;
  return out;
}

std::string settings_text(const SellSettings& s) { return json::pretty(settings_json(s)); }

std::optional<SellSettings> read_settings_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  json::RecordReader r(*parsed, "SellSettings",
                       {"source_id", "source_name", "local_url", "local_kind", "max_concurrency", "hours",
                        "utc_offset_minutes", "paused", "selling"});
  // Optional members read null as absent; the others take their default when absent only.
  const SellSettings defaults;
  SellSettings s;
  s.source_id = r.optional_text("source_id");
  s.source_name = r.optional_text("source_name");
  s.local_url = r.text_or("local_url", defaults.local_url);
  s.local_kind = r.text_or("local_kind", defaults.local_kind);
  const std::uint64_t limit = r.u64_or("max_concurrency", defaults.max_concurrency);
  if (limit > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  s.max_concurrency = static_cast<std::uint32_t>(limit);
  s.hours = read_hours(r);
  s.utc_offset_minutes = r.optional_i32("utc_offset_minutes");
  s.paused = r.flag_or("paused", defaults.paused);
  s.selling = r.flag_or("selling", defaults.selling);
  if (r.error()) return std::nullopt;
  return s;
}

std::string secrets_text(const SellSecrets& s) {
  Json out = Json::object();
  out["token"] = json::or_null(s.token);
  out["token_source"] = json::or_null(s.token_source);
  out["local_key"] = json::or_null(s.local_key);
  out["proxy"] = json::or_null(s.proxy);
  return json::compact(out);
}

std::optional<SellSecrets> read_secrets_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  json::RecordReader r(*parsed, "SellSecrets", {"token", "token_source", "local_key", "proxy"});
  SellSecrets s{r.optional_text("token"), r.optional_text("token_source"), r.optional_text("local_key"),
                r.optional_text("proxy")};
  if (r.error()) return std::nullopt;
  return s;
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

SecretsPlace tunnel_keyring_entry(std::shared_ptr<keyring::Keyring> keyring, std::string_view service_host) {
  if (!keyring) return std::nullopt;
  return TunnelKeyringEntry{std::move(keyring), std::string(paths::kIdentifier),
                            "supplier-tunnel@" + std::string(service_host)};
}

SellSecrets load_sell_secrets(const SecretsPlace& entry) {
  if (entry) {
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

// The secrets' change is kept as a whole: the keyring's entry, then the private file that
// it replaces or that takes its place. The end of the program waits for it.
constexpr auto kSecretsLimit = keyring::kCallLimit + files::kWriteLimit;

std::expected<void, StoreError> save_sell_secrets(const SecretsPlace& entry, const SellSecrets& secrets) {
  runtime::WorkToKeep keep(kSecretsLimit, "the tunnel's secrets being stored");
  const std::string text = secrets_text(secrets);
  std::string keyring_error = "no keyring entry can be made";
  if (entry) {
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

std::optional<std::string> load_local_key(const SecretsPlace& place) { return load_sell_secrets(place).local_key; }

SellerFiles load_seller_files(const SecretsPlace& place) {
  return SellerFiles{load_sell_settings(), load_sell_secrets(place)};
}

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

std::expected<SellerFiles, std::string> store_tunnel_token(const SecretsPlace& place, const std::string& token,
                                                           const std::string& source_id,
                                                           const std::optional<std::string>& source_name) {
  std::lock_guard secrets_lock(secrets_mutex());
  SellSecrets secrets = load_sell_secrets(place);
  secrets.token = token;
  secrets.token_source = source_id;
  if (auto saved = save_sell_secrets(place, secrets); !saved) return std::unexpected(saved.error().message);

  std::lock_guard lock(settings_mutex());
  SellSettings s = load_settings_unlocked();
  s.source_id = source_id;
  s.source_name = source_name && !text::trim_white_space(*source_name).empty() ? source_name : std::nullopt;
  s.selling = true;
  if (auto saved = save_settings_locked(s); !saved) return std::unexpected(saved.error().message);
  return SellerFiles{std::move(s), std::move(secrets)};
}

std::expected<SellerFiles, std::string> store_local_setup(const SecretsPlace& place, const LocalSetup& setup) {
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
  std::lock_guard secrets_lock(secrets_mutex());
  SellSecrets secrets = load_sell_secrets(place);
  secrets.local_key = update_optional_text(secrets.local_key, setup.local_key);
  secrets.proxy = update_optional_text(secrets.proxy, setup.proxy);
  if (auto saved = save_sell_secrets(place, secrets); !saved) return std::unexpected(saved.error().message);
  return SellerFiles{std::move(s), std::move(secrets)};
}

void forget_seller(const SecretsPlace& entry) {
  runtime::WorkToKeep keep(kSecretsLimit + files::kWriteLimit, "the tunnel's secrets being removed");
  std::lock_guard secrets_lock(secrets_mutex());
  if (entry) {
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
