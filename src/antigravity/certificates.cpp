#include "antigravity/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "platform/encoding.hpp"
#include "platform/random.hpp"

namespace tolvara::antigravity {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Bio = Owned<BIO, BIO_free_all>;
using Name = Owned<X509_NAME, X509_NAME_free>;
using OctetString = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

constexpr int kDigitalSignature = 0;  // KeyUsage bit numbers
constexpr int kKeyCertSign = 5;
constexpr int kCrlSign = 6;

std::string failure(std::string_view what) { return openssl_failure(what); }

// Keys are never encrypted here: a protected key must not make OpenSSL ask on a terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

Bio read_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

OctetString octets(std::string_view bytes) {
  OctetString s(ASN1_OCTET_STRING_new());
  if (s && !ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()))) {
    s.reset();
  }
  return s;
}

Owned<GENERAL_NAME, GENERAL_NAME_free> dns_name(std::string_view host) {
  Owned<GENERAL_NAME, GENERAL_NAME_free> name(GENERAL_NAME_new());
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!name || !text || !ASN1_STRING_set(text, host.data(), static_cast<int>(host.size()))) {
    ASN1_IA5STRING_free(text);
    return nullptr;
  }
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
  return name;
}

CertResult<Name> subject_of(std::initializer_list<std::pair<int, std::string_view>> entries) {
  Name name(X509_NAME_new());
  if (!name) return std::unexpected(failure("cannot make a name"));
  for (const auto& [nid, value] : entries) {
    if (!X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0)) {
      return std::unexpected(failure("cannot make a name"));
    }
  }
  return name;
}

CertResult<Name> ca_subject(const CaParams& params) {
  return subject_of({{NID_commonName, params.common_name}, {NID_organizationName, params.organization}});
}

// Adds one extension; `value` is the extension's own structure.
template <class T>
CertResult<void> add_extension(X509* cert, int nid, T* value, bool critical) {
  if (!value || X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(failure("cannot add a certificate extension"));
  }
  return {};
}

CertResult<void> add_key_usage(X509* cert, std::initializer_list<int> bits) {
  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> usage(ASN1_BIT_STRING_new());
  for (int bit : bits) {
    if (usage && !ASN1_BIT_STRING_set_bit(usage.get(), bit, 1)) usage.reset();
  }
  return add_extension(cert, NID_key_usage, usage.get(), true);
}

CertResult<void> add_basic_constraints(X509* cert, bool ca) {
  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
  if (bc && ca) {
    bc->ca = 0xFF;
    bc->pathlen = ASN1_INTEGER_new();
    if (!bc->pathlen || !ASN1_INTEGER_set(bc->pathlen, 0)) bc.reset();
  }
  return add_extension(cert, NID_basic_constraints, bc.get(), true);
}

CertResult<void> add_name_constraints(X509* cert, std::span<const std::string> hosts) {
  auto names = leaf_subject_alt_names(hosts);
  if (!names) return std::unexpected(names.error());
  Owned<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free> nc(NAME_CONSTRAINTS_new());
  if (!nc || !(nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null())) {
    return std::unexpected(failure("cannot make the name constraints"));
  }
  for (const std::string& host : *names) {
    GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
    auto base = dns_name(host);
    if (!subtree || !base) {
      GENERAL_SUBTREE_free(subtree);
      return std::unexpected(failure("cannot make the name constraints"));
    }
    GENERAL_NAME_free(subtree->base);
    subtree->base = base.release();
    if (!sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree)) {
      GENERAL_SUBTREE_free(subtree);
      return std::unexpected(failure("cannot make the name constraints"));
    }
  }
  return add_extension(cert, NID_name_constraints, nc.get(), true);
}

CertResult<void> add_subject_alt_names(X509* cert, std::span<const std::string> hosts) {
  auto names = leaf_subject_alt_names(hosts);
  if (!names) return std::unexpected(names.error());
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> san(sk_GENERAL_NAME_new_null());
  for (const std::string& host : *names) {
    auto name = dns_name(host);
    if (!san || !name || !sk_GENERAL_NAME_push(san.get(), name.get())) {
      return std::unexpected(failure("cannot make the subject alternative names"));
    }
    name.release();
  }
  return add_extension(cert, NID_subject_alt_name, san.get(), false);
}

CertResult<void> add_server_auth(X509* cert) {
  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(sk_ASN1_OBJECT_new_null());
  if (eku && !sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth))) eku.reset();
  return add_extension(cert, NID_ext_key_usage, eku.get(), false);
}

CertResult<void> add_authority_key_id(X509* cert, std::string_view key_id) {
  Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> akid(AUTHORITY_KEYID_new());
  if (akid && !(akid->keyid = octets(key_id).release())) akid.reset();
  return add_extension(cert, NID_authority_key_identifier, akid.get(), false);
}

CertResult<void> add_subject_key_id(X509* cert, EVP_PKEY* key) {
  auto id = key_identifier(key);
  if (!id) return std::unexpected(id.error());
  return add_extension(cert, NID_subject_key_identifier, octets(*id).get(), false);
}

// A version 3 certificate with its serial, names, key and validity; extensions follow.
CertResult<Cert> certificate_base(X509_NAME* subject, X509_NAME* issuer, EVP_PKEY* key, std::string_view serial,
                                  const Validity& validity) {
  Cert cert(X509_new());
  Owned<BIGNUM, BN_free> number(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr));
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial_number(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
  auto seconds = [](Time t) {
    return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  };
  Owned<ASN1_TIME, ASN1_TIME_free> not_before(ASN1_TIME_set(nullptr, seconds(validity.not_before)));
  Owned<ASN1_TIME, ASN1_TIME_free> not_after(ASN1_TIME_set(nullptr, seconds(validity.not_after)));
  if (!cert || !serial_number || !not_before || !not_after || !X509_set_version(cert.get(), X509_VERSION_3) ||
      !X509_set_serialNumber(cert.get(), serial_number.get()) || !X509_set_subject_name(cert.get(), subject) ||
      !X509_set_issuer_name(cert.get(), issuer) || !X509_set_pubkey(cert.get(), key) ||
      !X509_set1_notBefore(cert.get(), not_before.get()) || !X509_set1_notAfter(cert.get(), not_after.get())) {
    return std::unexpected(failure("cannot build the certificate"));
  }
  return cert;
}

CertResult<Cert> signed_by(Cert cert, EVP_PKEY* key) {
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return std::unexpected(failure("cannot sign the certificate"));
  return cert;
}

}  // namespace

std::string openssl_failure(std::string_view what) {
  std::string out(what);
  if (unsigned long e = ERR_peek_last_error()) {
    const char* reason = ERR_reason_error_string(e);
    out += ": ";
    out += reason ? reason : "unknown error";
  }
  ERR_clear_error();
  return out;
}

CaParams ca_params(std::string_view id, std::span<const std::string> hosts) {
  return CaParams{.common_name = "TOLVARA Connect Antigravity relay " + std::string(id),
                  .organization = "TOLVARA Connect",
                  .permitted_hosts = {hosts.begin(), hosts.end()}};
}

CertResult<CaIssuer> ca_issuer(CaParams params, PKey key) {
  auto id = key_identifier(key.get());
  if (!id) return std::unexpected(id.error());
  return CaIssuer{std::move(params), std::move(key), std::move(*id)};
}

CertResult<PKey> new_p256_key() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(failure("cannot make a P-256 key"));
  return key;
}

CertResult<PKey> parse_private_key(std::string_view pem) {
  Bio bio = read_bio(pem);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!key) return std::unexpected(failure("cannot read the private key"));
  return key;
}

CertResult<std::string> private_key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return std::unexpected(failure("cannot write the private key"));
  }
  return bio_text(bio.get());
}

CertResult<Cert> parse_certificate(std::string_view pem) {
  Bio bio = read_bio(pem);
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!cert) return std::unexpected(failure("cannot read the certificate"));
  return cert;
}

CertResult<std::vector<Cert>> parse_certificate_chain(std::string_view pem) {
  Bio bio = read_bio(pem);
  if (!bio) return std::unexpected(failure("cannot read the certificates"));
  std::vector<Cert> chain;
  ERR_clear_error();
  for (;;) {
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (!cert) break;
    chain.push_back(std::move(cert));
  }
  // The reader stops at the end of the text (no further start line) or at a broken block.
  unsigned long e = ERR_peek_last_error();
  bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  if (!at_end || chain.empty()) return std::unexpected(failure("cannot read the certificates"));
  ERR_clear_error();
  return chain;
}

CertResult<std::string> certificate_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return std::unexpected(failure("cannot write the certificate"));
  return bio_text(bio.get());
}

CertResult<std::string> certificate_der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return std::unexpected(failure("cannot encode the certificate"));
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != n) return std::unexpected(failure("cannot encode the certificate"));
  return der;
}

bool same_public_key(X509* cert, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  bool same = pub && EVP_PKEY_eq(pub, key) == 1;
  ERR_clear_error();
  return same;
}

std::string random_serial() {
  std::string serial = random::bytes(16);
  serial[0] = static_cast<char>((static_cast<unsigned char>(serial[0]) & 0x7E) | 1);
  return serial;
}

CertResult<std::string> key_identifier(EVP_PKEY* key) {
  X509_PUBKEY* pub = nullptr;
  const unsigned char* bits = nullptr;
  int length = 0;
  if (!X509_PUBKEY_set(&pub, key) || !X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, pub)) {
    X509_PUBKEY_free(pub);
    return std::unexpected(failure("cannot read the public key"));
  }
  std::string digest = encoding::sha256(std::string_view(reinterpret_cast<const char*>(bits), length));
  X509_PUBKEY_free(pub);
  return digest.substr(0, 20);
}

Time one_day_earlier(Time t) { return t - std::chrono::days{1}; }

Time add_seconds(Time t, std::int64_t seconds) { return t + std::chrono::seconds{seconds}; }

std::string sha1_thumbprint(std::string_view der) {
  std::string hex = encoding::hex_lower(encoding::sha1(der));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

CertResult<std::vector<std::string>> leaf_subject_alt_names(std::span<const std::string> hosts) {
  for (const std::string& host : hosts) {
    if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return std::unexpected(std::string("a host name that is not plain ASCII cannot be a DNS name"));
    }
  }
  return std::vector<std::string>(hosts.begin(), hosts.end());
}

CertResult<Cert> build_ca_certificate(const CaParams& params, EVP_PKEY* key, std::string_view serial,
                                      const Validity& validity) {
  auto subject = ca_subject(params);
  if (!subject) return std::unexpected(subject.error());
  auto cert = certificate_base(subject->get(), subject->get(), key, serial, validity);
  if (!cert) return cert;
  X509* x = cert->get();
  // A braced list runs left to right: the extensions go in in this order.
  for (auto step :
       {add_key_usage(x, {kDigitalSignature, kKeyCertSign, kCrlSign}), add_name_constraints(x, params.permitted_hosts),
        add_subject_key_id(x, key), add_basic_constraints(x, true)}) {
    if (!step) return std::unexpected(step.error());
  }
  return signed_by(std::move(*cert), key);
}

CertResult<Cert> build_server_certificate(const CaIssuer& issuer, std::string_view common_name,
                                          std::span<const std::string> hosts, EVP_PKEY* key, std::string_view serial,
                                          const Validity& validity) {
  auto subject = subject_of({{NID_commonName, common_name}});
  auto issuer_name = ca_subject(issuer.params);
  if (!subject) return std::unexpected(subject.error());
  if (!issuer_name) return std::unexpected(issuer_name.error());
  auto cert = certificate_base(subject->get(), issuer_name->get(), key, serial, validity);
  if (!cert) return cert;
  X509* x = cert->get();
  // A braced list runs left to right: the extensions go in in this order.
  for (auto step :
       {add_authority_key_id(x, issuer.key_id), add_subject_alt_names(x, hosts), add_key_usage(x, {kDigitalSignature}),
        add_server_auth(x), add_subject_key_id(x, key), add_basic_constraints(x, false)}) {
    if (!step) return std::unexpected(step.error());
  }
  return signed_by(std::move(*cert), issuer.key.get());
}

}  // namespace tolvara::antigravity
