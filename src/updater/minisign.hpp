// Minisign signatures (Ed25519), checked with OpenSSL.
//
// Public key: Base64 of the two-line text "untrusted comment: ..." and Base64 of
// "Ed" + 8-byte key id + 32-byte key (152 Base64 characters in all).
// Signature text: "untrusted comment: ...", Base64 of algorithm + key id + 64-byte
// signature, "trusted comment: ...", Base64 of the 64-byte global signature. Algorithm "Ed"
// signs the file itself, "ED" its BLAKE2b-512 digest; the global signature covers the
// signature followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvara::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The build's key setting: exactly 152 Base64 characters of a minisign public-key text.
std::expected<PublicKey, std::string> parse_public_key(std::string_view setting);

// A minisign signature text (not Base64-wrapped).
std::expected<Signature, std::string> parse_signature(std::string_view text);

// The key id and the global signature over the signature and its trusted comment: what can
// be checked before the file is there.
std::expected<void, std::string> check_signature_record(const PublicKey& key, const Signature& sig);

// Everything: key id, trusted comment and the file's own signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view file);

}  // namespace tolvara::updater
