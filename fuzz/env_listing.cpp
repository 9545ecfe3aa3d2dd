// libFuzzer target: the login shell's environment listing.
// Any output reads without failing, and only names become variables. A listing as the
// login shell prints it (whatever the shell's start-up files print before and after)
// reads back exactly: values may hold any bytes, line breaks included, as long as no
// continuation line looks like another variable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "harness.hpp"
#include "platform/shell_env.hpp"

namespace {

using namespace tolvara;

constexpr std::string_view kStart = "__TVA_ENV_START__";
constexpr std::string_view kEnd = "__TVA_ENV_END__";

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!name_char(c)) return false;
  }
  return true;
}

bool has_marker(std::string_view text) {
  return text.find(kStart) != std::string_view::npos || text.find(kEnd) != std::string_view::npos;
}

// A value that env(1) prints in a way that reads back as itself: no marker, no line that
// ends in a carriage return, and no line after the first that is a "NAME=..." line.
bool listable(std::string_view value) {
  if (has_marker(value) || value.ends_with('\r') || value.find("\r\n") != std::string_view::npos) return false;
  for (auto lf = value.find('\n'); lf != std::string_view::npos; lf = value.find('\n', lf + 1)) {
    std::string_view line = value.substr(lf + 1);
    line = line.substr(0, line.find('\n'));
    auto eq = line.find('=');
    if (eq != std::string_view::npos && is_name(line.substr(0, eq))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& [name, value] : shell_env::parse_env_listing(fuzz::text_of(data, size))) FUZZ_CHECK(is_name(name));

  FuzzedDataProvider input(data, size);
  std::string before = input.ConsumeRandomLengthString(64);
  std::string after = input.ConsumeRandomLengthString(64);
  if (before.find(kStart) != std::string::npos) return 0;
  shell_env::EnvMap expected;
  std::string listing;
  while (input.remaining_bytes() > 0) {
    std::string name = input.ConsumeRandomLengthString(16);
    std::string value = input.ConsumeRandomLengthString(128);
    if (!is_name(name) || has_marker(name) || !listable(value)) continue;
    listing += name + "=" + value + "\n";
    expected.insert_or_assign(std::move(name), std::move(value));
  }
  std::string output = before + "\n" + std::string(kStart) + "\n" + listing + "\n" + std::string(kEnd) + "\n" + after;
  FUZZ_CHECK(shell_env::parse_env_listing(output) == expected);
  return 0;
}
