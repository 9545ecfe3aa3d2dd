// libFuzzer target: the coding tools' configuration files as this program reads them.
// The first byte picks the tool, the rest is the file's text (always UTF-8: the reader
// refuses anything else before this point).
// What a file says never shows more than the key's prefix, and the decision carries a key
// prefix only when pointed at the service, another host only when pointed elsewhere.
// Removing comments changes nothing in a valid JSON text (addresses in strings keep their
// "//") and nothing more in a text that has none left.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/codex_config.hpp"
#include "tools/config_text.hpp"
#include "tools/tool_status.hpp"

namespace {

using namespace tolvara;

constexpr std::string_view kServiceHost = "api.tolvara.com";

// Gemini CLI also reads a ".env" beside its settings: an empty folder has none.
std::filesystem::path empty_folder() {
  static const std::filesystem::path folder = [] {
    char name[] = "/tmp/tva-fuzz-tool-config-XXXXXX";
    return std::filesystem::path(::mkdtemp(name));
  }();
  return folder;
}

void check_decision(const tools::ConfigReading& reading) {
  tools::Decision decision = tools::decide_connection(reading, kServiceHost);
  using tools::Connection;
  FUZZ_CHECK(!decision.key_prefix || decision.connection == Connection::tolvara);
  FUZZ_CHECK(!decision.other_host || decision.connection == Connection::other);
  FUZZ_CHECK(decision.connection != Connection::none || decision.models.empty());
  if (decision.key_prefix) {
    std::string_view key = text::trim_white_space(*reading.key);
    FUZZ_CHECK(key.starts_with(*decision.key_prefix + "-"));
    FUZZ_CHECK(key.size() >= decision.key_prefix->size() + 1 + 8);
  }
  for (const auto& [role, model] : decision.models) FUZZ_CHECK(text::valid_utf8(role) && text::valid_utf8(model));
  if (decision.other_host) FUZZ_CHECK(text::valid_utf8(*decision.other_host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view id = tools::tool_table()[data[0] % tools::tool_table().size()].id;
  std::string text(fuzz::text_of(data + 1, size - 1));
  if (!text::valid_utf8(text)) return 0;

  check_decision(tools::read_tool_config(id, text, empty_folder()));

  std::string stripped = tools::strip_json_comments(text);
  FUZZ_CHECK(tools::strip_json_comments(stripped) == stripped);
  if (json::parse(text)) FUZZ_CHECK(stripped == text);

  for (const auto& [key, value] : tools::parse_env_file(text)) {
    FUZZ_CHECK(key.find('=') == std::string::npos);
    FUZZ_CHECK(text::valid_utf8(value));
  }
  return 0;
}
