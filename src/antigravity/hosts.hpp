// The relay's block in the system hosts file: its text, finding and removing it in any
// hosts text, the rewrite that adds or removes it, what the status learns from the file,
// and the privileged writer's start mode. On this system the hosts file is only read: a
// rewrite that would change it ends as not supported.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "antigravity/step_error.hpp"

namespace tolvara::antigravity {

namespace fs = std::filesystem;

inline constexpr std::string_view kHostsBeginMarker = "# TOLVARA Connect: Antigravity relay (begin)";
inline constexpr std::string_view kHostsEndMarker = "# TOLVARA Connect: Antigravity relay (end)";
// The folder prefix of a rewrite's temporary copy, which the privileged writer insists on.
inline constexpr std::string_view kHostsTempPrefix = "tolvara-hosts-";

fs::path hosts_file_path();  // "/etc/hosts"

// "\r\n" when the text holds it anywhere, else "\n".
std::string_view line_ending_of(std::string_view text);

// The six lines of the block joined with the line ending, without one after the last.
std::string hosts_block(std::string_view line_ending);

// The text without any block of ours. A text without a begin marker comes back unchanged;
// otherwise the kept lines are joined again and a run of line endings at the end becomes
// one.
std::string strip_hosts_block(std::string_view text);

// The lines (trimmed, in order) that map one of the redirected hosts, compared without
// ASCII case; comments and lines with a single field are skipped.
std::vector<std::string> foreign_host_lines(std::string_view text);

// The whole file as text (invalid UTF-8 replaced), or nothing when it cannot be read.
std::optional<std::string> read_hosts_file(const fs::path& path = hosts_file_path());

enum class HostsChange { add, remove };

// The hosts text after adding or removing the block.
std::string rewritten_hosts(std::string_view text, HostsChange change);

// Success when the file already reads as asked; otherwise the new text is prepared in a
// temporary folder and the step ends as not supported (the file is left as it is).
std::expected<void, StepError> rewrite_hosts(HostsChange change, const fs::path& hosts_file = hosts_file_path());

// The enable and disable steps "hosts". The administrator prompt is not used on this system.
std::expected<void, StepError> add_hosts_step(std::string_view prompt, const fs::path& hosts_file = hosts_file_path());
std::expected<void, StepError> remove_hosts_step(std::string_view prompt,
                                                 const fs::path& hosts_file = hosts_file_path());

// What the status learns about the authority record and the hosts file.
struct HostsStatus {
  bool ca = false;             // ca.json reads
  bool ca_every_host = false;  // and covers both redirected hosts
  bool ours = false;           // the hosts file holds the exact block
  bool older = false;          // no exact block, but a begin marker
  std::vector<std::string> others{};

  bool operator==(const HostsStatus&) const = default;
};

// Blocking; never fails.
HostsStatus hosts_status_task(const fs::path& folder, const fs::path& hosts_file = hosts_file_path());

// "--antigravity-write-hosts {source} {status file}": 2 for another count of arguments;
// otherwise the not-supported text goes into the status file and the exit code is 1. The
// status file is written only when it is a regular file (or missing) directly inside a
// "tolvara-hosts-" folder that belongs to the real user, reached without a symbolic link.
int write_hosts_mode(const std::vector<std::string>& args);

}  // namespace tolvara::antigravity
