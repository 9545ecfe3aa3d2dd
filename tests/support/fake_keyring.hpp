// An in-process keyring for tests: entries in memory, every call counted, and failures
// that a test can switch on per operation.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keyring.hpp"

namespace tolvara::test {

class FakeKeyring final : public keyring::Keyring {
 public:
  std::expected<std::optional<std::string>, keyring::KeyringError> get(std::string_view service,
                                                                       std::string_view user) override;
  std::expected<void, keyring::KeyringError> set(std::string_view service, std::string_view user,
                                                 std::string_view secret) override;
  std::expected<bool, keyring::KeyringError> remove(std::string_view service, std::string_view user) override;

  // Direct access to the stored entries, without counting.
  void put(const std::string& service, const std::string& user, const std::string& secret);
  std::optional<std::string> peek(const std::string& service, const std::string& user) const;

  // While set, the operation fails with this text.
  void fail_get(std::optional<std::string> text);
  void fail_set(std::optional<std::string> text);
  void fail_remove(std::optional<std::string> text);

  int gets() const;
  int sets() const;
  int removes() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mu_;
  std::map<Key, std::string> entries_;
  std::optional<std::string> fail_get_, fail_set_, fail_remove_;
  int gets_ = 0, sets_ = 0, removes_ = 0;
};

}  // namespace tolvara::test
