#include "tools/setup_runner.hpp"

#include "platform/json_record.hpp"

namespace tolvara::tools {

std::expected<RunRequest, std::string> read_run_request(const json::Json& value) {
  json::RecordReader r(value, "RunRequest", {"key_id", "url", "assume_yes", "project_dir"});
  RunRequest request;
  request.key_id = r.optional_text("key_id");
  request.url = r.text("url");
  request.assume_yes = r.flag_or_false("assume_yes");
  request.project_dir = r.optional_text("project_dir");
  if (auto error = r.error()) return std::unexpected(std::move(*error));
  return request;
}

}  // namespace tolvara::tools
