#include <gtest/gtest.h>

#include "antigravity/models.hpp"
#include "antigravity/relay_files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;
using json::Json;
using test::read_text;
using test::TempDir;
using test::write_text;

namespace {

std::vector<std::string> ids(const std::vector<SeenModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

Json parse(const char* text) { return *json::parse(text); }

}  // namespace

TEST(DefaultModels, TheBuiltInList) {
  auto rows = default_models();
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_EQ(rows.front().id, "gemini-3.8-flash-high");
  EXPECT_EQ(rows[9].id, "gemini-pro-agent");
  EXPECT_EQ(rows[9].name, "Gemini 3.1 Pro (High)");
  EXPECT_EQ(rows.back().id, "gpt-oss-120b-medium");
  EXPECT_EQ(rows.back().name, "GPT-OSS 120B (Medium)");
}

TEST(ListedModelId, ReplacesEachOtherCharacterByOneDash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"org/model:free", "tolvara-org-model-free"},
      {"Gemini-3.1_pro.X", "tolvara-Gemini-3.1_pro.X"},
      {"a//b", "tolvara-a--b"},
      {"m\xC3\xA9t\xE2\x82\xACo", "tolvara-m-t-o"},  // one dash per character, not per byte
      {"", "tolvara-"},
  };
  for (const Case& c : cases) EXPECT_EQ(listed_model_id(c.in), c.out) << c.in;
}

TEST(SeenModelsFromAnswer, ObjectFormSkipsWhatAntigravityMustNotBeOffered) {
  Json answer = parse(R"({
    "models": {
      "tab_flash": {"displayName": "Tab"},
      "tolvara-x": {"displayName": "Ours"},
      "gemini 3": {"displayName": "Blank inside"},
      "a/b": {},
      "internal-one": {"isInternal": true, "displayName": "Hidden"},
      "not-internal": {"isInternal": "true"},
      "  gemini-b  ": {"displayName": "  Gemini B  "},
      "gemini-b": {"displayName": "second with the same id"},
      "old-model": {"displayName": "Retired"},
      "\u00a0nbsp-trimmed\u3000": {"displayName": "   "},
      "gemini-a": "not an object"
    },
    "deprecatedModelIds": {"old-model": {"newModelId": "gemini-b"}}
  })");
  auto seen = seen_models_from_answer(answer);
  ASSERT_EQ(ids(seen), (std::vector<std::string>{"gemini-a", "gemini-b", "nbsp-trimmed", "not-internal"}));
  EXPECT_EQ(seen[0].name, std::nullopt);
  EXPECT_EQ(seen[1].name, "Gemini B");  // the first of the two that trim to the same id
  EXPECT_EQ(seen[2].name, std::nullopt);
}

TEST(SeenModelsFromAnswer, ArrayFormAndOtherShapes) {
  Json answer = parse(R"({"models": [
    {"id": "b-model", "displayName": "B"},
    {"name": "a-model"},
    {"id": 5, "name": "skipped-because-id-is-not-text"},
    "not-an-object",
    {"displayName": "no key"}
  ]})");
  EXPECT_EQ(ids(seen_models_from_answer(answer)), (std::vector<std::string>{"a-model", "b-model"}));
  for (const char* other : {R"({"models": "x"})", R"({})", R"([])", R"("models")"}) {
    EXPECT_TRUE(seen_models_from_answer(parse(other)).empty()) << other;
  }
}

TEST(SeenModelsFromAnswer, LimitsOnIdsNamesAndCount) {
  Json answer = Json::object();
  answer["models"] = Json::object();
  for (int i = 249; i >= 0; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "m%03d", i);
    answer["models"][id] = Json::object();
  }
  answer["models"][std::string(201, 'x')] = Json::object();   // too long
  answer["models"]["m000"]["displayName"] = std::string(130, 'n');
  answer["models"]["m001"]["displayName"] = "\xC3\xA9" + std::string(125, 'e');  // characters, not bytes

  auto seen = seen_models_from_answer(answer);
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(seen.front().id, "m000");
  EXPECT_EQ(seen.back().id, "m199");
  EXPECT_EQ(seen[0].name, std::string(120, 'n'));
  EXPECT_EQ(seen[1].name, "\xC3\xA9" + std::string(119, 'e'));
}

TEST(RenamedFromAnswer, KeepsUsablePairsSortedByOldId) {
  Json answer = parse(R"({"deprecatedModelIds": {
    "z-old": {"newModelId": "  z-new  "},
    "a-old": {"newModelId": "a-new"},
    "blank": {"newModelId": "   "},
    "number": {"newModelId": 7},
    "plain": "b"
  }})");
  answer["deprecatedModelIds"][std::string(201, 'o')] = {{"newModelId", "n"}};
  answer["deprecatedModelIds"]["long-new"] = {{"newModelId", std::string(201, 'n')}};
  EXPECT_EQ(renamed_from_answer(answer), (RenamedModels{{"a-old", "a-new"}, {"z-old", "z-new"}}));
  EXPECT_TRUE(renamed_from_answer(parse(R"({"models": {}})")).empty());

  Json many = Json::object();
  for (int i = 0; i < 210; ++i) many["deprecatedModelIds"]["old" + std::to_string(1000 - i)] = {{"newModelId", "n"}};
  auto renamed = renamed_from_answer(many);
  ASSERT_EQ(renamed.size(), 200u);
  EXPECT_TRUE(renamed.contains("old801"));  // the first 200 in the answer's order
  EXPECT_FALSE(renamed.contains("old800"));
}

TEST(SeenModelsFile, ExactBytesAndReading) {
  SeenModels seen{1700000000, {{"a", "A"}, {"b", std::nullopt}}, {{"old", "a"}}};
  EXPECT_EQ(seen_models_text(seen), R"({
  "at": 1700000000,
  "models": [
    {
      "id": "a",
      "name": "A"
    },
    {
      "id": "b"
    }
  ],
  "renamed": {
    "old": "a"
  }
})");
  EXPECT_EQ(seen_models_text(SeenModels{5, {}, {}}), "{\n  \"at\": 5,\n  \"models\": []\n}");

  TempDir dir;
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"at": 1, "models": [{"id": "a", "name": null}]})", true},
      {R"({"at": 1, "models": []})", true},
      {R"({"models": []})", false},
      {R"({"at": 1})", false},
      {R"({"at": 1, "models": [{"name": "A"}]})", false},
      {R"({"at": 1, "models": {}})", false},
      {R"({"at": 1, "models": [], "renamed": {"a": 1}})", false},
  };
  for (const Case& c : cases) {
    write_text(dir / "models.json", c.text);
    EXPECT_EQ(load_seen_models(dir.path()).has_value(), c.reads) << c.text;
  }
}

TEST(SeenModelsFile, WrittenOnlyWhenTheListChanges) {
  TempDir dir;
  std::vector<SeenModel> models{{"a", "A"}, {"b", std::nullopt}};
  RenamedModels renamed{{"old", "a"}};
  // A file from an earlier save, with an old time.
  write_text(dir / "models.json", seen_models_text(SeenModels{7, models, renamed}));

  save_seen_models(dir.path(), models, renamed);
  EXPECT_EQ(load_seen_models(dir.path())->at, 7u);

  models[1].name = "B";  // a changed name alone rewrites it
  save_seen_models(dir.path(), models, renamed);
  auto after = load_seen_models(dir.path());
  ASSERT_TRUE(after);
  EXPECT_GT(after->at, 7u);
  EXPECT_EQ(after->models, models);

  save_seen_models(dir.path(), models, {});  // so does a changed renamed map
  EXPECT_TRUE(load_seen_models(dir.path())->renamed.empty());

  // The folder is not created.
  save_seen_models(dir / "missing", models, renamed);
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A file that does not read is kept aside, then replaced.
  write_text(dir / "models.json", "{\"at\": ");
  save_seen_models(dir.path(), models, renamed);
  EXPECT_EQ(read_text(dir / "models.json.bad"), "{\"at\": ");
  EXPECT_EQ(load_seen_models(dir.path())->models, models);
}
