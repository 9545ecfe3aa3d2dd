#include <gtest/gtest.h>

#include "kernel/api_error.hpp"
#include "kernel/args.hpp"
#include "supplier_tunnel/seller_records.hpp"
#include "tools/profiles.hpp"
#include "tools/setup_runner.hpp"

using namespace tolvara;
using kernel::InvokeArgs;

namespace {
InvokeArgs args(const char* text) { return InvokeArgs{*json::parse(text), false}; }
}  // namespace

TEST(Args, ValidUuid) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", true},
      {"3F2504E0-4f89-11D3-9a0C-0305e82c3301", true},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c330", false},    // 35
      {"3f2504e0-4f89-11d3-9a0c-0305e82c33011", false},  // 37
      {"3f2504e04-f89-11d3-9a0c-0305e82c3301", false},   // dash moved
      {" 3f2504e0-4f89-11d3-9a0c-0305e82c330", false},
      {"{3f2504e0-4f89-11d3-9a0c-0305e82c33}", false},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c330g", false},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3\xC3\xA9", false},  // multi-byte, 36 bytes
      {"3f2504e04f8911d39a0c0305e82c3301", false},
  };
  for (const auto& c : cases) {
    auto r = kernel::valid_uuid(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->data(), c.text.data());  // the same text, not a copy
    }
  }
}

TEST(Args, ValueArgument) {
  auto v = kernel::value_argument("supplier_source_create", "body", args(R"({"body": null})"));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_null());

  auto missing = kernel::value_argument("supplier_source_create", "body", args("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `body` for command `supplier_source_create`: command supplier_source_create missing "
            "required key body");

  auto raw = kernel::value_argument("supplier_source_create", "body", InvokeArgs{json::Json(), true});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(),
            "invalid args `body` for command `supplier_source_create`: command supplier_source_create expected a "
            "value for key body but the IPC call used a bytes payload");
}

TEST(Args, TypedReaders) {
  EXPECT_EQ(kernel::text_argument("c", "k", args(R"({"k": "v"})")).value(), "v");
  EXPECT_EQ(kernel::text_argument("c", "k", args(R"({"k": 5})")).error(),
            "invalid args `k` for command `c`: invalid type: integer, expected a string");
  EXPECT_FALSE(kernel::text_argument("c", "k", args(R"({"k": null})")));

  EXPECT_EQ(kernel::optional_text_argument("c", "k", args("{}")).value(), std::nullopt);
  EXPECT_EQ(kernel::optional_text_argument("c", "k", args(R"({"k": null})")).value(), std::nullopt);
  EXPECT_EQ(kernel::optional_text_argument("c", "k", InvokeArgs{json::Json(), true}).value(), std::nullopt);
  EXPECT_FALSE(kernel::optional_text_argument("c", "k", args(R"({"k": true})")));

  EXPECT_EQ(kernel::u32_argument("c", "days", args(R"({"days": 4294967295})")).value(), 4294967295u);
  for (const char* bad : {R"({"days": 4294967296})", R"({"days": -1})", R"({"days": 1.5})", R"({"days": "7"})"}) {
    auto r = kernel::u32_argument("c", "days", args(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind("invalid args `days` for command `c`: invalid ", 0), 0u) << r.error();
  }

  EXPECT_EQ(kernel::text_list_argument("c", "ids", args(R"({"ids": ["a", "b"]})")).value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(kernel::text_list_argument("c", "ids", args(R"({"ids": ["a", 1]})")));
}

TEST(Args, ToolIds) {
  EXPECT_TRUE(kernel::is_tool_id("claude-code"));
  EXPECT_TRUE(kernel::is_tool_id(std::string(32, 'a')));
  EXPECT_FALSE(kernel::is_tool_id(std::string(33, 'a')));
  EXPECT_FALSE(kernel::is_tool_id(""));
  EXPECT_FALSE(kernel::is_tool_id("Claude"));
  EXPECT_FALSE(kernel::is_tool_id("a_b"));
  EXPECT_FALSE(kernel::is_tool_id("../x"));
}

TEST(ApiErrorObject, MembersInOrder) {
  using kernel::ApiError;
  struct Case {
    ApiError e;
    const char* page;
    const char* text;
  } cases[] = {
      {ApiError::signed_out(), R"({"kind":"signed_out","status":null,"code":null,"message":"signed out"})",
       "signed out"},
      {ApiError::http(404, "not_found", "No such key"),
       R"({"kind":"http","status":404,"code":"not_found","message":"No such key"})", "No such key"},
      {ApiError::http(502, std::nullopt, "Bad Gateway"),
       R"({"kind":"http","status":502,"code":null,"message":"Bad Gateway"})", "Bad Gateway"},
      {ApiError::network("error sending request"),
       R"({"kind":"network","status":null,"code":null,"message":"error sending request"})",
       "network: error sending request"},
      {kernel::other_error(""), R"({"kind":"other","status":null,"code":null,"message":""})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::compact(kernel::serialize_api_error(c.e)), c.page);
    EXPECT_EQ(kernel::api_error_text(c.e), c.text);
  }
}

// The array form of a record fills the same fields as its object form.
TEST(RecordArguments, ArrayAndObjectFormsReadAlike) {
  auto same = [](auto read, const char* object, const char* array) {
    auto a = read(*json::parse(object));
    auto b = read(*json::parse(array));
    ASSERT_TRUE(a) << object << ": " << a.error();
    ASSERT_TRUE(b) << array << ": " << b.error();
    EXPECT_EQ(*a, *b) << array;
  };
  same(tools::read_run_request, R"({"project_dir":"/p","url":"u","assume_yes":true,"key_id":"k"})",
       R"(["k","u",true,"/p"])");
  same(tools::read_run_request, R"({"url":"u"})", R"([null,"u",null,null])");
  same(tools::read_profile,
       R"({"created_at":7,"models":{"b":"m2","a":"m1"},"key_id":"k","name":"n","tool_label":"L","tool":"t","id":"i"})",
       R"(["i","t","L","n","k",{"a":"m1","b":"m2"},7])");
  same(supplier_tunnel::read_sell_input,
       R"({"utc_offset_minutes":-2147483648,"hours":{"end":"17:00","start":"09:00"},"max_concurrency":4294967295,)"
       R"("local_kind":"ollama","local_url":"http://127.0.0.1:11434"})",
       R"(["http://127.0.0.1:11434","ollama",4294967295,["09:00","17:00"],-2147483648])");

  auto run = tools::read_run_request(*json::parse(R"(["k","u",true,"/p"])"));
  EXPECT_EQ(*run, (tools::RunRequest{"k", "u", true, "/p"}));
  auto profile = tools::read_profile(*json::parse(R"({"id":"i","tool":"t","name":"n","key_id":"k"})"));
  EXPECT_EQ(*profile, (tools::Profile{"i", "t", "", "n", "k", {}, 0}));
  auto input = supplier_tunnel::read_sell_input(*json::parse(R"(["u","k",1,null,null])"));
  EXPECT_EQ(*input, (supplier_tunnel::SellInput{"u", "k", 1, std::nullopt, std::nullopt}));
}
