// libFuzzer target: form-encoded queries.
// Pairs read from any text write out and read back the same. Pairs of any bytes written
// out read back as their UTF-8 form (other bytes as U+FFFD); the first few also after
// being appended one by one to an address's query and travelling through writing and
// reading the address. (Each append rewrites the whole query, so appending every pair of
// a long input would make one run quadratic in its size.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "harness.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

using namespace tolvara;

namespace {

constexpr std::size_t kAppendedPairs = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  url::Pairs read = url::parse_form(fuzz::text_of(data, size));
  FUZZ_CHECK(url::parse_form(url::serialize_form(read)) == read);

  FuzzedDataProvider input(data, size);
  url::Pairs written, expected;
  auto address = url::parse(input.ConsumeBool() ? "https://tolvara.test/history?page=2" : "tolvara://auth/callback");
  FUZZ_CHECK(address.has_value());
  url::Pairs in_address = url::query_pairs(*address);
  while (input.remaining_bytes() > 0) {
    std::string name = input.ConsumeRandomLengthString(64);
    std::string value = input.ConsumeRandomLengthString(256);
    expected.emplace_back(text::utf8_lossy(name), text::utf8_lossy(value));
    if (written.size() < kAppendedPairs) {
      url::append_query_pair(*address, name, value);
      in_address.push_back(expected.back());
    }
    written.emplace_back(std::move(name), std::move(value));
  }
  FUZZ_CHECK(url::parse_form(url::serialize_form(written)) == expected);

  auto again = url::parse(address->serialize());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(url::query_pairs(*again) == in_address);
  return 0;
}
