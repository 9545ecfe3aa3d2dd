#include <gtest/gtest.h>

#include "antigravity/model_list.hpp"

using namespace tolvara;
using namespace tolvara::antigravity;
using json::Json;

namespace {

Json list_json(std::string_view text) { return *json::parse(text); }

// Google's list in small: a Gemini template with members that are dropped and MIME types
// that are pruned, an entry that uses slot 5's enum name, one sort.
constexpr std::string_view kAnswer = R"({
  "models": {
    "claude-x": {"model": "MODEL_CLAUDE", "displayName": "Claude X"},
    "gemini-b": {"model": "MODEL_B", "displayName": "B", "isInternal": false, "description": "d", "maxTokens": 1000,
                 "quotaInfo": {"remainingFraction": 0.25, "resetTime": "t"},
                 "supportedMimeTypes": {"image/png": true, "application/pdf": true, "video/mp4": true, "text/plain": true}},
    "gemini-a": {"model": "MODEL_A", "disabled": true},
    "taken": {"model": "MODEL_PLACEHOLDER_M1005"}
  },
  "defaultAgentModelId": "claude-x",
  "agentModelSorts": [{"groups": [{"name": "x"}, {"modelIds": ["gemini-b"]}]}, {}, 3]
})";

constexpr std::string_view kEntry =
    R"("maxTokens":2147483647,"quotaInfo":{"remainingFraction":1,"resetTime":"t"},)"
    R"("supportedMimeTypes":{"image/png":true,"text/plain":true},"tagTitle":"TOLVARA","tagDescription":"via us",)"
    R"("supportsImages":true,"supportsPdf":false,"supportsVideo":false)";

std::string variant(std::string_view name, std::string_view label, int n) {
  return R"({"model":"MODEL_PLACEHOLDER_M)" + std::to_string(n) + R"(","displayName":")" + std::string(name) + " (" +
         std::string(label) + R"x()",)x" + std::string(kEntry) + "}";
}

ListedModel listed_as(std::string model, std::string name, std::uint16_t slot) {
  ListedModel m;
  m.model = std::move(model);
  m.name = std::move(name);
  m.slot = slot;
  return m;
}

}  // namespace

TEST(InjectModels, AddsEachListedModelAtFourEfforts) {
  Json answer = list_json(kAnswer);
  ListedModel m1 = listed_as("acme/m1", "M1", 3);
  m1.context = 5'000'000'000;
  m1.max_output = 0;
  m1.images = true;
  const std::vector<ListedModel> listed = {
      m1,
      listed_as("acme:m1", "Same id", 4),  // the same group id as the first
      listed_as("z", "Z", 5),              // its enum name is taken
      listed_as("late", "L", 100),
  };
  auto injected = inject_models(answer, listed, std::string("via us"));
  ASSERT_TRUE(injected);
  EXPECT_EQ(*injected, (Injected{1, {"acme:m1", "z", "late"}, "gemini-b"}));

  const std::string expected =
      R"({"models":{"claude-x":{"model":"MODEL_CLAUDE","displayName":"Claude X"},)"
      R"("gemini-b":{"model":"MODEL_B","displayName":"B","isInternal":false,"description":"d","maxTokens":1000,)"
      R"("quotaInfo":{"remainingFraction":0.25,"resetTime":"t"},)"
      R"("supportedMimeTypes":{"image/png":true,"application/pdf":true,"video/mp4":true,"text/plain":true}},)"
      R"("gemini-a":{"model":"MODEL_A","disabled":true},"taken":{"model":"MODEL_PLACEHOLDER_M1005"},)"
      R"("tolvara-acme-m1-medium":)" +
      variant("M1", "Medium", 1003) + "," + R"("tolvara-acme-m1-low":)" + variant("M1", "Low", 1109) + "," +
      R"("tolvara-acme-m1-high":)" + variant("M1", "High", 1110) + "," + R"("tolvara-acme-m1-xhigh":)" +
      variant("M1", "XHigh", 1111) + "}," +
      R"("defaultAgentModelId":"claude-x",)"
      R"("agentModelSorts":[{"groups":[{"name":"x"},{"modelIds":["gemini-b","tolvara-acme-m1-medium",)"
      R"("tolvara-acme-m1-low","tolvara-acme-m1-high","tolvara-acme-m1-xhigh"]}]},)"
      R"({"groups":[{"modelIds":["tolvara-acme-m1-medium","tolvara-acme-m1-low","tolvara-acme-m1-high",)"
      R"("tolvara-acme-m1-xhigh"]}]},3],)"
      R"("groupedModels":{"tolvara-acme-m1":{"displayName":"M1","supportedThinkingLevels":[)"
      R"({"thinkingSuffix":"low","thinkingDisplayName":"Low"},)"
      R"({"thinkingSuffix":"medium","thinkingDisplayName":"Medium"},)"
      R"({"thinkingSuffix":"high","thinkingDisplayName":"High"},)"
      R"({"thinkingSuffix":"xhigh","thinkingDisplayName":"Extra High"}],"defaultThinkingSuffix":"medium"}}})";
  EXPECT_EQ(json::compact(answer), expected);
}

TEST(InjectModels, TemplateChoice) {
  struct Case {
    std::string_view answer;
    std::optional<std::string> template_id;
  };
  const Case cases[] = {
      // Gemini by provider or id before others; then the default; then the id.
      {R"({"models":{"b":{"model":"B"},"x":{"model":"X","apiProvider":"API_PROVIDER_GOOGLE_GEMINI"}}})", "x"},
      {R"({"models":{"gemini-2":{"model":"2"},"gemini-1":{"model":"1"}},"defaultAgentModelId":"gemini-2"})",
       "gemini-2"},
      {R"({"models":{"gemini-2":{"model":"2"},"gemini-1":{"model":"1"}}})", "gemini-1"},
      {R"({"models":{"tab_a":{"model":"A"},"chat_b":{"model":"B"},"tolvara-c":{"model":"C"},)"
       R"("d":{"model":"D","isInternal":true},"e":{"model":"E","disabled":true},"f":{"model":5}}})",
       std::nullopt},
      {R"({"models":[]})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Json answer = list_json(c.answer);
    const Json before = answer;
    auto injected = inject_models(answer, {listed_as("m", "M", 0)}, std::nullopt);
    if (!c.template_id) {
      EXPECT_FALSE(injected);
      EXPECT_EQ(answer, before);
      continue;
    }
    ASSERT_TRUE(injected);
    EXPECT_EQ(injected->template_id, *c.template_id);
    EXPECT_TRUE(answer["models"].contains("tolvara-m-xhigh"));
    EXPECT_EQ(answer["groupedModels"]["tolvara-m"]["displayName"], "M");
  }
}

TEST(KeepMimeType, ByKindAndFlags) {
  ListedModel both;
  both.images = true;
  both.pdf = true;
  const ListedModel neither;
  struct Case {
    std::string_view key;
    bool with_both;
    bool with_neither;
  };
  const Case cases[] = {
      {"", true, true},
      {"IMAGE/PNG", true, false},
      {"image/", true, false},
      {"image", true, true},
      {"application/PDF", true, false},
      {"video/mp4", false, false},
      {"Audio/wav", false, false},
      {"text/plain", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(keep_mime_type(both, c.key), c.with_both);
    EXPECT_EQ(keep_mime_type(neither, c.key), c.with_neither);
  }
}
