#include <gtest/gtest.h>

#include "platform/json.hpp"

using tolvara::json::Json;
namespace json = tolvara::json;

TEST(Json, RepeatedMemberIsRefusedWithItsPosition) {
  auto r = json::parse("{\"data\": 1,\n \"data\": 2}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("duplicate field `data` at line 2 column", 0), 0u) << r.error().message;
  EXPECT_EQ(r.error().line, 2u);
}

TEST(Json, ARepeatedMemberCanLetTheLastOneCount) {
  auto r = json::parse(R"({"a": 1, "b": {"x": 1, "x": [2]}, "a": 3})", json::RepeatedMembers::last_counts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::compact(*r), R"({"a":3,"b":{"x":[2]}})");
  // The other rules stay.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto too_deep = json::parse("{\"a\": 1, \"a\": " + deep + "}", json::RepeatedMembers::last_counts);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message.rfind("recursion limit exceeded", 0), 0u) << too_deep.error().message;
  EXPECT_FALSE(json::parse(R"({"a": 1} x)", json::RepeatedMembers::last_counts));
}

TEST(Json, SameNameInDifferentObjectsIsFine) {
  auto r = json::parse(R"({"a": {"x": 1}, "b": {"x": 2}, "c": [{"x": 3}, {"x": 4}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["c"][1]["x"], 4);
}

TEST(Json, ErrorsNeverQuoteTheInput) {
  // A secret inside a malformed answer must not reach the error text.
  for (const char* text :
       {"{\"token\": \"s3cr3t-value\" x}", "s3cr3t-value", "[\"s3cr3t-value\"", "{\"a\":1} s3cr3t-value"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
}

TEST(Json, AnOverflowingNumberIsNotQuoted) {
  auto r = json::parse("{\"balance\": 98765432109e999999}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "number out of range at line 1 column 31");
}

TEST(Json, NothingButWhiteSpaceFollowsTheValueNotEvenAfterANulByte) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::size_t line, column;
  } cases[] = {
      {"{\"a\": 1}\0{\"a\": 2}"sv, 1, 9},
      {"[1]\n\0"sv, 2, 1},
      {"\"x\" \0 "sv, 1, 5},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << json::compact(*r);
    EXPECT_EQ(r.error().message,
              "trailing characters at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(Json, EmptyInputIsAnError) {
  for (const char* text : {"", "  \n"}) {
    auto r = json::parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("EOF while parsing a value", 0), 0u) << r.error().message;
  }
}

TEST(Json, UnsignedIntegersAreExact) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"18446744073709551615", 18446744073709551615ull},
      {"0", 0},
      {"18446744073709551616", std::nullopt},  // 2^64 does not fit
      {"1.0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {"\"7\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(json::as_u64(*r), c.want) << c.text;
  }
}

TEST(Json, PrettyKeepsInsertionOrderWithTwoSpaces) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, nullptr});
  v["empty"] = Json::object();
  EXPECT_EQ(json::pretty(v), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ],\n  \"empty\": {}\n}");
  EXPECT_EQ(json::compact(v), R"({"zeta":1,"alpha":[true,null],"empty":{}})");
  auto back = json::parse(json::pretty(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->begin().key(), "zeta");
}

TEST(Json, TypeErrorNamesTypesNotValues) {
  auto v = json::parse(R"("hunter2")");
  EXPECT_EQ(json::type_error(*v, "u32"), "invalid type: string, expected u32");
}

TEST(Json, NestingIsLimited) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = json::parse("{\"data\":" + deep + "}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("recursion limit exceeded at line 1 column", 0), 0u) << r.error().message;

  std::string fine =
      std::string(100, '[') + "{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}" + std::string(100, ']');
  EXPECT_TRUE(json::parse(fine));
}

TEST(Json, NumberOverflowIsDescribedWithoutTheNumber) {
  auto r = json::parse(R"({"data":{"code":123456e9999}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("123456"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("json.exception"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.rfind("number out of range at line 1", 0), 0u) << r.error().message;
}
