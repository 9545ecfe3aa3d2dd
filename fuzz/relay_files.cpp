// libFuzzer target: the files of the relay folder, which the desktop program and the relay
// process both read and either may find damaged: relay.json, relay-state.json, ca.json and
// models.json. The same text goes to every reader.
// Reading never fails; what reads writes out to text that reads as the same value, and
// writing that value again gives the same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "antigravity/ca.hpp"
#include "antigravity/models.hpp"
#include "antigravity/relay_files.hpp"
#include "harness.hpp"

namespace {

using namespace tolvara;
using namespace tolvara::antigravity;

template <class Value>
void check_round_trip(std::string_view text, std::optional<Value> (*read)(std::string_view),
                      std::string (*write)(const Value&)) {
  std::optional<Value> value = read(text);
  if (!value) return;
  std::string written = write(*value);
  std::optional<Value> again = read(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(write(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  check_round_trip<RelayConfig>(text, relay_config_from_text, relay_config_text);
  check_round_trip<RelayState>(text, relay_state_from_text, relay_state_text);
  check_round_trip<CaInfo>(text, ca_info_from_text, write_ca_info);
  if (auto info = ca_info_from_text(text)) (void)ca_covers_all_hosts(info->hosts);
  check_round_trip<SeenModels>(text, seen_models_from_text, seen_models_text);
  return 0;
}
