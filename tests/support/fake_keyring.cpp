#include "support/fake_keyring.hpp"

namespace tolvara::test {

using keyring::KeyringError;

std::expected<std::optional<std::string>, KeyringError> FakeKeyring::get(std::string_view service,
                                                                         std::string_view user) {
  std::lock_guard lock(mu_);
  ++gets_;
  if (fail_get_) return std::unexpected(KeyringError{*fail_get_});
  auto it = entries_.find({std::string(service), std::string(user)});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, KeyringError> FakeKeyring::set(std::string_view service, std::string_view user,
                                                   std::string_view secret) {
  std::lock_guard lock(mu_);
  ++sets_;
  if (fail_set_) return std::unexpected(KeyringError{*fail_set_});
  entries_[{std::string(service), std::string(user)}] = std::string(secret);
  return {};
}

std::expected<bool, KeyringError> FakeKeyring::remove(std::string_view service, std::string_view user) {
  std::lock_guard lock(mu_);
  ++removes_;
  if (fail_remove_) return std::unexpected(KeyringError{*fail_remove_});
  return entries_.erase({std::string(service), std::string(user)}) > 0;
}

void FakeKeyring::put(const std::string& service, const std::string& user, const std::string& secret) {
  std::lock_guard lock(mu_);
  entries_[{service, user}] = secret;
}

std::optional<std::string> FakeKeyring::peek(const std::string& service, const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({service, user});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FakeKeyring::fail_get(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_get_ = std::move(text);
}
void FakeKeyring::fail_set(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_set_ = std::move(text);
}
void FakeKeyring::fail_remove(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  fail_remove_ = std::move(text);
}

int FakeKeyring::gets() const {
  std::lock_guard lock(mu_);
  return gets_;
}
int FakeKeyring::sets() const {
  std::lock_guard lock(mu_);
  return sets_;
}
int FakeKeyring::removes() const {
  std::lock_guard lock(mu_);
  return removes_;
}

}  // namespace tolvara::test
