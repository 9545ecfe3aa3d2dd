// libFuzzer target: the updater's readers of outside text. The first byte picks the reader:
// 0 the release manifest, 1 a package signature, 2 the build's key setting; the rest is
// the text. What a reader accepts keeps the promises its callers rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness.hpp"
#include "platform/semver.hpp"
#include "updater/facility.hpp"
#include "updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvara;
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  const updater::PublicKey key{};  // key id of zeros, so that a signature can name it
  switch (data[0] % 3) {
    case 0: {
      auto offer = updater::read_manifest(text, key);
      if (offer && *offer) {
        const updater::Offer& o = **offer;
        auto version = semver::parse(o.version);
        FUZZ_CHECK(version.has_value());
        FUZZ_CHECK(semver::compare(*version, *semver::parse(TVA_VERSION)) > 0);
        FUZZ_CHECK(o.manifest.is_object());
        FUZZ_CHECK(o.signature.key_id == key.key_id);
      }
      break;
    }
    case 1: {
      auto signature = updater::parse_signature(text);
      if (signature) {
        FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos);
        // Checking against a key never accepts what no one signed.
        FUZZ_CHECK(!updater::verify(key, *signature, text));
      }
      break;
    }
    default: {
      auto parsed = updater::parse_public_key(text);
      if (parsed) FUZZ_CHECK(text.size() == 152);
      break;
    }
  }
  return 0;
}
