#include <gtest/gtest.h>

#include "platform/semver.hpp"
#include "updater/version.hpp"

using namespace tolvara::updater;

TEST(UpdaterVersion, RequiredOnlyWhenTheRunningVersionIsBelowTheMinimum) {
  struct Case {
    const char* minimum;
    bool required;
  };
  for (auto c : {Case{"1.4.0", true}, Case{"1.3.10", true}, Case{"2.0.0-alpha", true}, Case{"1.3.9+build.7", true},
                 Case{"1.3.9", false}, Case{"1.3.9-rc.1", false}, Case{"1.0.0", false}, Case{"not a version", false},
                 Case{"1.4", false}, Case{"v1.4.0", false}, Case{"01.4.0", false}, Case{"", false}}) {
    EXPECT_EQ(is_update_required(c.minimum, "1.3.9"), c.required) << c.minimum;
  }
}

TEST(UpdaterVersion, PreReleasesOrderAsSemanticVersioningSays) {
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",      "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.0+build.1", "1.0.0+build.2",
                         "1.0.0+build.a", "1.0.1",        "1.10.0",           "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto lower = tolvara::semver::parse(chain[i]), higher = tolvara::semver::parse(chain[i + 1]);
    ASSERT_TRUE(lower && higher) << chain[i] << " " << chain[i + 1];
    EXPECT_TRUE(tolvara::semver::compare(*lower, *higher) < 0) << chain[i] << " < " << chain[i + 1];
  }
  EXPECT_FALSE(tolvara::semver::parse("1.0.0-01"));
  EXPECT_FALSE(tolvara::semver::parse("1.0.0-"));
  EXPECT_FALSE(tolvara::semver::parse("1.0.0+"));
  EXPECT_FALSE(tolvara::semver::parse("1.0.0.0"));
}

TEST(UpdaterVersion, PublicationDateIsWrittenWithItsOffset) {
  struct Case {
    const char* rfc3339;
    std::optional<std::string> shown;
  };
  for (const auto& c : {Case{"2025-03-01T00:00:00Z", "2025-03-01 0:00:00.0 +00:00:00"},
                        Case{"2025-03-01T17:05:09.123400+07:00", "2025-03-01 17:05:09.1234 +07:00:00"},
                        Case{"2024-12-31T23:59:59.000000001-05:30", "2024-12-31 23:59:59.000000001 -05:30:00"},
                        Case{"2025-03-01T00:00:00-00:00", "2025-03-01 0:00:00.0 +00:00:00"},
                        Case{"2025-13-01T00:00:00Z", std::nullopt}, Case{"2025-03-01", std::nullopt},
                        Case{"2025-03-01T00:00:00", std::nullopt}, Case{"2025-03-01T00:00:00.Z", std::nullopt},
                        Case{"2025-03-01T00:00:00.1234567891Z", std::nullopt}}) {
    EXPECT_EQ(format_pub_date(c.rfc3339), c.shown) << c.rfc3339;
  }
}
