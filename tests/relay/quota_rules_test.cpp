#include <gtest/gtest.h>

#include "antigravity/quota_rules.hpp"

using namespace tolvara::antigravity;

TEST(ParseDelay, GroupsOfNumberAndUnit) {
  struct Case {
    std::string_view text;
    std::optional<Delay> expected;
  };
  const Case cases[] = {
      {"1h30m", Delay{5400, 0}},
      {"850ms", Delay{0, 850'000'000}},
      {"10m30", Delay{600, 0}},  // a number without a unit does not count
      {"2m30.5s", Delay{150, 500'000'000}},
      {"1h2m3s.", Delay{3723, 0}},
      {"3s and more", Delay{3, 0}},
      {"1.5m1.2.3s", Delay{90, 0}},  // stops at the number that is not one
      {"0s", Delay{0, 0}},
      {"90", std::nullopt},
      {"10 minutes", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"5124095576030432h", std::nullopt},  // 2^64 seconds or more
      {"99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999h",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_delay(c.text), c.expected);
  }
}

TEST(ParseQuotaError, QuotaCapacityAndDelays) {
  struct Case {
    int status;
    std::string_view body;
    std::optional<Delay> expected;
  };
  const Case cases[] = {
      {429,
       R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"Quota exceeded. Your quota will reset after 1h2m3s."}})",
       Delay{3723, 0}},
      {429, R"({"error":{"code":429,"message":"Quota exceeded. Your quota will reset after 30s."}})", std::nullopt},
      {429, R"({"error":{"code":429,"message":"quota: reset after 60s"}})", std::nullopt},
      {429, R"({"error":{"code":429,"message":"quota: reset after 60.000000001s"}})", Delay{60, 1}},
      {429, R"([{"error":{"status":"RESOURCE_EXHAUSTED","message":"QUOTA resets in 2m"}}])", Delay{120, 0}},
      // The first phrase that gives a delay wins.
      {429, R"({"error":{"code":429,"message":"quota resets in soon, reset in 5m"}})", Delay{300, 0}},
      {429, R"({"error":{"code":429,"message":"Too many requests"}})", std::nullopt},
      {429, R"({"error":{"code":429,"message":"quota","details":[{"reason":"MODEL_CAPACITY_EXHAUSTED"}]}})",
       std::nullopt},
      {429, R"({"error":{"code":429,"message":"quota","details":[{"retryDelay":"120s"}]}})", Delay{120, 0}},
      {429, R"({"error":{"code":429,"message":"quota","details":[7,{"metadata":{"quotaResetDelay":"2m30.5s"},
            "retryDelay":"999s"}]}})",
       Delay{150, 500'000'000}},
      {429, R"({"error":{"code":429,"message":"quota","details":[{"retryDelay":"bad"},{"retryDelay":"10s"}]}})",
       std::nullopt},
      {429, R"({"error":{"code":429,"message":"quota","details":[{"retryDelay":"bad"}]}})", Delay{}},
      {429, R"({"error":{"code":429,"message":"quota"}})", Delay{}},
      {429, R"({"error":{"code":"429","message":"quota"}})", std::nullopt},
      {429, R"({"error":{"status":"UNAVAILABLE","code":500,"message":"quota"}})", std::nullopt},
      {429, R"({"error":"quota"})", std::nullopt},
      {429, R"([])", std::nullopt},
      {429, "quota exceeded", std::nullopt},
      {503, R"({"error":{"code":429,"message":"quota"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_quota_error(c.status, c.body), c.expected);
  }
}
