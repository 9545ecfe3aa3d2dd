// The setup runner's records: the request that starts a run of one of the service's
// setup scripts.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace tolvara::tools {

struct RunRequest {
  std::optional<std::string> key_id;  // the key whose secret the script receives
  std::string url;                    // the script's address
  bool assume_yes = false;            // the script answers its own questions with yes
  std::optional<std::string> project_dir;

  bool operator==(const RunRequest&) const = default;
};

// From {"key_id", "url", "assume_yes", "project_dir"} or an array of the four in that
// order; a null key_id or project_dir is none, a null or absent assume_yes false. The
// error is the reader's text.
std::expected<RunRequest, std::string> read_run_request(const json::Json& value);

}  // namespace tolvara::tools
