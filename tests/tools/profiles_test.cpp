#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "support/temp_home.hpp"
#include "tools/profiles.hpp"
#include "support/answer_shapes.hpp"

using namespace tolvara;
using tools::Profile;

namespace {

constexpr const char* kProfileKeyId = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

struct ProfilesTest : ::testing::Test {
  test::TempDir home;
  test::ScopedEnv env_home{"HOME", home.path().string()};
  test::ScopedEnv env_cfg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  runtime::TaskRunner runner{1};
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  kernel::App app{shell, runner};

  std::filesystem::path file() const { return home.path() / "cfg" / "com.tolvara.connect" / "profiles.json"; }
  std::string bytes() const { return test::read_text(file()); }

  static Profile make(std::string name, std::string tool = "codex", std::string id = "") {
    return Profile{std::move(id), std::move(tool), "Codex", std::move(name), kProfileKeyId, {{"main", "gpt-5"}}, 0};
  }
  json::Json save(Profile p) {
    auto r = tools::profile_save(app, std::move(p));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : json::Json();
  }
  std::string refused(Profile p) {
    auto r = tools::profile_save(app, std::move(p));
    return r ? "saved" : r.error().message;
  }
};

TEST_F(ProfilesTest, NoFileListsEmpty) {
  EXPECT_EQ(json::compact(*tools::profiles_list()), R"({"profiles":[],"active":{}})");
  // Deleting or unmarking what is not there creates no file.
  EXPECT_EQ(json::compact(*tools::profile_delete(app, "000000000000")), R"({"profiles":[],"active":{}})");
  EXPECT_EQ(json::compact(*tools::profile_mark(app, "codex", std::nullopt)), R"({"profiles":[],"active":{}})");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

TEST_F(ProfilesTest, NewProfileGetsFreshIdAndTheFileHasTheExactForm) {
  Profile p = make("Work", "codex", "page-chose-this");
  p.models = {{"small", "openai/gpt-5.1:latest"}, {"main", "gpt-5"}};
  p.created_at = 7;
  auto before = unix_now();
  json::Json answer = save(p);
  test::expect_kept_answer_shape("profiles_list", answer);
  std::string id = answer["profiles"][0]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  std::uint64_t created = answer["profiles"][0]["created_at"];
  EXPECT_GE(created, before);
  EXPECT_EQ(bytes(), "{\n  \"profiles\": [\n    {\n      \"id\": \"" + id +
                         "\",\n      \"tool\": \"codex\",\n      \"tool_label\": \"Codex\",\n"
                         "      \"name\": \"Work\",\n      \"key_id\": \"" +
                         kProfileKeyId +
                         "\",\n      \"models\": {\n        \"main\": \"gpt-5\",\n"
                         "        \"small\": \"openai/gpt-5.1:latest\"\n      },\n      \"created_at\": " +
                         std::to_string(created) + "\n    }\n  ],\n  \"active\": {}\n}");
  EXPECT_EQ(json::compact(*tools::profiles_list()), json::compact(answer));
  EXPECT_EQ(shell->tray_refreshes, 1);
}

TEST_F(ProfilesTest, ResavingKeepsPlaceAndCreationTime) {
  save(make("A"));
  json::Json two = save(make("B", "claude-code"));
  std::string first = two["profiles"][0]["id"];
  std::uint64_t created = two["profiles"][0]["created_at"];
  Profile changed{first, "gemini-cli", "", "A2", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", {{"pro", "g"}}, 99};
  json::Json after = save(changed);
  ASSERT_EQ(after["profiles"].size(), 2u);
  EXPECT_EQ(after["profiles"][0]["id"], first);
  EXPECT_EQ(after["profiles"][0]["created_at"], created);
  EXPECT_EQ(after["profiles"][0]["name"], "A2");
  EXPECT_EQ(after["profiles"][0]["tool"], "gemini-cli");
  EXPECT_EQ(after["profiles"][0]["tool_label"], "");  // an empty label stays empty
  EXPECT_EQ(after["profiles"][1]["name"], "B");
}

TEST_F(ProfilesTest, NameAndLabelCleaning) {
  Profile p = make("  Deep\tWork\x7f  ");
  p.tool_label =
      "  Co\x01"
      "dex";
  json::Json a = save(p);
  EXPECT_EQ(a["profiles"][0]["name"], "DeepWork");
  EXPECT_EQ(a["profiles"][0]["tool_label"], "  Codex");
  json::Json b = save(make(std::string(45, 'x') + "\xc3\xa9"));
  EXPECT_EQ(b["profiles"][1]["name"], std::string(40, 'x'));
}

TEST_F(ProfilesTest, BadInputIsRefusedAndNothingIsWritten) {
  auto with = [](auto change) {
    Profile p = make("Name");
    change(p);
    return p;
  };
  struct Case {
    Profile profile;
    const char* message;
  } cases[] = {
      {with([](Profile& p) { p.name = " \t\n\x01 "; }), "the profile needs a name"},
      {with([](Profile& p) { p.tool = "Codex"; }), "unknown tool"},
      {with([](Profile& p) { p.tool = std::string(33, 'a'); }), "unknown tool"},
      {with([](Profile& p) { p.tool = ""; }), "unknown tool"},
      {with([](Profile& p) { p.key_id = "3f2504e0-4f89-11d3-9a0c-0305e82c330"; }), "invalid key id"},
      {with([](Profile& p) { p.key_id = " 3f2504e0-4f89-11d3-9a0c-0305e82c3301"; }), "invalid key id"},
      {with([](Profile& p) { p.models.clear(); }), "the profile's models are not valid"},
      {with([](Profile& p) {
         for (int i = 0; i < 9; ++i) p.models["r" + std::to_string(i)] = "m";
       }),
       "the profile's models are not valid"},
      {with([](Profile& p) {
         p.models = {{"Main", "m"}};
       }),
       "the profile's models are not valid"},
      {with([](Profile& p) {
         p.models = {{"main", ""}};
       }),
       "the profile's models are not valid"},
      {with([](Profile& p) {
         p.models = {{"main", "a b"}};
       }),
       "the profile's models are not valid"},
      {with([](Profile& p) {
         p.models = {{"main", std::string(201, 'm')}};
       }),
       "the profile's models are not valid"},
  };
  for (auto& c : cases) EXPECT_EQ(refused(c.profile), c.message);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(shell->tray_refreshes, 0);

  // Accepted edges: a well-formed tool id nobody knows, 8 models, a 200-character model id.
  Profile edge = make("Edge", "no-such-tool-yet");
  edge.models.clear();
  for (int i = 0; i < 7; ++i) edge.models["r" + std::to_string(i)] = "m@1+x";
  edge.models["long"] = std::string(200, 'm');
  EXPECT_EQ(refused(edge), "saved");
}

TEST_F(ProfilesTest, FortyProfilesAtMost) {
  std::string last;
  for (int i = 0; i < 40; ++i) last = save(make("P" + std::to_string(i)))["profiles"][i]["id"];
  std::string before = bytes();
  EXPECT_EQ(refused(make("one more")), "too many profiles");
  EXPECT_EQ(bytes(), before);
  Profile again = make("renamed", "codex", last);
  json::Json a = save(again);
  EXPECT_EQ(a["profiles"].size(), 40u);
  EXPECT_EQ(a["profiles"][39]["name"], "renamed");
}

TEST_F(ProfilesTest, MarkAndDelete) {
  std::string codex = save(make("C"))["profiles"][0]["id"];
  std::string claude = save(make("D", "claude-code"))["profiles"][1]["id"];

  auto no_such = tools::profile_mark(app, "claude-code", codex);
  ASSERT_FALSE(no_such);
  EXPECT_EQ(no_such.error().message, "no such profile");
  EXPECT_EQ(tools::profile_mark(app, "Bad", codex).error().message, "unknown tool");

  ASSERT_TRUE(tools::profile_mark(app, "codex", codex));
  json::Json marked = *tools::profile_mark(app, "claude-code", claude);
  EXPECT_EQ(json::compact(marked["active"]), R"({"claude-code":")" + claude + R"(","codex":")" + codex + R"("})");
  EXPECT_NE(bytes().find("\"active\": {\n    \"claude-code\": \""), std::string::npos);

  // A null id clears the tool's entry, also when there is none.
  EXPECT_EQ(json::compact((*tools::profile_mark(app, "gemini-cli", std::nullopt))["active"]),
            json::compact(marked["active"]));
  json::Json deleted = *tools::profile_delete(app, codex);
  EXPECT_EQ(deleted["profiles"].size(), 1u);
  EXPECT_EQ(json::compact(deleted["active"]), R"({"claude-code":")" + claude + R"("})");
  // An id that matches nothing changes nothing: the file is not written again.
  int refreshes = shell->tray_refreshes;
  struct stat before {}, after {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  json::Json unchanged = *tools::profile_delete(app, "000000000000");
  EXPECT_EQ(unchanged, deleted);
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(shell->tray_refreshes, refreshes);
  EXPECT_EQ(json::compact((*tools::profile_mark(app, "claude-code", std::nullopt))["active"]), "{}");
}

TEST_F(ProfilesTest, ReadingIsAllOrNothing) {
  std::filesystem::create_directories(file().parent_path());
  test::write_text(file(), R"({"profiles":[{"id":"a","tool":"codex","name":"n","key_id":"k"}],"x":1})");
  EXPECT_EQ(json::compact(*tools::profiles_list()),
            R"({"profiles":[{"id":"a","tool":"codex","tool_label":"","name":"n","key_id":"k","models":{},)"
            R"("created_at":0}],"active":{}})");
  for (const char* damaged : {R"({"profiles":[{"id":"a","tool":"codex","name":"n"}]})",
                              R"({"profiles":[{"id":"a","id":"b","tool":"codex","name":"n","key_id":"k"}]})",
                              R"({"active":{"codex":1}})", "[1,2,3]", "{", "\"text\""}) {
    test::write_text(file(), damaged);
    EXPECT_EQ(json::compact(*tools::profiles_list()), R"({"profiles":[],"active":{}})") << damaged;
  }
  test::write_text(file(), R"([[],{"codex":"a"}])");
  EXPECT_EQ(json::compact(*tools::profiles_list()), R"({"profiles":[],"active":{"codex":"a"}})");
}

TEST_F(ProfilesTest, DamagedFileIsSetAsideBeforeTheSave) {
  std::filesystem::create_directories(file().parent_path());
  const std::string damaged = R"({"profiles":[{"id":"a","tool":"codex","name":"lost?"}]})";
  test::write_text(file(), damaged);
  save(make("New"));
  auto bad = file();
  bad += ".bad";
  EXPECT_EQ(test::read_text(bad), damaged);
  EXPECT_EQ(tools::load_profiles().profiles.size(), 1u);
}

TEST_F(ProfilesTest, ConcurrentSavesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 4; ++i) {
        auto r = tools::profile_save(app, make("T" + std::to_string(t) + "-" + std::to_string(i)));
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto stored = tools::load_profiles().profiles;
  std::set<std::string> names, ids;
  for (const auto& p : stored) names.insert(p.name), ids.insert(p.id);
  EXPECT_EQ(names.size(), 32u);
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(shell->tray_refreshes, 32);
}

TEST_F(ProfilesTest, UnwritableStoreAnswersTheErrorWithoutRebuilding) {
  // A file where the configuration folder should be.
  std::filesystem::create_directories(home.path() / "cfg");
  test::write_text(home.path() / "cfg" / "com.tolvara.connect", "");
  auto r = tools::profile_save(app, make("X"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kernel::ApiError::Kind::other);
  EXPECT_EQ(shell->tray_refreshes, 0);
}

}  // namespace
