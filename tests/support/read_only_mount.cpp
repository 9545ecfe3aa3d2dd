#include "support/read_only_mount.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace tolvara::test {

std::optional<std::string> ReadOnlyMount::unavailable() {
  const char* own = std::getenv("TVA_PRIVATE_MOUNTS");
  if (own && std::string_view(own) == "1") return std::nullopt;
  return "needs a mount namespace of its own: run under tests/support/private-mounts (root, unshare -m)";
}

ReadOnlyMount::ReadOnlyMount(std::filesystem::path folder) : folder_(std::move(folder)) {
  const char* at = folder_.c_str();
  EXPECT_EQ(::mount(at, at, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(::mount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
}

ReadOnlyMount::~ReadOnlyMount() { ::umount2(folder_.c_str(), MNT_DETACH); }

}  // namespace tolvara::test
