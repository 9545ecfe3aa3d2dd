// The relay's own certificate authority and the server certificate it signs for the
// redirected hosts, kept in the relay folder and renewed before the server certificate
// ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "antigravity/step_error.hpp"

namespace tolvara::antigravity {

namespace fs = std::filesystem;

// The certificate files of the relay folder.
struct RelayFiles {
  fs::path ca_pem;
  fs::path ca_key;
  fs::path server_pem;
  fs::path server_key;
  fs::path ca_json;
};

RelayFiles relay_files(const fs::path& folder);

// ca.json: which authority the folder holds and when its server certificate ends.
struct CaInfo {
  std::string id;          // 8 lower-case hexadecimal digits
  std::string thumbprint;  // SHA-1 of the authority certificate, 40 upper-case hexadecimal digits
  std::int64_t leaf_not_after = 0;
  std::vector<std::string> hosts;    // the authority's name constraints; empty: the daily host
  std::vector<std::string> retired;  // thumbprints of replaced authorities, oldest first

  bool operator==(const CaInfo&) const = default;
};

std::optional<CaInfo> load_ca_info(const fs::path& folder);
std::optional<CaInfo> ca_info_from_text(std::string_view text);
std::string write_ca_info(const CaInfo& info);

// The id of a new authority: the number as 8 lower-case hexadecimal digits.
std::string ca_id(std::uint32_t number);

// The host list, or only the daily Cloud Code host when it is empty.
std::vector<std::string> ca_hosts_or_default(const std::vector<std::string>& hosts);
// Whether the (defaulted) list holds both redirected hosts, compared byte for byte.
bool ca_covers_all_hosts(const std::vector<std::string>& hosts);

struct CaError {
  enum class Kind { certificate, file, unreadable };
  Kind kind;
  std::string detail;  // the generator's or the file system's description
};

std::string cert_error_text(const CaError& error);

struct EnsuredCa {
  bool issued = false;  // a new server certificate (and ca.json) was written
};

// Makes or reuses the authority and the server certificate in the folder. With the host
// check an authority that does not cover both redirected hosts is replaced.
std::expected<EnsuredCa, CaError> ensure_ca(const fs::path& folder, std::chrono::system_clock::time_point now,
                                            bool host_check);

struct CaStepDone {
  bool changed = false;  // the authority is another one than before
};

// The enable flow's certificate step: `ensure_ca` with the host check.
std::expected<CaStepDone, StepError> ensure_ca_step(
    const fs::path& folder, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tolvara::antigravity
