// device-keys.json: the API keys made on this computer, oldest first. Every command reads
// the file afresh; the commands that change it do so under one process-wide lock, so that
// concurrent changes are not lost, and replace the file whole, so that no reader meets a
// half-written one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api_error.hpp"
#include "platform/json.hpp"

namespace tolvara::account {

struct DeviceKey {
  std::string id;
  std::string name;
  std::optional<std::string> tool;
  std::uint64_t created_at = 0;

  bool operator==(const DeviceKey&) const = default;
};

inline constexpr std::string_view kDeviceKeysFile = "device-keys.json";

// The list in the text, or nothing when the text is not one array of records.
std::optional<std::vector<DeviceKey>> parse_device_keys(std::string_view text);

// The list in the file; a missing, unreadable or malformed file reads as an empty list.
std::vector<DeviceKey> load_device_keys(const std::filesystem::path& path);

// Writes the list (pretty, two-space indent, "[]" when empty, no final newline).
kernel::ApiResult<void> save_device_keys(const std::filesystem::path& path, const std::vector<DeviceKey>& keys);

json::Json device_keys_json(const std::vector<DeviceKey>& keys);

// Read, change and write under the process-wide lock of the file. change returns false to
// leave the file untouched. A file that is there but cannot be read as a list is moved
// aside (".bad") before it is written over. Blocking: call it on the blocking pool.
kernel::ApiResult<void> update_device_keys(const std::filesystem::path& path,
                                           const std::function<bool(std::vector<DeviceKey>&)>& change);

}  // namespace tolvara::account
