// X.509 building blocks of the relay's certificate authority, on OpenSSL: P-256 keys in
// PKCS#8, the authority and server certificate profiles, serials, key identifiers, PEM.
// Errors are the generator's own descriptions.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tolvara::antigravity {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

using Time = std::chrono::system_clock::time_point;

template <class T>
using CertResult = std::expected<T, std::string>;

// What we tried and OpenSSL's reason for the failure. The thread's error queue is emptied
// so that no later call reports it again.
std::string openssl_failure(std::string_view what);

// The authority's certificate parameters: subject and name constraints. Its key usages and
// basic constraints are those of every relay authority.
struct CaParams {
  std::string common_name;   // "TOLVARA Connect Antigravity relay {id}"
  std::string organization;  // "TOLVARA Connect"
  std::vector<std::string> permitted_hosts;
};

CaParams ca_params(std::string_view id, std::span<const std::string> hosts);

// The signer of server certificates: the authority's name and key, and its key identifier.
struct CaIssuer {
  CaParams params;
  PKey key;
  std::string key_id;  // 20 bytes
};

CertResult<CaIssuer> ca_issuer(CaParams params, PKey key);

CertResult<PKey> new_p256_key();
// A private key in PKCS#8, PKCS#1 or SEC1 PEM.
CertResult<PKey> parse_private_key(std::string_view pem);
// "-----BEGIN PRIVATE KEY-----" (PKCS#8, unencrypted).
CertResult<std::string> private_key_pem(EVP_PKEY* key);

CertResult<Cert> parse_certificate(std::string_view pem);
// Every certificate block of the text in its order; blocks of other kinds are skipped. A
// broken block, or no certificate at all, is an error.
CertResult<std::vector<Cert>> parse_certificate_chain(std::string_view pem);
CertResult<std::string> certificate_pem(X509* cert);
CertResult<std::string> certificate_der(X509* cert);
// Whether the certificate carries the public half of the key.
bool same_public_key(X509* cert, EVP_PKEY* key);

// 16 random bytes: the first with bit 7 cleared and bit 0 set, so the serial is positive,
// encodes in exactly 16 bytes and never starts with a zero byte.
std::string random_serial();

// The first 20 bytes of the SHA-256 digest of the public key's bit string.
CertResult<std::string> key_identifier(EVP_PKEY* key);

// The date-time one calendar day earlier at the same time of day, and plus seconds.
Time one_day_earlier(Time t);
Time add_seconds(Time t, std::int64_t seconds);

// SHA-1 of the DER bytes as 40 upper-case hexadecimal digits.
std::string sha1_thumbprint(std::string_view der);

// The server certificate's subject alternative names; a host that is not plain ASCII is
// an error.
CertResult<std::vector<std::string>> leaf_subject_alt_names(std::span<const std::string> hosts);

struct Validity {
  Time not_before;
  Time not_after;
};

// The self-signed authority certificate.
CertResult<Cert> build_ca_certificate(const CaParams& params, EVP_PKEY* key, std::string_view serial,
                                      const Validity& validity);
// The server certificate for the hosts, signed by the issuer.
CertResult<Cert> build_server_certificate(const CaIssuer& issuer, std::string_view common_name,
                                          std::span<const std::string> hosts, EVP_PKEY* key, std::string_view serial,
                                          const Validity& validity);

}  // namespace tolvara::antigravity
