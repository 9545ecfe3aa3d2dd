
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/key_secrets.hpp"
#include "kernel/api_error.hpp"
#include "kernel/app_state.hpp"
#include "tools/health.hpp"
#include "tools_fixture.hpp"

namespace tolvara::test {
namespace {

using json::Json;
using ::testing::HasSubstr;

const std::string kProbeKey = "tv-0123456789abcdef-a1b2zz-0123456789abcdef0123456789abcdef";
const std::string kPrefix = "tv-0123456789abcdef-a1b2zz";
const std::string kProbeKeyId = "7d1c2b9e-0b7e-4c1a-9f4e-3a2b1c0d9e8f";
const std::string kProbeSecret = "tv-secret-of-the-probe";

Json parsed(std::string_view text) { return json::parse(text).value(); }

// ---- The pieces --------------------------------------------------------------------------

TEST(ProbeRequest, ShapesPerTool) {
  struct Case {
    std::string tool, model, path, body;
  };
  const Case cases[] = {
      {"codex", "gpt-5", "/v1/responses",
       R"({"model":"gpt-5","input":"Reply with the single word OK.","max_output_tokens":16})"},
      {"gemini-cli", "gemini-2.5-pro", "/v1beta/models/gemini-2.5-pro:generateContent",
       R"({"contents":[{"role":"user","parts":[{"text":"Reply with the single word OK."}]}],)"
       R"("generationConfig":{"maxOutputTokens":16}})"},
      {"claude-code", "claude-x", "/v1/messages",
       R"({"model":"claude-x","max_tokens":16,"messages":[{"role":"user","content":"Reply with the single word OK."}]})"},
      {"aider", "m", "/v1/chat/completions",
       R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"Reply with the single word OK."}]})"},
  };
  for (const auto& c : cases) {
    auto probe = tools::probe_request(c.tool, c.model);
    EXPECT_EQ(probe.path, c.path) << c.tool;
    EXPECT_EQ(json::compact(probe.body), c.body) << c.tool;
  }
}

// A model id from a configuration file cannot leave its path segment.
TEST(ProbeRequest, GeminiModelStaysOneSegment) {
  EXPECT_EQ(tools::probe_request("gemini-cli", "../../api/v1/keys?x=1#y").path,
            "/v1beta/models/..%2F..%2Fapi%2Fv1%2Fkeys%3Fx%3D1%23y:generateContent");
  EXPECT_EQ(tools::probe_request("gemini-cli", "a b:c").path, "/v1beta/models/a%20b%3Ac:generateContent");
}

TEST(ClassifyProbeStatus, Table) {
  struct Case {
    int first, second;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {401, 200, "key_refused"}, {403, 500, "key_refused"}, {500, 401, "gateway"},     {302, 200, "gateway"},
      {200, 401, "key_refused"}, {200, 403, "key_refused"}, {200, 404, "path_missing"}, {204, 405, "path_missing"},
      {200, 500, "gateway"},     {200, 599, "gateway"},     {200, 400, std::nullopt},   {200, 402, std::nullopt},
      {200, 200, std::nullopt},  {200, 429, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::classify_probe_status(c.first, c.second), c.expected) << c.first << " " << c.second;
  }
}

TEST(ErrorMessageOf, PointerThenMessageThenStatus) {
  EXPECT_EQ(tools::error_message_of(429, parsed(R"({"error":{"message":"slow down"},"message":"no"})")), "slow down");
  EXPECT_EQ(tools::error_message_of(400, parsed(R"({"error":{"message":5},"message":"top"})")), "top");
  EXPECT_EQ(tools::error_message_of(400, parsed(R"({"error":"flat"})")), "HTTP 400");
  EXPECT_EQ(tools::error_message_of(502, Json(nullptr)), "HTTP 502");
  EXPECT_EQ(tools::error_message_of(500, parsed(R"(["message"])")), "HTTP 500");
  // Cut by characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 310; ++i) long_text += "é";
  Json body = Json::object();
  body["message"] = long_text;
  std::string cut = tools::error_message_of(500, body);
  EXPECT_EQ(cut.size(), 600u);
}

TEST(FindToolKey, PrefixStatusAndSpend) {
  const Json keys = parsed(R"([
    "not an object",
    {"key_prefix": 5, "id": "wrong"},
    {"key_prefix": "tv-0123456789abcdef-a1b2zz", "id": "first", "name": "Laptop", "status": "active",
     "spend_limits": {"daily": 0, "weekly": "5", "monthly": 10},
     "spend": {"day": 100, "week": 5.0, "month": 20}},
    {"key_prefix": "tv-0123456789abcdef-a1b2zz", "id": "second"}
  ])");
  auto key = tools::find_tool_key(keys, kPrefix);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id, "first");
  EXPECT_EQ(key->name, "Laptop");
  EXPECT_EQ(key->status, "active");
  EXPECT_EQ(key->spend_period, "week");  // the daily limit of 0 is no limit

  EXPECT_FALSE(tools::find_tool_key(keys, std::nullopt));
  EXPECT_FALSE(tools::find_tool_key(keys, "tv-ffffffffffffffff-zzzzzz"));
  EXPECT_FALSE(tools::find_tool_key(parsed(R"({"key_prefix": "x"})"), "x"));

  struct Case {
    std::string limits, spend;
    std::optional<std::string> period;
  };
  const Case cases[] = {
      {R"({"daily": 1})", R"({"day": 0.99})", std::nullopt},
      {R"({"daily": 1})", R"({"day": 1})", "day"},
      {R"({"total": "2.5"})", R"({"total": "3"})", "total"},
      {R"({"monthly": "x"})", R"({"month": 100})", std::nullopt},
      {R"({"monthly": 1})", R"({"month": " 5"})", std::nullopt},
      {R"({"daily": -1})", R"({"day": 0})", std::nullopt},
      {R"({"weekly": 1, "monthly": 1})", R"({"week": 2, "month": 2})", "week"},
      {R"([1])", R"({"day": 2})", std::nullopt},
  };
  for (const auto& c : cases) {
    Json list = Json::array();
    Json element = parsed(R"({"key_prefix": "p"})");
    element["spend_limits"] = parsed(c.limits);
    element["spend"] = parsed(c.spend);
    list.push_back(element);
    auto found = tools::find_tool_key(list, std::string("p"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "");
    EXPECT_EQ(found->spend_period, c.period) << c.limits << " " << c.spend;
  }
}

TEST(ProbeModel, ModelThenSonnetThenFirst) {
  using Pairs = std::vector<tools::ModelPair>;
  EXPECT_EQ(tools::probe_model(Pairs{{"opus", "a"}, {"sonnet", "b"}, {"model", "c"}}), "c");
  EXPECT_EQ(tools::probe_model(Pairs{{"opus", "a"}, {"sonnet", "b"}, {"sonnet", "d"}}), "b");
  EXPECT_EQ(tools::probe_model(Pairs{{"opus", "a"}, {"haiku", "b"}}), "a");
  EXPECT_EQ(tools::probe_model(Pairs{}), std::nullopt);
}

// ---- The command against the fake service -------------------------------------------------

class HealthTest : public ServiceToolsTest {
 protected:
  void SetUp() override {
    ServiceToolsTest::SetUp();
    if (IsSkipped()) return;
    state = make_state(true);
  }

  std::shared_ptr<kernel::AppState> make_state(bool signed_in) {
    kernel::Services services;
    services.tool_environment = environment;
    std::optional<kernel::Session> session;
    if (signed_in) {
      session = kernel::Session{.refresh_token = "refresh",
                                .access_token = "access",
                                .expires_at = std::chrono::steady_clock::now() + std::chrono::hours(1)};
    }
    auto made = std::make_shared<kernel::AppState>(kernel::build_http_client(), session, std::move(services));
    run_task(account::remember_key_secret(*made, kProbeKeyId, kProbeSecret));
    return made;
  }

  // Codex pointed at the service with the test key and one model.
  void codex_on_service(const std::string& model = "gpt-5") {
    put(".codex/config.toml", "model = \"" + model +
                                  "\"\nmodel_provider = \"tolvara\"\n[model_providers.tolvara]\n"
                                  "base_url = \"http://{host}/v1\"\nexperimental_bearer_token = \"" +
                                  kProbeKey + "\"\n");
  }

  void keys_answer(const std::string& status = "active", const std::string& id = kProbeKeyId) {
    Json key = Json::object();
    key["id"] = id;
    key["name"] = "Laptop";
    key["key_prefix"] = kPrefix;
    key["status"] = status;
    service->on("GET", "/api/v1/keys", Answer::data(Json::array({key})));
  }

  void offered(std::vector<std::string> ids) {
    Json data = Json::array();
    for (const auto& id : ids) data.push_back(Json{{"id", id}});
    data.push_back(Json{{"id", 7}});
    service->on("GET", "/api/v1/playground/keys/" + kProbeKeyId + "/v1/models", Answer::json(200, Json{{"data", data}}));
  }

  void program(const std::string& name, const std::string& text) {
    auto path = bin() / name;
    write_text(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  Json health(const std::string& tool, bool quick = false,
              std::chrono::milliseconds version_limit = std::chrono::seconds(10)) {
    auto result = run_task(tools::tool_health(*state, tool, quick, version_limit));
    return result ? *result : kernel::serialize_api_error(result.error());
  }

  // "id status reason detail" of each check.
  static std::vector<std::string> lines(const Json& report) {
    std::vector<std::string> out;
    for (const auto& c : report["checks"]) {
      std::string line = c["id"].get<std::string>() + " " + c["status"].get<std::string>();
      if (!c["reason"].is_null()) line += " " + c["reason"].get<std::string>();
      if (!c["detail"].is_null()) line += " | " + c["detail"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  std::size_t service_requests() const { return service->requests().size(); }

  std::shared_ptr<kernel::AppState> state;
};

TEST_F(HealthTest, NoConfigurationSkipsTheRestWithoutAsking) {
  Json report = health("claude-code");
  EXPECT_EQ(json::compact(report).substr(0, 41), R"({"tool":"claude-code","checks":[{"id":"in)");
  const std::string config = (home.path() / ".claude" / "settings.json").string();
  EXPECT_THAT(lines(report), ::testing::ElementsAre("installed fail not_installed", "config fail no_config | " + config,
                                                    "key skip", "models skip", "request skip"));
  EXPECT_TRUE(report["key_id"].is_null());
  EXPECT_EQ(report["models_missing"], Json::array());
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(HealthTest, AnotherEndpointIsOtherProvider) {
  put(".codex/config.toml",
      "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://api.example.net/v1\"\n");
  EXPECT_THAT(lines(health("codex")),
              ::testing::ElementsAre("installed fail not_installed", "config fail other_provider | api.example.net",
                                     "key skip", "models skip", "request skip"));
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(HealthTest, UnknownToolAndSignedOut) {
  EXPECT_EQ(json::compact(health("vim")), R"({"kind":"other","status":null,"code":null,"message":"this tool cannot be checked"})");
  codex_on_service();
  state = make_state(false);
  EXPECT_EQ(health("codex")["kind"], "signed_out");
}

TEST_F(HealthTest, KeyNotInTheList) {
  codex_on_service();
  Json other = Json::object();
  other["key_prefix"] = "tv-ffffffffffffffff-zzzzzz";
  other["id"] = kProbeKeyId;
  service->on("GET", "/api/v1/keys", Answer::data(Json::array({other})));
  Json report = health("codex");
  EXPECT_THAT(lines(report), ::testing::ElementsAre("installed fail not_installed", ::testing::StartsWith("config ok | "),
                                                    "key fail unknown_key | " + kPrefix, "models skip",
                                                    "request skip"));
  EXPECT_TRUE(report["key_id"].is_null());
}

TEST_F(HealthTest, RevokedKeyKeepsItsId) {
  codex_on_service();
  keys_answer("revoked");
  Json report = health("codex");
  EXPECT_EQ(lines(report)[2], "key fail key_inactive | Laptop (revoked)");
  EXPECT_EQ(lines(report)[3], "models skip");
  EXPECT_EQ(report["key_id"], kProbeKeyId);
}

TEST_F(HealthTest, SpentKeyNamesThePeriod) {
  codex_on_service();
  Json key = parsed(R"({"id": "x", "name": "Laptop", "status": "active",
                        "spend_limits": {"daily": 0, "weekly": "5"}, "spend": {"week": 5.0}})");
  key["key_prefix"] = kPrefix;
  service->on("GET", "/api/v1/keys", Answer::data(Json::array({key})));
  EXPECT_EQ(lines(health("codex"))[2], "key fail spend_limit | Laptop · week");
}

// The key's id comes from the service's answer; one that is no UUID never enters a path.
TEST_F(HealthTest, KeyIdMustBeAUuid) {
  codex_on_service();
  keys_answer("active", "../../keys");
  EXPECT_EQ(json::compact(health("codex")), R"({"kind":"other","status":null,"code":null,"message":"invalid key id"})");
  for (const auto& r : service->requests()) EXPECT_EQ(r.path, "/api/v1/keys");
}

TEST_F(HealthTest, ModelListFailureEndsTheCommand) {
  codex_on_service();
  keys_answer();
  service->on("GET", "/api/v1/playground/keys/" + kProbeKeyId + "/v1/models", Answer::error(500, "E", "broken"));
  EXPECT_EQ(json::compact(health("codex")), R"({"kind":"http","status":500,"code":"E","message":"broken"})");
}

TEST_F(HealthTest, MissingModelsAreListedOnceAndSkipTheRequest) {
  put(".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "http://{host}", "ANTHROPIC_AUTH_TOKEN": ")" + kProbeKey +
                                   R"(", "ANTHROPIC_DEFAULT_OPUS_MODEL": "A", "ANTHROPIC_DEFAULT_SONNET_MODEL": "A",
                                   "ANTHROPIC_DEFAULT_HAIKU_MODEL": "B"}})");
  keys_answer();
  offered({"B"});
  Json report = health("claude-code");
  EXPECT_THAT(lines(report), ::testing::ElementsAre("installed fail not_installed", ::testing::StartsWith("config ok"),
                                                    "key ok | Laptop", "models fail models_missing | A",
                                                    "request skip"));
  EXPECT_EQ(report["models_missing"], Json::array({"A"}));
  EXPECT_EQ(service->count("POST", "/v1/messages"), 0u);
}

TEST_F(HealthTest, NoModelsSkipsTheRequest) {
  put(".claude/settings.json",
      R"({"env": {"ANTHROPIC_BASE_URL": "http://{host}", "ANTHROPIC_AUTH_TOKEN": ")" + kProbeKey + R"("}})");
  keys_answer();
  offered({});
  EXPECT_THAT(lines(health("claude-code")), ::testing::ElementsAre(::testing::_, ::testing::_, "key ok | Laptop",
                                                                    "models ok", "request skip"));
}

TEST_F(HealthTest, FullProbeByStatus) {
  codex_on_service();
  keys_answer();
  offered({"gpt-5"});
  struct Case {
    Answer answer;
    std::string expected;  // the request check's line, up to the time
  };
  const Case cases[] = {
      {Answer::json(200, parsed(R"({"output": []})")), "request ok | gpt-5 · "},
      {Answer::error(401, "bad_key", "key refused"), "request fail request_failed | gpt-5 · key refused"},
      {Answer::text(404, "nothing here"), "request fail request_failed | gpt-5 · HTTP 404"},
      {Answer::json(429, parsed(R"({"error": {"type": "rate", "message": "slow down"}})")),
       "request fail request_failed | gpt-5 · slow down"},
      {Answer::json(500, parsed(R"({"message": "upstream"})")), "request fail request_failed | gpt-5 · upstream"},
  };
  for (const auto& c : cases) {
    service->on("POST", "/v1/responses", c.answer);
    Json report = health("codex");
    std::string line = lines(report).back();
    EXPECT_THAT(line, ::testing::StartsWith(c.expected)) << c.answer.status;
    if (c.answer.status == 200) {
      EXPECT_THAT(line, ::testing::EndsWith(" ms"));
    }
    EXPECT_EQ(lines(report)[0], "installed fail not_installed");
  }
  auto sent = service->requests("POST", "/v1/responses");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kProbeSecret);
  EXPECT_EQ(sent[0].header("anthropic-version"), std::nullopt);
  EXPECT_EQ(sent[0].body, R"({"model":"gpt-5","input":"Reply with the single word OK.","max_output_tokens":16})");
  // The key list and the model list went with the sign-in, not the key.
  EXPECT_EQ(service->requests("GET", "/api/v1/keys")[0].header("Authorization"), "Bearer access");
}

TEST_F(HealthTest, FullProbeThatGetsNoAnswer) {
  codex_on_service();
  keys_answer();
  offered({"gpt-5"});
  service->on("POST", "/v1/responses", Answer::dropped());
  std::string line = lines(health("codex")).back();
  EXPECT_THAT(line, ::testing::StartsWith("request fail request_failed | "));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("127.0.0.1")));
}

TEST_F(HealthTest, ClaudeProbeCarriesTheVersionHeader) {
  put(".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "http://{host}", "ANTHROPIC_AUTH_TOKEN": ")" + kProbeKey +
                                   R"(", "ANTHROPIC_MODEL": "claude-x"}})");
  keys_answer();
  offered({"claude-x"});
  service->on("POST", "/v1/messages", Answer::json(200, Json::object()));
  EXPECT_THAT(lines(health("claude-code")).back(), ::testing::StartsWith("request ok | claude-x · "));
  service->on("GET", "/v1/models", Answer::json(200, Json::object()));
  service->on("POST", "/v1/messages", Answer::json(400, Json::object()));
  EXPECT_THAT(lines(health("claude-code", true)).back(), ::testing::StartsWith("request ok | claude-x · "));
  auto posts = service->requests("POST", "/v1/messages");
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) EXPECT_EQ(p.header("anthropic-version"), "2023-06-01");
  auto get = service->requests("GET", "/v1/models");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].header("anthropic-version"), std::nullopt);
  EXPECT_EQ(get[0].header("Authorization"), "Bearer " + kProbeSecret);
}

TEST_F(HealthTest, QuickProbeSpendsNoTokens) {
  codex_on_service();
  keys_answer();
  offered({"gpt-5"});
  struct Case {
    int first, second;
    std::string expected;
  };
  const Case cases[] = {
      {401, 200, "request fail request_failed | key_refused · HTTP 401"},
      {500, 200, "request fail request_failed | gateway · HTTP 500"},
      {200, 404, "request fail request_failed | path_missing · HTTP 404"},
      {200, 403, "request fail request_failed | key_refused · HTTP 403"},
      {200, 502, "request fail request_failed | gateway · HTTP 502"},
      {200, 400, "request ok | gpt-5 · "},
  };
  for (const auto& c : cases) {
    service->reset();
    keys_answer();
    offered({"gpt-5"});
    service->on("GET", "/v1/models", Answer::text(c.first, std::string(200000, 'x')));
    service->on("POST", "/v1/responses", Answer::text(c.second, "{}"));
    EXPECT_THAT(lines(health("codex", true)).back(), ::testing::StartsWith(c.expected)) << c.first << " " << c.second;
    auto posts = service->requests("POST", "/v1/responses");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "{}");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
  }
}

TEST_F(HealthTest, VersionLineOfTheTool) {
  codex_on_service();
  service->on("GET", "/api/v1/keys", Answer::data(Json::array()));
  program("codex",
          "#!/bin/sh\n"
          "[ \"$1\" = --version ] || exit 9\n"
          "[ \"$NO_COLOR\" = 1 ] || exit 9\n"
          "echo '   '\n"
          "echo '  codex-cli 0.50.0   '\n"
          "echo oops >&2\n"
          "exit 3\n");
  EXPECT_EQ(lines(health("codex"))[0], "installed ok | codex-cli 0.50.0");

  program("codex", "#!/bin/sh\nprintf '%s\\n' \"$PATH\"\n");
  EXPECT_EQ(lines(health("codex"))[0], "installed ok | " + bin().string() + ":/usr/bin:/bin");

  // Cut to 80 characters, not bytes.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  program("codex", "#!/bin/sh\necho '" + accents + "'\n");
  EXPECT_EQ(lines(health("codex"))[0], "installed ok | " + accents.substr(0, 160));
}

TEST_F(HealthTest, VersionRunThatHangsOrSaysNothing) {
  codex_on_service();
  service->on("GET", "/api/v1/keys", Answer::data(Json::array()));
  const std::string path = (bin() / "codex").string();
  program("codex", "#!/bin/sh\necho started\nexec sleep 30\n");
  EXPECT_EQ(lines(health("codex", false, std::chrono::milliseconds(300)))[0], "installed ok | " + path);
  program("codex", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(lines(health("codex"))[0], "installed ok | " + path);
}

}  // namespace
}  // namespace tolvara::test
