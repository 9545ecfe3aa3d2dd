// A folder made read-only by a read-only bind mount of itself, as a data folder on a
// read-only file system is (permission bits would not stop root). Only in a mount namespace
// of the test's own: the test program runs under tests/support/private-mounts, which says so
// with TVA_PRIVATE_MOUNTS=1; elsewhere `available()` gives the reason to skip.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvara::test {

class ReadOnlyMount {
 public:
  // Why a test cannot mount here; nothing when it can.
  static std::optional<std::string> unavailable();
  // Mounts the folder over itself read-only; the mount goes with the object.
  explicit ReadOnlyMount(std::filesystem::path folder);
  ~ReadOnlyMount();
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace tolvara::test
