// libFuzzer target: the system hosts file as the relay's status and its rewrite read it,
// whatever another program or a person left in it.
// Finding the block never fails; a text once stripped of our block has none left; adding
// the block gives a text that holds it exactly once and that adding again leaves as it is;
// removing it again gives the stripped text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antigravity/hosts.hpp"
#include "harness.hpp"
#include "platform/text.hpp"

using namespace tolvara;
using namespace tolvara::antigravity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The file is read as text with invalid UTF-8 replaced, as `read_hosts_file` does.
  std::string text = text::utf8_lossy(fuzz::text_of(data, size));
  (void)foreign_host_lines(text);

  std::string stripped = strip_hosts_block(text);
  FUZZ_CHECK(strip_hosts_block(stripped) == stripped);

  std::string added = rewritten_hosts(text, HostsChange::add);
  std::string block = hosts_block(line_ending_of(text));
  std::size_t at = added.find(block);
  FUZZ_CHECK(at != std::string::npos);
  FUZZ_CHECK(added.find(block, at + 1) == std::string::npos);
  FUZZ_CHECK(rewritten_hosts(added, HostsChange::add) == added);
  FUZZ_CHECK(rewritten_hosts(added, HostsChange::remove) == strip_hosts_block(added));
  (void)foreign_host_lines(added);
  return 0;
}
