#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/encoding.hpp"

namespace tolvara::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The text's lines without their line ends; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::copy_n(bytes.begin(), N, out.begin());
}

bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 || len != 64) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view setting) {
  const std::string malformed = "the update key of this build is malformed";
  if (setting.empty()) return std::unexpected(std::string("this build has no update key"));
  if (setting.size() != 152) return std::unexpected(malformed);
  auto text = encoding::base64_decode(setting);
  if (!text) return std::unexpected(malformed);
  auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected(malformed);
  auto key = encoding::base64_decode(lines[1]);
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return std::unexpected(malformed);
  PublicKey out;
  copy_into(out.key_id, std::string_view(*key).substr(2, 8));
  copy_into(out.key, std::string_view(*key).substr(10, 32));
  return out;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const std::string malformed = "the package signature is malformed";
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(malformed);
  }
  auto sig = encoding::base64_decode(lines[1]);
  auto global = encoding::base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::unexpected(malformed);
  Signature out;
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED") {
    out.prehashed = true;
  } else if (alg != "Ed") {
    return std::unexpected(std::string("the package signature uses an unknown algorithm"));
  }
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, *global);
  return out;
}

std::expected<void, std::string> check_signature_record(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id) return std::unexpected(std::string("the package was signed with another key"));
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), signed_part)) {
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  }
  return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view file) {
  if (auto r = check_signature_record(key, sig); !r) return r;
  std::optional<std::string> digest;
  if (sig.prehashed) {
    digest = blake2b512(file);
    if (!digest) return std::unexpected(std::string("the package digest could not be computed"));
  }
  if (!ed25519_verify(key.key, sig.signature.data(), digest ? std::string_view(*digest) : file)) {
    return std::unexpected(std::string("the package signature does not verify"));
  }
  return {};
}

}  // namespace tolvara::updater
