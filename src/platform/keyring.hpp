// The desktop keyring: secrets stored by service and user name. That an entry does not
// exist is an ordinary answer, told apart from a failure of the keyring itself.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvara::keyring {

// How long one call to the keyring may take: the session bus's own limit for a call.
inline constexpr std::chrono::seconds kCallLimit{25};

struct KeyringError {
  std::string message;  // the keyring's own text; never holds a secret
};

class Keyring {
 public:
  virtual ~Keyring() = default;

  // The entry's secret, or nothing when there is no such entry.
  virtual std::expected<std::optional<std::string>, KeyringError> get(std::string_view service,
                                                                      std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, KeyringError> set(std::string_view service, std::string_view user,
                                                std::string_view secret) = 0;
  // True when an entry was deleted, false when there was none.
  virtual std::expected<bool, KeyringError> remove(std::string_view service, std::string_view user) = 0;
};

// The freedesktop Secret Service through libsecret. Its calls block (they talk to the
// session bus) and may be made from any thread. Each write (set, remove) is work to keep:
// the end of the program waits for it, within kCallLimit.
std::shared_ptr<Keyring> secret_service_keyring();

}  // namespace tolvara::keyring
