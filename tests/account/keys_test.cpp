#include "command_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "account/device_keys.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace tolvara::test {
namespace {

using account::DeviceKey;
using json::Json;

constexpr const char* kKeys = "/api/v1/keys";

class KeysTest : public CommandTest {
 protected:
  // The service makes keys with the ids uuid_of(1), uuid_of(2), ... and the secrets tv-1, tv-2, ...
  void make_keys() {
    auto n = std::make_shared<std::atomic<int>>(0);
    service->on_request("POST", kKeys, [n](const RecordedRequest&) {
      int i = ++*n;
      Json data = {{"prefix", "tv-" + std::to_string(i)},
                   {"id", uuid_of(i)},
                   {"key", "tv-" + std::to_string(i)},
                   {"created", "today"}};
      return Answer::data(data);
    });
  }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& k : account::load_device_keys(device_keys_path())) ids.push_back(k.id);
    return ids;
  }

  void write_device_keys(const std::string& text) { write_text(device_keys_path(), text); }
};

std::string other(const std::string& text) {
  return R"(error {"kind":"other","status":null,"code":null,"message":")" + text + "\"}";
}

TEST_F(KeysTest, CreateSendsTheCleanedNameKeepsTheSecretAndRecordsTheKey) {
  make_keys();
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += i % 2 ? "é" : "n";
  struct Case {
    Json args;
    std::string sent_name;
    std::optional<std::string> tool;
  };
  const Case cases[] = {
      {{{"name", "  my key\t"}, {"tool", "claude-code"}}, "my key", "claude-code"},
      {{{"name", "\u3000wide\u00A0"}, {"tool", "Claude"}}, "wide", std::nullopt},
      {{{"name", long_name}, {"tool", "gemini cli"}}, long_name.substr(0, 150), std::nullopt},
      {{{"name", "plain"}}, "plain", std::nullopt},
      {{{"name", "null tool"}, {"tool", nullptr}}, "null tool", std::nullopt},
  };
  std::uint64_t before = unix_now();
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    EXPECT_EQ(
        outcome("key_create", c.args),
        "ok " + json::compact(Json{{"prefix", "tv-" + std::to_string(n)}, {"created", "today"}, {"id", uuid_of(n)}}));
  }
  std::uint64_t after = unix_now();

  auto sent = service->requests("POST", kKeys);
  ASSERT_EQ(sent.size(), std::size(cases));
  auto keys = account::load_device_keys(device_keys_path());
  ASSERT_EQ(keys.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sent[i].body, json::compact(Json{{"name", cases[i].sent_name}}));
    EXPECT_EQ(keys[i].id, uuid_of(static_cast<int>(i) + 1));
    EXPECT_EQ(keys[i].name, cases[i].sent_name);
    EXPECT_EQ(keys[i].tool, cases[i].tool);
    EXPECT_GE(keys[i].created_at, before);
    EXPECT_LE(keys[i].created_at, after);
  }

  // The secret of a key made here is known without asking the service.
  EXPECT_EQ(outcome("key_secret", {{"keyId", uuid_of(1)}}), R"(ok "tv-1")");
  EXPECT_EQ(service->requests().size(), std::size(cases));
}

TEST_F(KeysTest, TheRecordIsWrittenInItsExactFormat) {
  make_keys();
  ASSERT_TRUE(call("key_create", {{"name", "k/1"}, {"tool", "codex"}}).ok);
  auto keys = account::load_device_keys(device_keys_path());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(read_text(device_keys_path()), "[\n  {\n    \"id\": \"" + uuid_of(1) +
                                               "\",\n    \"name\": \"k/1\",\n    \"tool\": \"codex\",\n"
                                               "    \"created_at\": " +
                                               std::to_string(keys[0].created_at) + "\n  }\n]");
  service->on("DELETE", "/api/v1/keys/" + uuid_of(1), Answer::data(nullptr));
  EXPECT_EQ(outcome("keys_revoke", {{"ids", {uuid_of(1)}}}), "ok [\"" + uuid_of(1) + "\"]");
  EXPECT_EQ(read_text(device_keys_path()), "[]");
}

TEST_F(KeysTest, CreateRefusesAnEmptyNameAndReportsABadAnswer) {
  make_keys();
  EXPECT_EQ(outcome("key_create", {{"name", " \t\u2003 "}}), other("the key needs a name"));
  EXPECT_TRUE(service->requests().empty());

  service->on("POST", kKeys, Answer::data({{"id", uuid_of(9)}, {"secret", "tv-9"}}));
  kernel::Reply r = call("key_create", {{"name", "k"}});
  ASSERT_FALSE(r.ok);
  EXPECT_THAT(r.value["message"].get<std::string>(), ::testing::StartsWith("unexpected answer: missing field `key`"));
  EXPECT_FALSE(std::filesystem::exists(device_keys_path()));

  service->on("POST", kKeys, Answer::error(403, "KEY_LIMIT", "Too many keys"));
  EXPECT_EQ(outcome("key_create", {{"name", "k"}}),
            R"(error {"kind":"http","status":403,"code":"KEY_LIMIT","message":"Too many keys"})");
  EXPECT_FALSE(std::filesystem::exists(device_keys_path()));
}

TEST_F(KeysTest, AKeyAlreadyListedLeavesTheFileAsItIs) {
  make_keys();
  const std::string text = R"([{"id":")" + uuid_of(1) + R"(","name":"old","extra":1}])";
  write_device_keys(text);
  EXPECT_TRUE(call("key_create", {{"name", "new"}}).ok);
  EXPECT_EQ(read_text(device_keys_path()), text);
}

TEST_F(KeysTest, AnUnreadableRecordIsKeptAsideBeforeItIsReplaced) {
  make_keys();
  write_device_keys("[{\"id\": \"x\"");
  EXPECT_EQ(outcome("device_keys"), "ok []");
  EXPECT_TRUE(call("key_create", {{"name", "k"}}).ok);
  EXPECT_EQ(read_text(device_keys_path().string() + ".bad"), "[{\"id\": \"x\"");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{uuid_of(1)});
}

TEST_F(KeysTest, RevokeReportsWhatWasRevokedAndPrunesTheRecord) {
  const std::string a = uuid_of(1), b = uuid_of(2), other_key = uuid_of(3);
  struct Case {
    Answer a, b;
    std::string result;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {Answer::data(nullptr), Answer::error(500, "BOOM", "down"), R"(ok [")" + a + "\"]", {other_key, b}},
      {Answer::error(404, "KEY_NOT_FOUND", "gone"),
       Answer::text(204, ""),
       R"(ok [")" + a + R"(",")" + b + "\"]",
       {other_key}},
      {Answer::error(500, "A", "first"),
       Answer::error(500, "B", "second"),
       R"(error {"kind":"http","status":500,"code":"B","message":"second"})",
       {a, other_key, b}},
      {Answer::text(200, "not json"), Answer::data(nullptr), R"(ok [")" + b + "\"]", {a, other_key}},
  };
  for (const auto& c : cases) {
    service->reset();
    service->on("DELETE", "/api/v1/keys/" + a, c.a);
    service->on("DELETE", "/api/v1/keys/" + b, c.b);
    account::save_device_keys(device_keys_path(), {DeviceKey{a, "a", "codex", 1}, DeviceKey{other_key, "o", {}, 2},
                                                   DeviceKey{b, "b", {}, 3}});
    EXPECT_EQ(outcome("keys_revoke", {{"ids", {a, "not-a-uuid", b}}}), c.result);
    auto sent = service->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/api/v1/keys/" + a);
    EXPECT_EQ(sent[1].path, "/api/v1/keys/" + b);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(listed_ids(), c.left);
  }
}

TEST_F(KeysTest, RevokeLooksAtTheFirstFiftyIdsOnly) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(i == 3 ? std::string("bad") : uuid_of(i));
  for (const auto& id : ids) service->on("DELETE", "/api/v1/keys/" + id, Answer::data(nullptr));
  kernel::Reply r = call("keys_revoke", {{"ids", ids}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.size(), 49u);
  EXPECT_EQ(service->requests().size(), 49u);
  EXPECT_EQ(service->requests().back().path, "/api/v1/keys/" + uuid_of(49));
}

TEST_F(KeysTest, RevokeWithoutValidIdsSendsNothingAndRewritesTheRecord) {
  write_device_keys("[ {\"id\":\"k\", \"name\":\"n\", \"other\":true} ]\n");
  EXPECT_EQ(outcome("keys_revoke", {{"ids", {"nope"}}}), "ok []");
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(read_text(device_keys_path()),
            "[\n  {\n    \"id\": \"k\",\n    \"name\": \"n\",\n    \"tool\": null,\n    \"created_at\": 0\n  }\n]");
}

TEST_F(KeysTest, ReadingTheRecord) {
  struct Case {
    std::optional<std::string> text;  // nothing: no file
    std::string listed;
  };
  const Case cases[] = {
      {std::nullopt, "[]"},
      {"", "[]"},
      {"not json", "[]"},
      {"{}", "[]"},
      {"[] []", "[]"},
      {R"([{"id":"k"}])", "[]"},
      {R"([{"id":"k","name":"n","created_at":-1}])", "[]"},
      {R"([{"id":"k","name":"n","created_at":1.5}])", "[]"},
      {R"([{"id":"k","name":"n","tool":3}])", "[]"},
      {R"([{"id":"k","name":"n"},7])", "[]"},
      {R"([{"id":"k","name":"n","id":"j"}])", "[]"},
      {R"( [{"id":"k","name":"n"}] )", R"([{"id":"k","name":"n","tool":null,"created_at":0}])"},
      {R"([{"created_at":18446744073709551615,"x":1,"tool":"aider","name":"n","id":"k"}])",
       R"([{"id":"k","name":"n","tool":"aider","created_at":18446744073709551615}])"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(device_keys_path());
    if (c.text) write_device_keys(*c.text);
    EXPECT_EQ(outcome("device_keys"), "ok " + c.listed) << c.text.value_or("(none)");
  }
}

TEST_F(KeysTest, ConcurrentCreatesAndRevokesLoseNothing) {
  make_keys();
  constexpr int kOld = 8, kNew = 16;
  std::vector<DeviceKey> old;
  for (int i = 0; i < kOld; ++i) {
    old.push_back(DeviceKey{uuid_of(100 + i, 'b'), "old", {}, 1});
    service->on("DELETE", "/api/v1/keys/" + old.back().id, Answer::text(204, ""));
  }
  ASSERT_TRUE(account::save_device_keys(device_keys_path(), old));

  // A reader that must always find a whole list.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto text = files::read_file(device_keys_path());
      if (!text || !json::parse(*text) || !json::parse(*text)->is_array()) ++torn;
    }
  });

  std::vector<std::future<kernel::Reply>> replies;
  for (int i = 0; i < kNew; ++i) {
    replies.push_back(start("key_create", {{"name", "k" + std::to_string(i)}}));
    if (i < kOld) replies.push_back(start("keys_revoke", {{"ids", {old[i].id}}}));
  }
  for (auto& r : replies) EXPECT_TRUE(r.get().ok);
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  auto ids = listed_ids();
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= kNew; ++i) expected.push_back(uuid_of(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

}  // namespace
}  // namespace tolvara::test
