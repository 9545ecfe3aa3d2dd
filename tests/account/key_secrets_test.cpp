#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/key_secrets.hpp"
#include "command_fixture.hpp"

namespace tolvara::test {
namespace {

using json::Json;
using account::kOwnKeyReveals;

const std::string kStoredKeyId = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
const std::string kUpperKey = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";

std::string reveal_path(const std::string& id) { return "/api/v1/keys/" + id + "/reveal"; }

std::string other(const std::string& text) {
  return R"(error {"kind":"other","status":null,"code":null,"message":")" + text + "\"}";
}

TEST_F(CommandTest, ASecretIsRevealedOncePerSession) {
  service->on("POST", reveal_path(kStoredKeyId), Answer::data({{"key", "tv-lower"}}));
  service->on("POST", reveal_path(kUpperKey), Answer::data({{"key", "tv-upper"}}));

  EXPECT_EQ(outcome("key_secret", {{"keyId", kStoredKeyId}}), R"(ok "tv-lower")");
  EXPECT_EQ(outcome("key_secret", {{"keyId", kStoredKeyId}}), R"(ok "tv-lower")");
  EXPECT_EQ(service->count("POST", reveal_path(kStoredKeyId)), 1u);
  auto sent = service->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-0");

  // The cache keeps the id as given: the upper-case form is asked for, with its case.
  EXPECT_EQ(outcome("key_secret", {{"keyId", kUpperKey}}), R"(ok "tv-upper")");
  EXPECT_EQ(service->count("POST", reveal_path(kUpperKey)), 1u);

  // A new sign-in or a sign-out forgets every secret.
  run(account::forget_key_secrets(*state));
  EXPECT_EQ(outcome("key_secret", {{"keyId", kStoredKeyId}}), R"(ok "tv-lower")");
  EXPECT_EQ(service->count("POST", reveal_path(kStoredKeyId)), 2u);
}

TEST_F(CommandTest, AFailedRevealIsNotRemembered) {
  service->on_sequence("POST", reveal_path(kStoredKeyId),
                       {Answer::error(404, "KEY_NOT_FOUND", "Key not found"), Answer::data({{"secret", "tv-x"}}),
                        Answer::data({{"key", "tv-ok"}})});
  EXPECT_EQ(outcome("key_secret", {{"keyId", kStoredKeyId}}),
            R"(error {"kind":"http","status":404,"code":"KEY_NOT_FOUND","message":"Key not found"})");
  kernel::Reply missing = call("key_secret", {{"keyId", kStoredKeyId}});
  ASSERT_FALSE(missing.ok);
  EXPECT_THAT(missing.value["message"].get<std::string>(),
              ::testing::StartsWith("unexpected answer: missing field `key`"));
  EXPECT_EQ(outcome("key_secret", {{"keyId", kStoredKeyId}}), R"(ok "tv-ok")");
  EXPECT_EQ(service->count("POST", reveal_path(kStoredKeyId)), 3u);
}

TEST_F(CommandTest, KeyIdsThatAreNotUuidTextAreRefusedBeforeAnyRequest) {
  for (const std::string& id : {std::string("../keys"), kStoredKeyId.substr(1), kStoredKeyId + "/x", std::string("")}) {
    EXPECT_EQ(outcome("key_secret", {{"keyId", id}}), other("invalid key id")) << id;
    EXPECT_EQ(outcome("key_models", {{"keyId", id}}), other("invalid key id")) << id;
    EXPECT_EQ(outcome("test_request", {{"keyId", id}, {"payload", Json::object()}}), other("invalid key id")) << id;
  }
  EXPECT_EQ(outcome("test_request", {{"keyId", kStoredKeyId}, {"payload", Json::array()}}),
            other("the test request must be an object"));
  EXPECT_EQ(outcome("test_request", {{"keyId", kStoredKeyId}, {"payload", nullptr}}),
            other("the test request must be an object"));
  EXPECT_TRUE(service->requests().empty());
}

// The account's list of `count` keys (key n has the id uuid_of(n) and the secret
// own_secret(n)), each with that "key_prefix" (left out when unset), and the reveal of each
// key, answered after `delay`.
std::string own_secret(int n) { return "tv-0123-own-" + std::to_string(n); }

void serve_account_keys(FakeService& service, int count, std::optional<Json> prefix,
                        std::chrono::milliseconds delay = {}) {
  Json keys = Json::array();
  for (int n = 1; n <= count; ++n) {
    Json key = {{"id", uuid_of(n)}, {"name", "key " + std::to_string(n)}, {"status", "active"}};
    if (prefix) key["key_prefix"] = *prefix;
    keys.push_back(std::move(key));
  }
  service.on("GET", "/api/v1/keys", Answer::data(keys));
  for (int n = 1; n <= count; ++n) {
    service.on("POST", reveal_path(uuid_of(n)), Answer::data({{"key", own_secret(n)}}).after(delay));
  }
}

std::size_t reveals(const FakeService& service) {
  std::size_t n = 0;
  for (const auto& r : service.requests()) n += r.method == "POST" && r.path.ends_with("/reveal");
  return n;
}

// Telling whether a secret is one of the account's reveals only keys whose shown prefix is
// there and begins it, the first few of them, and keeps only the one that matched.
TEST_F(CommandTest, TellingTheAccountsOwnKeyRevealsAFewKeysAtMost) {
  const std::string colleagues = "tv-0123-a-colleagues-key";
  struct Case {
    std::string what;
    std::optional<Json> prefix;
    std::string secret;
    bool own;
    std::size_t reveals;
  };
  const Case cases[] = {
      {"50 keys share the shown prefix, a colleague's key", Json("tv-0123"), colleagues, false, kOwnKeyReveals},
      {"the list shows no prefix", std::nullopt, colleagues, false, 0},
      {"the list shows an empty prefix", Json(""), colleagues, false, 0},
      {"the list shows a null prefix", Json(nullptr), colleagues, false, 0},
      {"the prefix is another", Json("tv-99"), colleagues, false, 0},
      {"the own key is the second", Json("tv-0123"), own_secret(2), true, 2},
      {"the own key is the last of the few", Json("tv-0123"), own_secret(3), true, 3},
      {"the own key comes after the few", Json("tv-0123"), own_secret(4), false, kOwnKeyReveals},
      {"the own key without a prefix", std::nullopt, own_secret(1), false, 0},
  };
  for (const auto& c : cases) {
    service->reset();
    run(account::forget_key_secrets(*state));
    serve_account_keys(*service, 50, c.prefix);
    EXPECT_EQ(run(account::is_account_key_secret(*state, c.secret)), c.own) << c.what;
    EXPECT_EQ(reveals(*service), c.reveals) << c.what;
    // Only the key that matched is kept.
    const auto kept = run(account::kept_key_secrets(*state));
    EXPECT_EQ(kept, c.own ? std::vector<std::string>{c.secret} : std::vector<std::string>{}) << c.what;
  }

  // A key whose secret is held already is not asked for again; a held secret needs no request.
  service->reset();
  run(account::forget_key_secrets(*state));
  serve_account_keys(*service, 50, Json("tv-0123"));
  run(account::remember_key_secret(*state, uuid_of(1), own_secret(1)));
  EXPECT_TRUE(run(account::is_account_key_secret(*state, own_secret(4))));
  EXPECT_EQ(service->count("POST", reveal_path(uuid_of(1))), 0u);
  EXPECT_EQ(reveals(*service), 3u);
  service->reset();
  EXPECT_TRUE(run(account::is_account_key_secret(*state, own_secret(4))));
  EXPECT_TRUE(service->requests().empty());
}

// A service that takes longer to reveal than the check may take: the check ends at its limit
// with no answer (the own key, first in the list, is not learnt) and asks no more.
TEST_F(CommandTest, ASlowServiceEndsTheOwnKeyCheckAtItsLimit) {
  account::set_own_key_check_limit(std::chrono::milliseconds(200));
  struct Restore {
    ~Restore() { account::set_own_key_check_limit(std::chrono::milliseconds(0)); }
  } restore;
  serve_account_keys(*service, 50, Json("tv-0123"), std::chrono::seconds(5));
  EXPECT_FALSE(run(account::is_account_key_secret(*state, own_secret(1))));
  EXPECT_LE(reveals(*service), 1u);
  EXPECT_TRUE(run(account::kept_key_secrets(*state)).empty());
}

TEST(ModelInfo, RecordsAsThePageShowsThem) {
  struct Case {
    Json element;
    std::optional<std::string> record;
  };
  const Case cases[] = {
      {{{"id", "m"}, {"context_length", 8192}}, R"({"id":"m","name":null,"context_length":8192,"chat":true})"},
      {{{"id", "m"},
        {"display_name", "  Model M "},
        {"context_length", -1},
        {"max_output_tokens", 4096},
        {"capabilities", {{"vision", true}, {"document_input", false}}},
        {"endpoints", {"embeddings", "responses"}}},
       R"({"id":"m","name":"Model M","context_length":-1,"max_output_tokens":4096,"vision":true,"documents":false,"chat":true})"},
      {{{"id", "m"}, {"display_name", " m "}}, R"({"id":"m","name":null,"context_length":null,"chat":true})"},
      {{{"id", "m"}, {"display_name", "\u3000 "}, {"endpoints", Json::array()}},
       R"({"id":"m","name":null,"context_length":null,"chat":false})"},
      {{{"id", "m"}, {"display_name", 5}, {"endpoints", {"chat.completions"}}},
       R"({"id":"m","name":null,"context_length":null,"chat":true})"},
      {{{"id", "m"}, {"endpoints", {"embeddings"}}}, R"({"id":"m","name":null,"context_length":null,"chat":false})"},
      {{{"id", "m"}, {"endpoints", "chat.completions"}}, R"({"id":"m","name":null,"context_length":null,"chat":true})"},
      // Numbers that are not whole or do not fit a signed 64-bit integer count as unknown.
      {*json::parse(R"({"id":"m","context_length":1.5,"max_output_tokens":18446744073709551615,)"
                    R"("capabilities":{"vision":"yes"}})"),
       R"({"id":"m","name":null,"context_length":null,"chat":true})"},
      {{{"id", 7}}, std::nullopt},
      {{{"name", "m"}}, std::nullopt},
      {Json("m"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = account::model_info(c.element);
    ASSERT_EQ(r.has_value(), c.record.has_value()) << c.element.dump();
    if (r) {
      EXPECT_EQ(json::compact(*r), *c.record) << c.element.dump();
    }
  }
}

TEST_F(CommandTest, KeyModelsKeepsTheFirstOfEachIdInTheServicesOrder) {
  const std::string path = "/api/v1/playground/keys/" + kUpperKey + "/v1/models";
  Json list = {
      {"object", "list"},
      {"data", {{{"id", "b"}}, "junk", {{"id", "a"}, {"display_name", "A"}}, {{"id", "b"}, {"display_name", "B2"}}}}};
  service->on("GET", path, Answer::json(200, list));
  EXPECT_EQ(outcome("key_models", {{"keyId", kUpperKey}}),
            R"(ok [{"id":"b","name":null,"context_length":null,"chat":true},)"
            R"({"id":"a","name":"A","context_length":null,"chat":true}])");
  EXPECT_EQ(service->count("GET", path), 1u);

  // Without a "data" list the answer is an empty list; a body that is not JSON is an error.
  service->on("GET", path, Answer::json(200, {{"data", {{"id", "a"}}}}));
  EXPECT_EQ(outcome("key_models", {{"keyId", kUpperKey}}), "ok []");
  service->on("GET", path, Answer::json(200, Json::array({{{"id", "a"}}})));
  EXPECT_EQ(outcome("key_models", {{"keyId", kUpperKey}}), "ok []");
  service->on("GET", path, Answer::text(200, "<html>"));
  EXPECT_EQ(outcome("key_models", {{"keyId", kUpperKey}}),
            R"(error {"kind":"network","status":null,"code":null,"message":"error decoding response body"})");
}

TEST_F(CommandTest, TestRequestSendsThePayloadWithTheKeyAndReportsAnyAnswer) {
  service->on("POST", reveal_path(kStoredKeyId), Answer::data({{"key", "tv-secret"}}));
  // 401 characters, the last ones outside ASCII: the reply keeps the first 400 characters.
  std::string long_reply;
  for (int i = 0; i < 399; ++i) long_reply += "é";
  long_reply += "ab";
  struct Case {
    Answer answer;
    std::string result;  // without latency_ms
  };
  const Case cases[] = {
      {Answer::json(200, {{"model", "m-1"}, {"choices", {{{"message", {{"content", "pong"}}}}}}}),
       R"({"ok":true,"status":200,"model":"m-1","text":"pong"})"},
      {Answer::json(401, {{"error", {{"message", "bad key"}}}}),
       R"({"ok":false,"status":401,"model":null,"text":"bad key"})"},
      {Answer::text(502, "<html>"), R"({"ok":false,"status":502,"model":null,"text":"Bad Gateway"})"},
      {Answer::text(599, ""), R"({"ok":false,"status":599,"model":null,"text":"error"})"},
      {Answer::text(200, "not json"), R"({"ok":true,"status":200,"model":null,"text":""})"},
      {Answer::json(200, {{"model", 5}, {"choices", {{{"message", {{"content", 1}}}}}}}),
       R"({"ok":true,"status":200,"model":null,"text":""})"},
      {Answer::json(200, Json::array({"x"})), R"({"ok":true,"status":200,"model":null,"text":""})"},
      {Answer::json(200, {{"choices", {{{"message", {{"content", long_reply}}}}}}}),
       R"({"ok":true,"status":200,"model":null,"text":")" + long_reply.substr(0, 399 * 2) + "a\"}"},
  };
  Json payload = {{"model", "m-1"}, {"messages", {{{"role", "user"}, {"content", "ping"}}}}, {"max_tokens", 5}};
  for (const auto& c : cases) {
    service->on("POST", "/v1/chat/completions", c.answer);
    kernel::Reply r = call("test_request", {{"keyId", kStoredKeyId}, {"payload", payload}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    ASSERT_TRUE(r.value["latency_ms"].is_number_unsigned());
    std::vector<std::string> members;
    for (const auto& [name, value] : r.value.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"ok", "status", "latency_ms", "model", "text"}));
    r.value.erase("latency_ms");
    EXPECT_EQ(json::compact(r.value), c.result);
  }
  auto sent = service->requests("POST", "/v1/chat/completions");
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tv-secret");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].json_body(), payload);
  EXPECT_EQ(service->count("POST", reveal_path(kStoredKeyId)), 1u);
}

TEST_F(CommandTest, TestRequestWithoutAServiceIsANetworkError) {
  run(account::remember_key_secret(*state, kStoredKeyId, "tv-secret"));
  service->on("POST", "/v1/chat/completions", Answer::dropped());
  kernel::Reply r = call("test_request", {{"keyId", kStoredKeyId}, {"payload", Json::object()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "network");
  EXPECT_THAT(r.value["message"].get<std::string>(), ::testing::Not(::testing::HasSubstr("127.0.0.1")));
}

}  // namespace
}  // namespace tolvara::test
