// A release server on loopback for the updater's tests: it answers the update manifest
// and serves one package, and signs packages in the minisign format with a key pair made
// for the test.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"

namespace tolvara::test {

// An Ed25519 key pair with a random 8-byte key id.
class SigningKey {
 public:
  SigningKey();
  // Base64 of the two-line public-key text: the build's key setting (152 characters).
  std::string public_setting() const;
  // The minisign signature text of file; prehashed signs its BLAKE2b-512 digest ("ED").
  std::string sign(std::string_view file, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1740787200\tfile:tolvara-connect") const;
  std::array<unsigned char, 8> key_id{};

 private:
  std::string raw_sign(std::string_view message) const;
  std::shared_ptr<EVP_PKEY> key_;
};

class FakeReleaseServer {
 public:
  // How the package's body is sent.
  // trickle: a few bytes now and then, never a stall, and slow enough never to end.
  enum class Body { whole, stall_halfway, trickle };

  FakeReleaseServer();
  std::string origin() const;  // "http://127.0.0.1:{port}"
  std::string package_url() const { return origin() + "/package"; }

  // The manifest's answer: a status and a body.
  void answer_manifest(int status, std::string body);
  // A manifest offering version with the package's address and signature (Base64).
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature_text,
                              const std::string& extra_members = "");
  // The package and how it goes out (in pieces of 16384 bytes, with its length announced).
  void serve_package(std::string bytes, Body body = Body::whole);

  // The request lines ("GET /path HTTP/1.1") of the manifest and of the package.
  std::vector<std::string> manifest_requests() const;
  int package_requests() const { return package_requests_.load(); }

 private:
  void handle(Conn& c);
  mutable std::mutex mu_;
  int manifest_status_ = 204;
  std::string manifest_body_;
  std::string package_;
  Body body_ = Body::whole;
  std::vector<std::string> manifest_requests_;
  std::atomic<int> package_requests_{0};
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace tolvara::test
