// The keyring on the freedesktop Secret Service (gnome-keyring, KWallet, KeePassXC).
#include <libsecret/secret.h>

#include "platform/keyring.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"

namespace tolvara::keyring {
namespace {

// Entries are found by two attributes, the service and the user name, under the
// program's own schema.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    static const std::string name = std::string(paths::kIdentifier) + ".Secret";
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

KeyringError take_error(GError* error) {
  KeyringError out{error && error->message ? error->message : "the keyring failed"};
  if (error) g_error_free(error);
  return out;
}

class SecretServiceKeyring final : public Keyring {
 public:
  std::expected<std::optional<std::string>, KeyringError> get(std::string_view service,
                                                              std::string_view user) override {
    const std::string s(service), u(user);
    GHashTable* attributes = secret_attributes_build(schema(), "service", s.c_str(), "user", u.c_str(), nullptr);
    GError* error = nullptr;
    // No unlock is asked for: a locked keyring is a failure, not a prompt.
    GList* items =
        secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return std::unexpected(take_error(error));

    std::expected<std::optional<std::string>, KeyringError> out = std::optional<std::string>();
    if (items) {
      auto* item = static_cast<SecretItem*>(items->data);
      if (secret_item_get_locked(item)) {
        out = std::unexpected(KeyringError{"the keyring is locked"});
      } else if (SecretValue* value = secret_item_get_secret(item)) {
        if (const gchar* text = secret_value_get_text(value))
          out = std::optional<std::string>(text);
        else
          out = std::unexpected(KeyringError{"the stored secret is not text"});
        secret_value_unref(value);
      } else {
        out = std::unexpected(KeyringError{"the stored secret could not be read"});
      }
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  std::expected<void, KeyringError> set(std::string_view service, std::string_view user,
                                        std::string_view secret) override {
    runtime::WorkToKeep keep(kCallLimit, "a keyring write");
    const std::string s(service), u(user), v(secret);
    const std::string label = s + ": " + u;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr,
                                             &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (!ok || error) return std::unexpected(take_error(error));
    return {};
  }

  std::expected<bool, KeyringError> remove(std::string_view service, std::string_view user) override {
    runtime::WorkToKeep keep(kCallLimit, "a keyring delete");
    const std::string s(service), u(user);
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<Keyring> secret_service_keyring() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace tolvara::keyring
