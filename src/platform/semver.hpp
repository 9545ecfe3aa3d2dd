// Semantic versions (semver.org 2.0.0): reading and ordering by precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // the pre-release identifiers, none for a release
  std::vector<std::string> build;  // the build metadata identifiers
};

// "1.2.3", "1.0.0-rc.1+build.5"; nothing for any other text (no "v", no white space, no
// leading zeros in numbers, no empty identifiers).
std::optional<Version> parse(std::string_view text);

// Major, minor and patch as numbers; then a pre-release below its release, pre-release
// identifiers one by one (numbers as numbers and below words, fewer below more); then
// build metadata the same way (none below some).
std::strong_ordering compare(const Version& a, const Version& b);

// Both texts read as versions and ordered by precedence; a text that does not read is
// below one that does; two such texts are ordered byte by byte.
std::strong_ordering compare_texts(std::string_view a, std::string_view b);

}  // namespace tolvara::semver
