#include "tools/profiles.hpp"

#include "platform/json_record.hpp"

namespace tolvara::tools {

std::expected<Profile, std::string> read_profile(const json::Json& value) {
  json::RecordReader r(value, "Profile", {"id", "tool", "tool_label", "name", "key_id", "models", "created_at"});
  Profile profile;
  profile.id = r.text("id");
  profile.tool = r.text("tool");
  profile.tool_label = r.text_or("tool_label", "");
  profile.name = r.text("name");
  profile.key_id = r.text("key_id");
  profile.models = r.text_map_or_empty("models");
  profile.created_at = r.u64_or("created_at", 0);
  if (auto error = r.error()) return std::unexpected(std::move(*error));
  return profile;
}

}  // namespace tolvara::tools
