// libFuzzer target: the system hosts file as the relay's status and its rewrite read it,
// whatever another program or a person left in it.
// Finding the block never fails; a text once stripped of our block has none left (when its
// line ending stays the same); adding the block puts it in once; adding it again changes
// that text at most once (a run of blank lines before the block becomes one), and never
// after that.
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
  // The line ending is the text's own: a text whose only "\r\n" was inside the block reads
  // its lines differently once stripped, so that case promises nothing more.
  if (line_ending_of(stripped) != line_ending_of(text)) return 0;
  FUZZ_CHECK(strip_hosts_block(stripped) == stripped);

  // The block's text may also stand inside other lines (a marker that does not begin its
  // line is not ours); adding puts it in exactly once more than the stripped text holds.
  std::string added = rewritten_hosts(text, HostsChange::add);
  std::string block = hosts_block(line_ending_of(text));
  auto count = [&block](std::string_view in) {
    std::size_t n = 0;
    for (std::size_t at = in.find(block); at != std::string_view::npos; at = in.find(block, at + 1)) ++n;
    return n;
  };
  FUZZ_CHECK(count(added) == count(stripped) + 1);
  std::string again = rewritten_hosts(added, HostsChange::add);
  FUZZ_CHECK(rewritten_hosts(again, HostsChange::add) == again);
  (void)foreign_host_lines(added);
  return 0;
}
