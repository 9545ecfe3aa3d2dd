// What the seller chose, kept across restarts: the plain settings in settings.json, and
// the tunnel token, the local tool's key and the proxy address in the desktop keyring
// (in an owner-only secrets.json beside the settings while the keyring cannot take them).
// Also the table of local tool kinds.
//
// Every read goes to the disk and the keyring afresh; every operation blocks, so callers
// run them on the blocking pool. Changes of settings.json are made under one process-wide
// lock, and changes of the secrets (forgetting them included) under another, so that two
// of them never lose each other's change.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/keyring.hpp"
#include "supplier_tunnel/seller_records.hpp"

namespace tolvara::supplier_tunnel {

namespace fs = std::filesystem;

inline constexpr std::string_view kStoreLogTarget = "tolvara_connect_lib::supplier_tunnel";

// The kinds of local tool, in table order; the first six are probed for on this computer.
inline constexpr std::array<std::string_view, 7> local_kinds = {"9router",  "cliproxyapi", "litellm", "ollama",
                                                                "lmstudio", "newapi",      "custom"};

// The table's entry equal to the text byte for byte, else "custom".
std::string_view canonical_local_kind(std::string_view kind);
std::string_view default_local_kind();

struct SellSettings {
  std::optional<std::string> source_id;
  std::optional<std::string> source_name;
  std::string local_url;
  std::string local_kind = std::string(default_local_kind());
  std::uint32_t max_concurrency = 4;
  std::optional<SellingHours> hours;
  std::optional<std::int32_t> utc_offset_minutes;
  bool paused = false;
  bool selling = false;
  bool operator==(const SellSettings&) const = default;
};

// Secrets: never logged, shown or put in an error text.
struct SellSecrets {
  std::optional<std::string> token;
  std::optional<std::string> token_source;
  std::optional<std::string> local_key;
  std::optional<std::string> proxy;
  bool operator==(const SellSecrets&) const = default;
};

// The formats of settings.json (pretty) and of the secrets (compact). Readers take an
// object (other members ignored) or an array of the fields in order; a member given twice
// or of the wrong type makes the whole text unreadable (nothing).
json::Json settings_json(const SellSettings& settings);
std::string settings_text(const SellSettings& settings);
std::optional<SellSettings> read_settings_text(std::string_view text);
std::string secrets_text(const SellSecrets& secrets);
std::optional<SellSecrets> read_secrets_text(std::string_view text);

// {data folder}/{identifier}/supplier-tunnel, where the data folder is $XDG_DATA_HOME when
// absolute, else ~/.local/share, else (no home folder) a per-user folder "tolvara-{uid}" of
// the temporary folder. Not created.
fs::path tunnel_dir();

struct StoreError {
  std::string message;
};

// settings.json; every field at its default when the file is missing or unreadable.
SellSettings load_sell_settings();
// Creates the folder when missing and replaces settings.json whole. A file that could not
// be read is first kept aside as settings.json.bad.
std::expected<void, StoreError> save_sell_settings(const SellSettings& settings);

struct TunnelKeyringEntry {
  std::shared_ptr<keyring::Keyring> keyring;
  std::string service;  // the program's identifier
  std::string user;     // "supplier-tunnel@" + the service's host
};
// Where the secrets go: the entry in the given keyring for the service's API host (lower
// case, "[::1]" for an IPv6 address). Nothing when no keyring can be used (nullptr).
using SecretsPlace = std::optional<TunnelKeyringEntry>;
SecretsPlace tunnel_keyring_entry(std::shared_ptr<keyring::Keyring> keyring, std::string_view service_host);

// The keyring's secrets, else those of secrets.json, else none.
SellSecrets load_sell_secrets(const SecretsPlace& place);
// Into the keyring (then secrets.json goes); when the keyring cannot take them, into
// secrets.json (owner-only), said once in the log.
std::expected<void, StoreError> save_sell_secrets(const SecretsPlace& place, const SellSecrets& secrets);

// Given absent: the stored value stays; given blank: cleared; else the text trimmed.
std::optional<std::string> update_optional_text(const std::optional<std::string>& stored,
                                                const std::optional<std::string>& given);

// The store's units of blocking work.
std::optional<std::string> load_local_key(const SecretsPlace& place);
struct SellerFiles {
  SellSettings settings;
  SellSecrets secrets;
};
SellerFiles load_seller_files(const SecretsPlace& place);
SellSettings load_seller_settings();
std::expected<SellSettings, std::string> set_paused(bool paused);
std::expected<void, StoreError> clear_selling();
std::expected<SellerFiles, std::string> store_tunnel_token(const SecretsPlace& place, const std::string& token,
                                                           const std::string& source_id,
                                                           const std::optional<std::string>& source_name);

struct LocalSetup {
  std::string local_url;
  std::string local_kind;
  std::uint32_t max_concurrency = 0;
  std::optional<SellingHours> hours;
  std::optional<std::int32_t> utc_offset_minutes;
  std::optional<std::string> local_key;
  std::optional<std::string> proxy;
};
std::expected<SellerFiles, std::string> store_local_setup(const SecretsPlace& place, const LocalSetup& setup);

// After sign-out: the secrets go (keyring entry and secrets.json), and the settings keep
// everything but the source and the selling switch.
void forget_seller(const SecretsPlace& place);

}  // namespace tolvara::supplier_tunnel
