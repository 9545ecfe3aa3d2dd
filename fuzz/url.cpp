// libFuzzer target: the address reader.
// An address that reads writes out as printable ASCII, and that text reads as the same
// address and writes out unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "platform/url.hpp"

namespace {

using namespace tolvara;

bool same(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query &&
         a.fragment == b.fragment;
}

bool printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto address = url::parse(fuzz::text_of(data, size));
  if (!address) return 0;
  std::string written = address->serialize();
  FUZZ_CHECK(printable_ascii(written));
  auto again = url::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*again, *address));
  FUZZ_CHECK(again->serialize() == written);
  (void)url::query_pairs(*address);
  return 0;
}
