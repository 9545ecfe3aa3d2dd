#include "antigravity/ca.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "antigravity/certificates.hpp"
#include "antigravity/json_fields.hpp"
#include "antigravity/redirected_hosts.hpp"
#include "antigravity/relay_files.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"

namespace tolvara::antigravity {
namespace {

constexpr std::string_view kCaLog = "tolvara_connect_lib::antigravity::ca";
constexpr std::int64_t kCaLifetimeSecs = 315'360'000;    // 3,650 days
constexpr std::int64_t kLeafLifetimeSecs = 31'536'000;   // 365 days
constexpr std::int64_t kRenewBeforeEndSecs = 2'592'000;  // 30 days

using Clock = std::chrono::system_clock;

CaError certificate_error(std::string detail) { return CaError{CaError::Kind::certificate, std::move(detail)}; }
CaError file_error(const files::IoError& e) { return CaError{CaError::Kind::file, e.message}; }
CaError unreadable_error() { return CaError{CaError::Kind::unreadable, {}}; }

std::int64_t unix_seconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Any kind of file system entry counts, a dangling link too.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct Authority {
  CaInfo record;
  PKey key;
};

// The authority in the folder is used only when its three files belong together: ca.pem is
// the certificate that ca.json names, and it carries ca.key's public key. Otherwise a
// server certificate signed with ca.key would not chain to the ca.pem that clients trust.
bool authority_files_match(const RelayFiles& files, const CaInfo& record, EVP_PKEY* key) {
  auto pem = files::read_regular_file(files.ca_pem);
  auto cert = pem ? parse_certificate(*pem) : std::unexpected(std::string());
  if (!cert) {
    if (pem) set_aside_before_overwrite(files.ca_pem, kCaLog);
    log::warn(kCaLog, "the relay's authority certificate is unreadable; making a new authority");
    return false;
  }
  auto der = certificate_der(cert->get());
  if (der && same_text_ignoring_case(sha1_thumbprint(*der), record.thumbprint) && same_public_key(cert->get(), key)) {
    return true;
  }
  log::warn(kCaLog, "the relay's authority files do not belong together; making a new authority");
  return false;
}

std::expected<Authority, CaError> new_authority(const RelayFiles& files, Clock::time_point now,
                                                std::vector<std::string> retired) {
  std::string number = random::bytes(4);
  std::uint32_t n = 0;
  for (unsigned char c : number) n = (n << 8) | c;
  std::string id = ca_id(n);
  std::vector<std::string> hosts = redirected_hosts();

  auto key = new_p256_key();
  if (!key) return std::unexpected(certificate_error(key.error()));
  auto cert = build_ca_certificate(ca_params(id, hosts), key->get(), random_serial(),
                                   Validity{one_day_earlier(now), add_seconds(now, kCaLifetimeSecs)});
  if (!cert) return std::unexpected(certificate_error(cert.error()));
  auto key_pem = private_key_pem(key->get());
  auto cert_pem = certificate_pem(cert->get());
  auto der = certificate_der(cert->get());
  if (!key_pem || !cert_pem || !der) {
    return std::unexpected(certificate_error(!key_pem ? key_pem.error() : !cert_pem ? cert_pem.error() : der.error()));
  }

  if (auto w = files::write_private_file(files.ca_key, *key_pem); !w) return std::unexpected(file_error(w.error()));
  if (auto w = write_plain_file(files.ca_pem, *cert_pem); !w) return std::unexpected(file_error(w.error()));
  return Authority{CaInfo{.id = id,
                          .thumbprint = sha1_thumbprint(*der),
                          .leaf_not_after = 0,
                          .hosts = std::move(hosts),
                          .retired = std::move(retired)},
                   std::move(*key)};
}

// The authority to keep, nothing when a new one is due, or the error that ends the call.
// `retired` receives the list that a new authority starts with.
std::expected<std::optional<Authority>, CaError> reusable_authority(const RelayFiles& files,
                                                                    const std::optional<CaInfo>& record,
                                                                    bool host_check,
                                                                    std::vector<std::string>& retired) {
  bool key_readable = files::read_private_file(files.ca_key).has_value();
  if (!key_readable) set_aside_before_overwrite(files.ca_key, kCaLog);
  if (!record || !entry_exists(files.ca_pem) || !entry_exists(files.ca_key) || !key_readable) return std::nullopt;
  if (host_check && !ca_covers_all_hosts(record->hosts)) {
    retired = record->retired;
    retired.push_back(record->thumbprint);
    return std::nullopt;
  }
  auto text = files::read_private_file(files.ca_key);
  if (!text) return std::unexpected(unreadable_error());
  auto key = parse_private_key(*text);
  if (!key) return std::unexpected(certificate_error(key.error()));
  if (!authority_files_match(files, *record, key->get())) return std::nullopt;
  return Authority{*record, std::move(*key)};
}

std::expected<EnsuredCa, CaError> issue_server_certificate(const RelayFiles& files, Authority authority,
                                                           Clock::time_point now) {
  CaInfo& record = authority.record;
  std::vector<std::string> hosts = ca_hosts_or_default(record.hosts);
  auto issuer = ca_issuer(ca_params(record.id, hosts), std::move(authority.key));
  if (!issuer) return std::unexpected(certificate_error(issuer.error()));
  auto key = new_p256_key();
  if (!key) return std::unexpected(certificate_error(key.error()));
  Clock::time_point not_after = add_seconds(now, kLeafLifetimeSecs);
  auto cert = build_server_certificate(*issuer, kDailyCloudCodeHost, hosts, key->get(), random_serial(),
                                       Validity{one_day_earlier(now), not_after});
  if (!cert) return std::unexpected(certificate_error(cert.error()));
  auto key_pem = private_key_pem(key->get());
  auto cert_pem = certificate_pem(cert->get());
  if (!key_pem || !cert_pem) return std::unexpected(certificate_error(!key_pem ? key_pem.error() : cert_pem.error()));

  if (auto w = files::write_private_file(files.server_key, *key_pem); !w) {
    return std::unexpected(file_error(w.error()));
  }
  if (auto w = write_plain_file(files.server_pem, *cert_pem); !w) return std::unexpected(file_error(w.error()));
  record.leaf_not_after = unix_seconds(not_after);
  if (auto w = write_plain_file(files.ca_json, write_ca_info(record)); !w) {
    return std::unexpected(file_error(w.error()));
  }
  return EnsuredCa{.issued = true};
}

}  // namespace

RelayFiles relay_files(const fs::path& folder) {
  return RelayFiles{folder / "ca.pem", folder / "ca.key", folder / "server.pem", folder / "server.key",
                    folder / "ca.json"};
}

namespace {
std::optional<CaInfo> ca_info_from_json(const json::Json& value) {
  FieldReader r(value);
  CaInfo info;
  info.id = r.required_string("id");
  info.thumbprint = r.required_string("thumbprint");
  info.leaf_not_after = r.required_i64("leaf_not_after");
  info.hosts = r.string_list_or_empty("hosts");
  info.retired = r.string_list_or_empty("retired");
  if (!r.ok()) return std::nullopt;
  return info;
}
}  // namespace

std::optional<CaInfo> ca_info_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? ca_info_from_json(*parsed) : std::nullopt;
}

std::optional<CaInfo> load_ca_info(const fs::path& folder) {
  auto parsed = read_json_file(relay_files(folder).ca_json);
  return parsed ? ca_info_from_json(*parsed) : std::nullopt;
}

std::string write_ca_info(const CaInfo& info) {
  json::Json out = json::Json::object();
  out["id"] = info.id;
  out["thumbprint"] = info.thumbprint;
  out["leaf_not_after"] = info.leaf_not_after;
  if (!info.hosts.empty()) out["hosts"] = info.hosts;
  if (!info.retired.empty()) out["retired"] = info.retired;
  return json::pretty(out);
}

std::string ca_id(std::uint32_t number) { return fmt::format("{:08x}", number); }

std::vector<std::string> ca_hosts_or_default(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return {std::string(kDailyCloudCodeHost)};
  return hosts;
}

bool ca_covers_all_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> covered = ca_hosts_or_default(hosts);
  return std::all_of(kRedirectedHosts.begin(), kRedirectedHosts.end(), [&](std::string_view host) {
    return std::find(covered.begin(), covered.end(), host) != covered.end();
  });
}

std::string cert_error_text(const CaError& error) {
  switch (error.kind) {
    case CaError::Kind::certificate: return "certificate: " + error.detail;
    case CaError::Kind::file: return "file: " + error.detail;
    case CaError::Kind::unreadable: break;
  }
  return "the relay's certificate files are unreadable";
}

std::expected<EnsuredCa, CaError> ensure_ca(const fs::path& folder, Clock::time_point now, bool host_check) {
  if (auto made = create_relay_dir(folder); !made) return std::unexpected(file_error(made.error()));
  RelayFiles files = relay_files(folder);
  std::optional<CaInfo> record = load_ca_info(folder);
  if (!record) set_aside_before_overwrite(files.ca_json, kCaLog);

  std::vector<std::string> retired;
  auto reused = reusable_authority(files, record, host_check, retired);
  if (!reused) return std::unexpected(reused.error());
  Authority authority;
  if (*reused) {
    authority = std::move(**reused);
  } else {
    auto made = new_authority(files, now, std::move(retired));
    if (!made) return std::unexpected(made.error());
    authority = std::move(*made);
  }

  bool leaf_key_readable = files::read_private_file(files.server_key).has_value();
  if (entry_exists(files.server_pem) && leaf_key_readable &&
      authority.record.leaf_not_after > unix_seconds(now) + kRenewBeforeEndSecs) {
    return EnsuredCa{.issued = false};
  }
  if (!leaf_key_readable) set_aside_before_overwrite(files.server_key, kCaLog);
  return issue_server_certificate(files, std::move(authority), now);
}

std::expected<CaStepDone, StepError> ensure_ca_step(const fs::path& folder, Clock::time_point now) {
  auto thumbprint = [&] {
    auto info = load_ca_info(folder);
    return info ? std::optional<std::string>(info->thumbprint) : std::nullopt;
  };
  auto before = thumbprint();
  auto done = ensure_ca(folder, now, true);
  if (!done) return std::unexpected(StepError::failed(cert_error_text(done.error())));
  return CaStepDone{.changed = before != thumbprint()};
}

}  // namespace tolvara::antigravity
