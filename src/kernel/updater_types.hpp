// The updater's state as the page sees it, and a downloaded update waiting to install.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace tolvara::kernel {

struct UpdateStatus {
  std::string phase = "idle";  // idle, checking, up_to_date, downloading, ready, error
  std::string current = TVA_VERSION;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  bool required = false;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> last_checked;  // milliseconds since 1970
  std::optional<std::string> error;
  // The files that an earlier install took out of the program's place and left beside it,
  // as the last check that could look found them; a note beside any phase, not a failure.
  std::vector<std::string> left_aside;
};

// The page's object: phase, current, version, notes, pub_date, required, downloaded,
// total, last_checked, error, left_aside (an array of paths).
json::Json to_json(const UpdateStatus& status);

struct ReadyUpdate {
  UpdateStatus status;
  std::string package;  // the verified package's bytes
};

// desktop.json: the tri-state background preference; unset means the user has not chosen.
struct Prefs {
  std::optional<bool> background;
};

}  // namespace tolvara::kernel
