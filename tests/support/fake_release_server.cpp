#include "support/fake_release_server.hpp"

#include <chrono>
#include <thread>

#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>

#include "platform/encoding.hpp"

namespace tolvara::test {

SigningKey::SigningKey() {
  key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key_ || RAND_bytes(key_id.data(), static_cast<int>(key_id.size())) != 1) {
    throw std::runtime_error("cannot make a signing key");
  }
}

std::string SigningKey::public_setting() const {
  unsigned char pk[32];
  std::size_t len = sizeof pk;
  EVP_PKEY_get_raw_public_key(key_.get(), pk, &len);
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | key_id[static_cast<std::size_t>(i)];
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(id));
  std::string line = "Ed" + std::string(reinterpret_cast<const char*>(key_id.data()), 8) +
                     std::string(reinterpret_cast<const char*>(pk), 32);
  std::string text = "untrusted comment: minisign public key " + std::string(hex) + "\n" + encoding::base64(line);
  return encoding::base64(text);
}

std::string SigningKey::raw_sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1) {
    throw std::runtime_error("cannot sign");
  }
  return std::string(reinterpret_cast<const char*>(sig), len);
}

std::string SigningKey::sign(std::string_view file, bool prehashed, std::string trusted_comment) const {
  std::string signed_bytes(file);
  if (prehashed) {
    unsigned char digest[64];
    unsigned int len = 0;
    EVP_Digest(file.data(), file.size(), digest, &len, EVP_blake2b512(), nullptr);
    signed_bytes.assign(reinterpret_cast<const char*>(digest), len);
  }
  std::string sig = raw_sign(signed_bytes);
  std::string global = raw_sign(sig + trusted_comment);
  std::string line = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(key_id.data()), 8) + sig;
  return "untrusted comment: signature from the test key\n" + encoding::base64(line) + "\ntrusted comment: " +
         trusted_comment + "\n" + encoding::base64(global) + "\n";
}

FakeReleaseServer::FakeReleaseServer()
    : server_(std::make_unique<LoopbackServer>([this](Conn& c) { handle(c); })) {}

std::string FakeReleaseServer::origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

void FakeReleaseServer::answer_manifest(int status, std::string body) {
  std::lock_guard l(mu_);
  manifest_status_ = status;
  manifest_body_ = std::move(body);
}

std::string FakeReleaseServer::manifest(const std::string& version, const std::string& url,
                                        const std::string& signature_text, const std::string& extra_members) {
  return R"({"version":")" + version + R"(","notes":"Faster start","pub_date":"2025-03-01T00:00:00Z","url":")" + url +
         R"(","signature":")" + encoding::base64(signature_text) + "\"" + extra_members + "}";
}

void FakeReleaseServer::serve_package(std::string bytes, Body body) {
  std::lock_guard l(mu_);
  package_ = std::move(bytes);
  body_ = body;
}

std::vector<std::string> FakeReleaseServer::manifest_requests() const {
  std::lock_guard l(mu_);
  return manifest_requests_;
}

void FakeReleaseServer::handle(Conn& c) {
  auto request = c.read_request();
  if (!request) return;
  std::string line = request->substr(0, request->find("\r\n"));
  if (line.starts_with("GET /package ")) {
    ++package_requests_;
    std::string package;
    Body body;
    {
      std::lock_guard l(mu_);
      package = package_;
      body = body_;
    }
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\nConnection: close\r\n\r\n");
    if (body == Body::trickle) {
      for (std::size_t at = 0; at < package.size() && c.write(std::string_view(package).substr(at, 64)); at += 64) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    std::size_t stop = body == Body::stall_halfway ? package.size() / 2 : package.size();
    for (std::size_t at = 0; at < stop; at += 16384) {
      if (!c.write(std::string_view(package).substr(at, std::min<std::size_t>(16384, stop - at)))) return;
    }
    // A stalled body: nothing more until the client gives up and closes.
    if (body == Body::stall_halfway) {
      while (!c.read_some().empty()) {
      }
    }
    return;
  }
  int status;
  std::string body;
  {
    std::lock_guard l(mu_);
    manifest_requests_.push_back(line);
    status = manifest_status_;
    body = manifest_body_;
  }
  c.write(status == 204 ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n" : http_answer(status, body));
}

}  // namespace tolvara::test
