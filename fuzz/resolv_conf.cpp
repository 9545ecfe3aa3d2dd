// libFuzzer target: /etc/resolv.conf as the relay's own name resolution reads it, whatever
// the system's network tools wrote there.
// Reading never fails; settings that read name at least one name server and keep their
// options within the C library's bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "antigravity/relay/resolver.hpp"
#include "harness.hpp"

using namespace tolvara;
using namespace tolvara::antigravity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto conf = parse_resolv_conf(fuzz::text_of(data, size));
  if (!conf) {
    FUZZ_CHECK(!conf.error().empty());
    return 0;
  }
  FUZZ_CHECK(!conf->nameservers.empty());
  FUZZ_CHECK(conf->ndots >= 0 && conf->ndots <= 15);
  FUZZ_CHECK(conf->timeout_seconds >= 1 && conf->timeout_seconds <= 30);
  FUZZ_CHECK(conf->attempts >= 1 && conf->attempts <= 5);
  for (const auto& name : conf->search) FUZZ_CHECK(!name.empty());
  return 0;
}
