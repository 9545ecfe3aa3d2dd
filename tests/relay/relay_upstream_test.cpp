// The relay's roads upstream, run in this process with real curl as Antigravity: requests
// passed to a fake Google (TLS with a test authority), model turns sent to the fake service,
// the model list rewritten and Google's quota refusals answered by the service.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "antigravity/ca.hpp"
#include "antigravity/relay/relay_main.hpp"
#include "antigravity/relay/shared.hpp"
#include "antigravity/relay/turn.hpp"
#include "antigravity/relay_files.hpp"
#include "relay_harness.hpp"
#include "support/fake_google.hpp"
#include "support/fake_service.hpp"
#include "support/h2_client.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;
using test::Answer;
using test::run_command;

namespace {

const std::string kDaily(kDailyCloudCodeHost);
const std::string kCloud(kCloudCodeHost);

// Google's certificates: an authority of the relay's kind in a folder of the test's.
fs::path google_certificates(const test::TempDir& dir) {
  fs::path folder = dir / "google";
  if (!ensure_ca(folder, std::chrono::system_clock::now(), false)) throw std::runtime_error("no certificates");
  return folder;
}

class Upstream : public ::testing::Test {
 protected:
  Upstream()
      : google_folder_(google_certificates(dir_)),
        google_(google_folder_ / "server.pem", google_folder_ / "server.key") {}

  // The relay, with Google at `google_port` of 127.0.0.1 (the fake's unless given).
  void start(std::optional<int> google_port = std::nullopt, std::function<void(RelayOptions&)> adjust = {}) {
    RelayOptions o;
    o.google.lookup = [](const std::string&) -> Task<std::expected<Addresses, std::string>> {
      co_return Addresses{boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    };
    o.google.port = static_cast<std::uint16_t>(google_port.value_or(google_.port()));
    o.google.ca_file = google_folder_ / "ca.pem";
    o.service_origin = service_.origin();
    o.clocks = RelayClocks::system();
    o.clocks.monotonic = [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(advanced_.load()); };
    if (adjust) adjust(o);
    relay_ = std::make_unique<test::RelayHarness>(std::move(o));
    ASSERT_TRUE(relay_->listening());
  }

  void configure(RelayConfig config) { ASSERT_TRUE(save_relay_config(config, relay_->folder())); }

  // curl as Antigravity: the options, then the address on the relay.
  test::CommandRun curl(const std::string& options, const std::string& path, const std::string& host = kDaily) {
    return run_command(relay_->curl(host) + options + " " + test::quoted(fs::path(relay_->url(path, host))));
  }
  test::CommandRun post(const std::string& path, const std::string& body, const std::string& options = "") {
    test::write_text(dir_ / "body", body);
    return curl("--data-binary @" + test::quoted(dir_ / "body") + " -H 'content-type: application/json' " + options,
                path);
  }

  json::Json status() { return json::parse(curl("", "/tolvara-connect/relay").output).value(); }

  test::FakeService& google() { return google_.service(); }

  test::TempDir dir_;
  fs::path google_folder_;
  test::FakeGoogle google_;
  test::FakeService service_;
  std::atomic<std::int64_t> advanced_{0};
  std::unique_ptr<test::RelayHarness> relay_;
};

RelayConfig service_config(const std::string& origin) {
  RelayConfig c;
  c.api_url = origin;
  c.key_secret = "sk-test-secret";
  c.listed = {ListedModel{
      .model = "acme/m1", .name = "M1", .context = 200000, .max_output = {}, .images = true, .pdf = false, .slot = 3}};
  c.models = {{"gemini-3-pro-high", "acme/m2"}};
  return c;
}

const std::string kTurnBody =
    R"({"model":"tolvara-acme-m1-high","project":"p-1","requestId":"r-1","request":{"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"thinkingConfig":{"thinkingBudget":1024}}}})";

}  // namespace

TEST_F(Upstream, GoogleGetsTheRequestAsItCameOnTheHostItNames) {
  start();
  google().on("GET", "/v1internal:loadCodeAssist", Answer::json(404, json::parse(R"({"error":{"code":404}})").value()));
  struct Case {
    std::string options;
    std::string host;  // the host curl connects as
    std::string expected_host;
  } cases[] = {
      {"--http1.1 -H 'Host: CLOUDCODE-PA.GOOGLEAPIS.COM'", kCloud, kCloud},
      {"--http1.1 -H 'Host: example.com'", kCloud, kDaily},
      {"--http2", kCloud, kCloud},
      {"--http2", kDaily, kDaily},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options + " " + c.host);
    google().reset();
    Answer not_found = Answer::text(404, R"({"error":{"code":404,"message":"no"}})", "application/json");
    not_found.headers.push_back({"X-Google", "1"});
    google().on("GET", "/v1internal:loadCodeAssist", not_found);
    auto run = curl(c.options + " -i -H 'Connection: keep-alive, X-Trace' -H 'X-Trace: 7' -H 'X-Kept: a'",
                    "/v1internal:loadCodeAssist?alt=json&x=1", c.host);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(" 404"), std::string::npos) << run.output;
    std::string lowered = run.output;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lowered.find("\r\nx-google: 1\r\n"), std::string::npos) << run.output;
    EXPECT_TRUE(
        run.output.ends_with("\r\n\r\n"
                             R"({"error":{"code":404,"message":"no"}})"))
        << run.output;
    auto got = google().requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query, "alt=json&x=1");
    EXPECT_EQ(got[0].header("host"), c.expected_host);
    EXPECT_EQ(got[0].header("x-kept"), "a");
    // HTTP/2 carries no Connection header, so there x-trace is an ordinary header.
    bool h1 = c.options.starts_with("--http1.1");
    EXPECT_EQ(got[0].header("x-trace").has_value(), !h1);
    EXPECT_FALSE(got[0].header("keep-alive"));
    EXPECT_FALSE(got[0].header("connection").has_value() && got[0].header("connection") != "close");
  }
  EXPECT_EQ(status()["to_google"], 4);
  EXPECT_EQ(status()["failures"], 0);
}

TEST_F(Upstream, UnreachableGoogleGives502AndCountsAFailure) {
  start(1);  // nothing listens on port 1
  auto run = curl("-w '\\n%{http_code}'", "/v1internal:loadCodeAssist");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.output.ends_with("\n502")) << run.output;
  json::Json body = json::parse(run.output.substr(0, run.output.rfind('\n'))).value();
  EXPECT_EQ(body["error"]["code"], 502);
  EXPECT_EQ(body["error"]["status"], "UNAVAILABLE");
  EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with("TOLVARA Connect could not reach Google: "));
  json::Json s = status();
  EXPECT_EQ(s["failures"], 1);
  EXPECT_EQ(s["last_error"]["kind"], "google");
  EXPECT_EQ(s["last_error"]["status"], nullptr);
}

TEST_F(Upstream, GoogleModelTurnPassesByteForByteBothWays) {
  start();
  configure(service_config(service_.origin()));
  std::vector<std::string> events = {test::sse_event(R"({"response":{"a":1}})"), test::sse_event(R"({"b":2})")};
  google().on("POST", "/v1internal:streamGenerateContent", Answer::event_stream(events));
  // A body the relay cannot read as JSON stays as it is, and so does one for a Google model.
  for (std::string body : {std::string(R"({"model":"gemini-2.5-flash","request":{"contents":[]}} )"),
                           std::string("\x01not json\xff", 11), std::string(3 << 20, 'x')}) {
    auto run = post("/v1internal:streamGenerateContent?alt=sse", body, "--http2");
    ASSERT_EQ(run.status, 0) << run.output.substr(0, 300);
    EXPECT_EQ(run.output, events[0] + events[1]);
    auto got = google().requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().body, body);
    EXPECT_EQ(got.back().query, "alt=sse");
  }
  EXPECT_EQ(service_.requests().size(), 0u);
  json::Json recent = status()["recent"];
  ASSERT_EQ(recent.size(), 1u);  // only the turn that named a model
  EXPECT_EQ(recent[0]["model"], "gemini-2.5-flash");
  EXPECT_EQ(recent[0]["to"], "google");
  EXPECT_EQ(recent[0]["status"], 200);
}

TEST_F(Upstream, ServiceTurnStreamsBackChunkByChunk) {
  start();
  configure(service_config(service_.origin()));
  std::promise<void> first_seen;
  auto seen = first_seen.get_future().share();
  Answer events = Answer::event_stream({test::sse_event(R"({"n":1})"), test::sse_event(R"({"n":2})")});
  // The second event waits until the first has reached the client through the relay.
  events.before_chunk = [seen](std::size_t) { seen.wait_for(std::chrono::seconds(30)); };
  service_.on("POST", "/v1/code-assist/streamGenerateContent", events);

  test::write_text(dir_ / "body", kTurnBody);
  std::string command = relay_->curl(kDaily) + "-N --http2 --data-binary @" + test::quoted(dir_ / "body") +
                        " -H 'x-goog-api-client: ide' " +
                        test::quoted(fs::path(relay_->url("/v1internal:streamGenerateContent?alt=sse")));
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string received;
  char line[4096];
  while (received.find("\n\n") == std::string::npos && std::fgets(line, sizeof line, pipe)) received += line;
  EXPECT_EQ(received, test::sse_event(R"({"n":1})"));
  first_seen.set_value();
  while (std::fgets(line, sizeof line, pipe)) received += line;
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(received, test::sse_event(R"({"n":1})") + test::sse_event(R"({"n":2})"));

  auto got = service_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/code-assist/streamGenerateContent");
  EXPECT_EQ(got[0].query, "");
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-test-secret");
  EXPECT_EQ(got[0].header("accept"), "text/event-stream");
  EXPECT_EQ(got[0].header("user-agent"), std::string("TOLVARA Connect/") + TVA_VERSION + " (linux-x64) relay");
  EXPECT_FALSE(got[0].header("x-goog-api-client"));
  EXPECT_EQ(
      json::compact(got[0].json_body()),
      R"({"model":"acme/m1","request":{"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"thinkingConfig":{"thinkingLevel":"high"}}}})");
  json::Json s = status();
  EXPECT_EQ(s["to_tolvara"], 1);
  EXPECT_EQ(s["to_google"], 0);
  ASSERT_EQ(s["recent"].size(), 1u);
  EXPECT_EQ(s["recent"][0]["model"], "tolvara-acme-m1-high");
  EXPECT_EQ(s["recent"][0]["target"], "acme/m1");
  EXPECT_EQ(s["recent"][0]["status"], 200);
  EXPECT_EQ(google().requests().size(), 0u);
}

TEST_F(Upstream, GzipTurnReachesTheServiceAsPlainJson) {
  start();
  configure(service_config(service_.origin()));
  service_.on("POST", "/v1/code-assist/generateContent", Answer::text(200, R"({"ok":1})", "application/json"));
  test::write_text(dir_ / "plain", R"({"model":"gemini-3-pro-high","request":{"contents":[]}})");
  ASSERT_EQ(run_command("gzip -c " + test::quoted(dir_ / "plain") + " > " + test::quoted(dir_ / "gz")).status, 0);
  auto run = curl("--data-binary @" + test::quoted(dir_ / "gz") + " -H 'Content-Encoding: gzip'",
                  "/v1internal:generateContent");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, R"({"ok":1})");
  auto got = service_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("accept"), "application/json");
  EXPECT_EQ(json::compact(got[0].json_body()), R"({"model":"acme/m2","request":{"contents":[]}})");
}

TEST_F(Upstream, ServiceFailuresReachAntigravity) {
  start();
  struct Case {
    std::string name;
    Answer answer;
    std::optional<RelayConfig> config;  // else service_config
    int curl_status;                    // 0, or curl's code for a broken transfer
    std::string expected_output;        // exact, or a prefix for a broken transfer
    std::optional<int> recorded_status;
    std::string failure_message;  // "" when no failure is recorded
  };
  RelayConfig no_key = service_config(service_.origin());
  no_key.key_secret.reset();
  RelayConfig unreachable = service_config("http://127.0.0.1:1");
  std::string error_body = R"({"error":{"code":500,"message":"boom"}})";
  Answer broken = Answer::event_stream({test::sse_event(R"({"n":1})"), test::sse_event(R"({"n":2})")});
  broken.break_off = true;
  std::vector<Case> cases = {
      {"service error", Answer::text(500, error_body, "application/json"), {}, 0, error_body + "\n500", 500, "acme/m1"},
      {"no key", Answer::text(200, "{}"), no_key, 0,
       R"({"error":{"code":401,"message":"TOLVARA Connect: choose an TOLVARA key for Antigravity in the app.","status":"UNAUTHENTICATED"}})"
       "\n401",
       std::nullopt, ""},
      {"unreachable", Answer::text(200, "{}"), unreachable, 0,
       R"({"error":{"code":503,"message":"TOLVARA Connect could not reach TOLVARA: cannot connect: Connection refused","status":"UNAVAILABLE"}})"
       "\n503",
       std::nullopt, "TOLVARA Connect could not reach TOLVARA: cannot connect: Connection refused"},
      {"broken stream", broken, {}, 0, "", 200, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    service_.on("POST", "/v1/code-assist/streamGenerateContent", c.answer);
    configure(c.config.value_or(service_config(service_.origin())));
    std::uint64_t failures_before = status()["failures"];
    std::size_t recent_before = status()["recent"].size();
    auto run = post("/v1internal:streamGenerateContent", kTurnBody, "--http1.1 -w '\\n%{http_code}'");
    if (c.name == "broken stream") {
      // The answer breaks off where the service's did: the first event arrived, no end.
      EXPECT_NE(run.status, 0) << run.output;
      EXPECT_NE(run.output.find(test::sse_event(R"({"n":1})") + test::sse_event(R"({"n":2})")), std::string::npos)
          << run.output;
    } else {
      EXPECT_EQ(run.status, c.curl_status) << run.output;
      EXPECT_EQ(run.output, c.expected_output);
    }
    json::Json s = status();
    EXPECT_EQ(s["failures"].get<std::uint64_t>(), failures_before + (c.failure_message.empty() ? 0 : 1));
    if (!c.failure_message.empty()) {
      EXPECT_EQ(s["last_error"]["message"], c.failure_message);
    }
    if (c.name == "no key") {
      EXPECT_EQ(s["recent"].size(), recent_before);
    } else {
      ASSERT_EQ(s["recent"].size(), recent_before + 1);
      EXPECT_EQ(s["recent"].back()["status"], json::or_null(c.recorded_status));
      EXPECT_EQ(s["recent"].back()["target"], "acme/m1");
    }
  }
}

TEST_F(Upstream, BreakOffOfGoogleBreaksTheAnswer) {
  start();
  Answer broken = Answer::chunked(200, {"part one;", "part two;"}, "text/plain");
  broken.break_off = true;
  google().on("GET", "/v1internal:listExperiments", broken);
  auto run = curl("--http2", "/v1internal:listExperiments");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("part one;part two;"), std::string::npos) << run.output;
}

namespace {

const std::string kGoogleList =
    R"j({"models":{"gemini-3-pro-high":{"model":"MODEL_PLACEHOLDER_M7","displayName":"Gemini 3 Pro (High)",)j"
    R"j("apiProvider":"API_PROVIDER_GOOGLE_GEMINI","quotaInfo":{"remainingFraction":0.25,"resetTime":"2026-12-14T00:00:00Z"},)j"
    R"j("supportedMimeTypes":{"image/png":true,"application/pdf":true,"video/mp4":true},"maxTokens":1048576,)j"
    R"j("recommended":true,"description":"d"},"tab_flash":{"model":"MODEL_TAB","displayName":"Tab"}},)j"
    R"j("defaultAgentModelId":"gemini-3-pro-high","agentModelSorts":[{"displayName":"Recommended","groups":[{"modelIds":["gemini-3-pro-high"]}]}]})j";

// Google's list with "acme/m1" (slot 3) added at four efforts, in the form of its Gemini entry.
const std::string kRewrittenList =
    R"j({"models":{"gemini-3-pro-high":{"model":"MODEL_PLACEHOLDER_M7","displayName":"Gemini 3 Pro (High)",)j"
    R"j("apiProvider":"API_PROVIDER_GOOGLE_GEMINI","quotaInfo":{"remainingFraction":0.25,"resetTime":"2026-12-14T00:00:00Z"},)j"
    R"j("supportedMimeTypes":{"image/png":true,"application/pdf":true,"video/mp4":true},"maxTokens":1048576,)j"
    R"j("recommended":true,"description":"d"},"tab_flash":{"model":"MODEL_TAB","displayName":"Tab"},)j"
    R"j("tolvara-acme-m1-medium":{"model":"MODEL_PLACEHOLDER_M1003","displayName":"M1 (Medium)",)j"
    R"j("apiProvider":"API_PROVIDER_GOOGLE_GEMINI","quotaInfo":{"remainingFraction":1,"resetTime":"2026-12-14T00:00:00Z"},)j"
    R"j("supportedMimeTypes":{"image/png":true},"maxTokens":200000,"tagTitle":"TOLVARA","tagDescription":"Served by TOLVARA",)j"
    R"j("supportsImages":true,"supportsPdf":false,"supportsVideo":false},)j"
    R"j("tolvara-acme-m1-low":{"model":"MODEL_PLACEHOLDER_M1109","displayName":"M1 (Low)",)j"
    R"j("apiProvider":"API_PROVIDER_GOOGLE_GEMINI","quotaInfo":{"remainingFraction":1,"resetTime":"2026-12-14T00:00:00Z"},)j"
    R"j("supportedMimeTypes":{"image/png":true},"maxTokens":200000,"tagTitle":"TOLVARA","tagDescription":"Served by TOLVARA",)j"
    R"j("supportsImages":true,"supportsPdf":false,"supportsVideo":false},)j"
    R"j("tolvara-acme-m1-high":{"model":"MODEL_PLACEHOLDER_M1110","displayName":"M1 (High)",)j"
    R"j("apiProvider":"API_PROVIDER_GOOGLE_GEMINI","quotaInfo":{"remainingFraction":1,"resetTime":"2026-12-14T00:00:00Z"},)j"
    R"j("supportedMimeTypes":{"image/png":true},"maxTokens":200000,"tagTitle":"TOLVARA","tagDescription":"Served by TOLVARA",)j"
    R"j("supportsImages":true,"supportsPdf":false,"supportsVideo":false},)j"
    R"j("tolvara-acme-m1-xhigh":{"model":"MODEL_PLACEHOLDER_M1111","displayName":"M1 (XHigh)",)j"
    R"j("apiProvider":"API_PROVIDER_GOOGLE_GEMINI","quotaInfo":{"remainingFraction":1,"resetTime":"2026-12-14T00:00:00Z"},)j"
    R"j("supportedMimeTypes":{"image/png":true},"maxTokens":200000,"tagTitle":"TOLVARA","tagDescription":"Served by TOLVARA",)j"
    R"j("supportsImages":true,"supportsPdf":false,"supportsVideo":false}},)j"
    R"j("defaultAgentModelId":"gemini-3-pro-high","agentModelSorts":[{"displayName":"Recommended","groups":[{"modelIds":)j"
    R"j(["gemini-3-pro-high","tolvara-acme-m1-medium","tolvara-acme-m1-low","tolvara-acme-m1-high","tolvara-acme-m1-xhigh"]}]}],)j"
    R"j("groupedModels":{"tolvara-acme-m1":{"displayName":"M1","supportedThinkingLevels":[{"thinkingSuffix":"low","thinkingDisplayName":"Low"},)j"
    R"j({"thinkingSuffix":"medium","thinkingDisplayName":"Medium"},{"thinkingSuffix":"high","thinkingDisplayName":"High"},)j"
    R"j({"thinkingSuffix":"xhigh","thinkingDisplayName":"Extra High"}],"defaultThinkingSuffix":"medium"}}})j";

}  // namespace

TEST_F(Upstream, ModelListIsRewrittenWithTheListedModels) {
  start();
  RelayConfig c = service_config(service_.origin());
  c.list_tolvara = true;
  c.listed_note = "Served by TOLVARA";
  configure(c);
  Answer list = Answer::text(200, kGoogleList, "application/json");
  list.headers.push_back({"X-Google", "1"});
  google().on("POST", "/v1internal:fetchAvailableModels", list);
  test::StderrCapture capture;
  auto run = post("/v1internal:fetchAvailableModels", "{}", "-i --http1.1");
  ASSERT_EQ(run.status, 0) << run.output;
  std::string body = run.output.substr(run.output.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, kRewrittenList);
  std::string head = run.output.substr(0, run.output.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\ncontent-type: application/json; charset=UTF-8"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Google: 1"), std::string::npos) << head;
  EXPECT_EQ(test::read_text(relay_->folder() / "listing.json"), body);
  EXPECT_TRUE(fs::exists(relay_->folder() / "models.json"));
  json::Json listing = status()["listing"];
  listing.erase("at");
  EXPECT_EQ(json::compact(listing), R"({"added":1,"skipped":[],"template":"gemini-3-pro-high"})");

  // The same list again changes nothing worth a log line.
  ASSERT_EQ(post("/v1internal:fetchAvailableModels", "{}").output, body);
  std::string log = capture.text();
  const std::string line = R"(Antigravity's model list: Some(added: 1, skipped: [], template: "gemini-3-pro-high"))";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;

  // Without listing, Google's answer passes as it came.
  c.list_tolvara = false;
  configure(c);
  EXPECT_EQ(post("/v1internal:fetchAvailableModels", "{}").output, kGoogleList);
}

TEST_F(Upstream, UnreadableOrOverlongModelListsAreNotRewritten) {
  start();
  RelayConfig c = service_config(service_.origin());
  c.list_tolvara = true;
  configure(c);
  google().on("POST", "/v1internal:fetchAvailableModels", Answer::text(200, "not json", "application/json"));
  auto run = post("/v1internal:fetchAvailableModels", "{}");
  EXPECT_EQ(run.output, "not json");
  EXPECT_EQ(status()["listing"]["error"], "Antigravity's list could not be read");

  // An answer over the relay's cap for collected answers counts as broken off.
  google().reset();
  google().on("POST", "/v1internal:fetchAvailableModels",
              Answer::text(200, std::string(kCollectedAnswerCap + 1, ' '), "application/json"));
  run = post("/v1internal:fetchAvailableModels", "{}", "-w '\\n%{http_code}'");
  EXPECT_EQ(run.output,
            R"({"error":{"code":502,"message":"TOLVARA Connect: Google's answer broke off.","status":"UNAVAILABLE"}})"
            "\n502");
}

namespace {

RelayConfig fallback_config(const std::string& origin) {
  RelayConfig c;
  c.api_url = origin;
  c.key_secret = "sk-test-secret";
  c.quota_fallback = "acme/fb";
  return c;
}

const std::string kGoogleTurn = R"({"model":"gemini-2.5-pro","request":{"contents":[]}})";

std::string quota_error(const std::string& message, const std::string& details = "[]") {
  return R"({"error":{"code":429,"message":")" + message + R"(","status":"RESOURCE_EXHAUSTED","details":)" + details +
         "}}";
}

}  // namespace

TEST_F(Upstream, UsedUpQuotaFallsBackToTheServiceUntilItResets) {
  start();
  configure(fallback_config(service_.origin()));
  google().on(
      "POST", "/v1internal:generateContent",
      Answer::text(429, quota_error("Quota exceeded. Your quota will reset after 1h2m3s."), "application/json"));
  service_.on("POST", "/v1/code-assist/generateContent", Answer::text(200, R"({"ok":1})", "application/json"));
  test::StderrCapture capture;

  EXPECT_EQ(post("/v1internal:generateContent", kGoogleTurn).output, R"({"ok":1})");
  EXPECT_NE(capture.text().find("Google's quota for gemini-2.5-pro is used up: its turns go to acme/fb"),
            std::string::npos);
  EXPECT_EQ(json::compact(service_.requests().back().json_body()), R"({"model":"acme/fb","request":{"contents":[]}})");
  json::Json s = status();
  EXPECT_EQ(json::compact(s["out_of_quota"]), R"(["gemini-2.5-pro"])");
  EXPECT_EQ(s["recent"].back()["google_quota"], true);
  EXPECT_EQ(s["recent"].back()["target"], "acme/fb");

  // Marked: straight to the service, Google is not asked.
  EXPECT_EQ(post("/v1internal:generateContent", kGoogleTurn).output, R"({"ok":1})");
  EXPECT_EQ(google().count("POST", "/v1internal:generateContent"), 1u);
  EXPECT_EQ(service_.count("POST", "/v1/code-assist/generateContent"), 2u);

  // Past the reset (at most 1800 s), Google is asked first again.
  advanced_ = 1801;
  EXPECT_EQ(post("/v1internal:generateContent", kGoogleTurn).output, R"({"ok":1})");
  EXPECT_EQ(google().count("POST", "/v1internal:generateContent"), 2u);
}

TEST_F(Upstream, QuotaRefusalsThatDoNotMarkReachAntigravity) {
  start();
  configure(fallback_config(service_.origin()));
  std::string capacity = R"([{"reason":"MODEL_CAPACITY_EXHAUSTED"}])";
  for (std::string body :
       {quota_error("Quota exceeded. Your quota will reset after 30s."), quota_error("Too many requests, try again."),
        quota_error("Quota exceeded.", capacity), std::string("<html>busy</html>")}) {
    SCOPED_TRACE(body);
    google().reset();
    google().on("POST", "/v1internal:generateContent", Answer::text(429, body, "application/json"));
    auto run = post("/v1internal:generateContent", kGoogleTurn, "-w '\\n%{http_code}'");
    EXPECT_EQ(run.output, body + "\n429");
    json::Json s = status();
    EXPECT_EQ(s["out_of_quota"].size(), 0u);
    EXPECT_EQ(s["recent"].back()["to"], "google");
    EXPECT_EQ(s["recent"].back()["status"], 429);
  }
  EXPECT_EQ(service_.requests().size(), 0u);
}

namespace {

// A request body of `size` bytes in 1 MiB pieces, without holding it twice.
class SizedBody : public BodyReader {
 public:
  explicit SizedBody(std::size_t size) : left_(size) {}
  Task<BodyPiece> read() override {
    if (left_ == 0) co_return BodyPiece::end();
    std::size_t n = std::min<std::size_t>(left_, 1u << 20);
    left_ -= n;
    co_return BodyPiece::data(std::string(n, 'x'));  // no JSON: the parse stops at once
  }

 private:
  std::size_t left_;
};

RelayResponse handled(const std::shared_ptr<RelayShared>& shared, std::string uri, std::size_t body_size) {
  RelayRequest request;
  request.method = "POST";
  request.uri = std::move(uri);
  request.body = std::make_unique<SizedBody>(body_size);
  boost::asio::io_context ctx;
  RelayResponse out;
  boost::asio::co_spawn(ctx, handle_request(shared, std::move(request)),
                        [&out](std::exception_ptr, RelayResponse r) { out = std::move(r); });
  ctx.run();
  return out;
}

}  // namespace

TEST(RequestLimits, OverlongTurnsAndModelListRequestsAre413) {
  test::TempDir dir;
  auto shared =
      std::make_shared<RelayShared>(dir.path(), redirected_hosts(), nullptr, RenamedModels{}, RelayClocks::system());
  // No Google client: a request within its limit gets as far as sending, and fails there.
  struct Case {
    std::string uri;
    std::size_t size;
    int status;
  } cases[] = {
      {"/v1internal:generateContent", kTurnBodyLimit + 1, 413},
      {"/v1internal:streamGenerateContent", kTurnBodyLimit, 502},
      {"/v1internal:fetchAvailableModels", kModelListLimit + 1, 413},
      {"/v1internal:fetchAvailableModels", kModelListLimit, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " " + std::to_string(c.size));
    RelayResponse r = handled(shared, c.uri, c.size);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(
          r.body,
          R"({"error":{"code":413,"message":"TOLVARA Connect: this request is too large for the relay.","status":"INVALID_ARGUMENT"}})");
    }
  }
  EXPECT_EQ(shared->to_google, 2u);  // the 413s never left
  EXPECT_EQ(shared->recent.size(), 0u);
}

TEST_F(Upstream, ServiceRedirectsKeepTheKeyWithinOneOrigin) {
  start();
  configure(service_config(service_.origin()));
  test::FakeService elsewhere;  // another port: another origin
  Answer same_origin = Answer::text(308, "", "text/plain");
  same_origin.headers.push_back({"Location", "/v2/turn"});
  Answer other_origin = Answer::text(307, "", "text/plain");
  other_origin.headers.push_back({"Location", elsewhere.origin() + "/v3/turn"});
  service_.on("POST", "/v1/code-assist/generateContent", same_origin);
  service_.on("POST", "/v2/turn", other_origin);
  elsewhere.on("POST", "/v3/turn", Answer::text(200, R"({"ok":1})", "application/json"));

  EXPECT_EQ(post("/v1internal:generateContent", kTurnBody).output, R"({"ok":1})");
  auto moved = service_.requests("POST", "/v2/turn");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].header("authorization"), "Bearer sk-test-secret");
  auto away = elsewhere.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].header("authorization"));
  EXPECT_EQ(away[0].body, service_.requests().front().body);  // 307 and 308 keep the method and body
}

TEST_F(Upstream, ServiceRedirectFromHttpsToHttpIsNotFollowed) {
  // The service behind TLS (the fake Google's front serves as its TLS end here).
  start(std::nullopt, [this](RelayOptions& o) {
    o.tolvara.lookup = o.google.lookup;
    o.tolvara.port = o.google.port;
    o.tolvara.ca_file = o.google.ca_file;
  });
  configure(service_config("https://" + kCloud));
  Answer downgrade = Answer::text(302, "", "text/plain");
  downgrade.headers.push_back({"Location", service_.origin() + "/v1/code-assist/generateContent"});
  google().on("POST", "/v1/code-assist/generateContent", downgrade);
  auto run = post("/v1internal:generateContent", kTurnBody, "-w '%{http_code}'");
  EXPECT_EQ(run.output, "302");
  EXPECT_EQ(google().requests().at(0).header("authorization"), "Bearer sk-test-secret");
  EXPECT_EQ(service_.requests().size(), 0u);
}

namespace {

Answer kept_open(Answer a) {
  a.keep_alive = true;
  return a;
}

}  // namespace

TEST_F(Upstream, RequestThatMetAClosingConnectionGoesAgainOnlyWhenThatCannotApplyItTwice) {
  start();
  // The first request leaves its connection waiting in the relay's pool; the second one
  // meets it, is read whole and gets no answer; a third would be answered.
  struct Case {
    std::string method;
    bool goes_again;
  } cases[] = {{"POST", false}, {"PATCH", false}, {"GET", true}, {"PUT", true}, {"DELETE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    google().reset();
    google().on_sequence(c.method, "/v1internal:recordCodeAssistMetrics",
                         {kept_open(Answer::text(200, "first")), Answer::dropped(), Answer::text(200, "again")});
    std::string body = c.method == "GET" || c.method == "DELETE" ? "" : "--data-binary '{\"n\":1}' ";
    std::string options = "-X " + c.method + " " + body + "-w '\\n%{http_code}'";
    ASSERT_EQ(curl(options, "/v1internal:recordCodeAssistMetrics").output, "first\n200");
    std::uint64_t failures = status()["failures"];
    auto run = curl(options, "/v1internal:recordCodeAssistMetrics");
    ASSERT_EQ(run.status, 0) << run.output;
    auto got = google().requests(c.method, "/v1internal:recordCodeAssistMetrics");
    if (c.goes_again) {
      EXPECT_EQ(run.output, "again\n200");
      EXPECT_EQ(got.size(), 3u);
      EXPECT_EQ(status()["failures"].get<std::uint64_t>(), failures);
    } else {
      // Google may have acted on it: the client hears that it failed, and Google saw it once.
      ASSERT_TRUE(run.output.ends_with("\n502")) << run.output;
      json::Json answer = json::parse(run.output.substr(0, run.output.rfind('\n'))).value();
      EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("TOLVARA Connect could not reach Google: "))
          << run.output;
      EXPECT_EQ(got.size(), 2u);
      EXPECT_EQ(status()["failures"].get<std::uint64_t>(), failures + 1);
    }
    EXPECT_EQ(got.back().body, body.empty() ? "" : R"({"n":1})");
  }
}

TEST_F(Upstream, SlowAnswersOutliveTheBoundOnUnacknowledgedBytes) {
  // The bound is for bytes the peer never acknowledges; an answer that is slow to begin
  // and slow to stream over a live connection is never cut by it.
  start(std::nullopt, [](RelayOptions& o) {
    o.google.unacknowledged_limit = std::chrono::seconds(1);
    o.google.keepalive_idle = std::chrono::seconds(1);
    o.google.keepalive_interval = std::chrono::seconds(1);
  });
  // Each silence is longer than the bound and than the wait before a keep-alive probe.
  Answer slow = Answer::chunked(200, {"one;", "two;", "three;"}, "text/plain");
  slow.delay = std::chrono::seconds(2);
  slow.chunk_gap = std::chrono::seconds(2);
  google().on("GET", "/v1internal:listExperiments", kept_open(Answer::text(200, "pooled")));
  google().on("POST", "/v1internal:streamGenerateContent", slow);
  EXPECT_EQ(curl("--http2", "/v1internal:listExperiments").output, "pooled");
  auto run = post("/v1internal:streamGenerateContent", R"({"model":"gemini-2.5-pro","request":{}})", "--http2");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "one;two;three;");
}

TEST_F(Upstream, DeclaredBodyOverTheLimitIsRefusedBeforeItIsRead) {
  start();
  const std::string too_large =
      R"({"error":{"code":413,"message":"TOLVARA Connect: this request is too large for the relay.","status":"INVALID_ARGUMENT"}})";
  struct Case {
    std::string path;
    std::size_t limit;
  } cases[] = {{"/v1internal:generateContent", kTurnBodyLimit},
               {"/v1internal/models/m:streamGenerateContent", kTurnBodyLimit},
               {"/v1internal:fetchAvailableModels", kModelListLimit}};
  // Each client declares one byte over the limit and counts what of the body it sent: at
  // most what flow control lets it send before it hears the answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::path body = dir_ / "body";
    test::write_text(body, "");
    fs::resize_file(body, c.limit + 1);  // sparse: nothing of it is written
    // curl asks whether to send the body (Expect: 100-continue) and waits for the answer.
    auto run = curl("--http1.1 --no-progress-meter --expect100-timeout 30 -X POST -T " + test::quoted(body) +
                        " -w '\n%{http_code} %{size_upload}'",
                    c.path);
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(run.output.starts_with(too_large + "\n413 ")) << run.output;
    EXPECT_LT(std::stoull(run.output.substr(too_large.size() + 5)), 2u << 20) << run.output;

    // HTTP/2: the answer comes, then the relay asks the client to stop sending.
    test::H2Client h2({.port = relay_->port(), .host = kDaily, .ca_file = relay_->folder() / "ca.pem"});
    ASSERT_TRUE(h2.connected());
    h2.start("POST", c.path, c.limit + 1, true);
    ASSERT_TRUE(h2.run(30'000));
    EXPECT_EQ(h2.status(), 413);
    EXPECT_EQ(h2.body(), too_large);
    EXPECT_LT(h2.uploaded(), 2u << 20);
  }
  EXPECT_EQ(google().requests().size(), 0u);
}

TEST_F(Upstream, UploadThatWaitsForContinueIsAskedForItAtOnce) {
  start();
  google().on("POST", "/v1internal:countTokens", Answer::text(200, R"({"totalTokens":3})", "application/json"));
  test::write_text(dir_ / "body", std::string(200u << 10, 'x'));
  // curl's own account of the exchange: the interim answer it waited for came.
  for (auto [protocol, interim] : {std::pair<std::string, std::string>{"--http2", "< HTTP/2 100"},
                                   std::pair<std::string, std::string>{"--http1.1", "< HTTP/1.1 100 Continue"}}) {
    SCOPED_TRACE(protocol);
    // curl would send the body on its own after a second; here it waits for the relay.
    auto run = curl(protocol + " -v -H 'Expect: 100-continue' --expect100-timeout 30 --data-binary @" +
                        test::quoted(dir_ / "body"),
                    "/v1internal:countTokens");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(interim), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Done waiting for 100-continue"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(R"({"totalTokens":3})"), std::string::npos) << run.output;
  }
  auto got = google().requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body.size(), 200u << 10);
}

TEST_F(Upstream, RefusedPlainHttpServiceAddressIsLoggedWithTheOneUsed) {
  start();
  service_.on("POST", "/v1/code-assist/generateContent", Answer::text(200, R"({"ok":1})", "application/json"));
  const std::string line = "the service address http://192.0.2.7:8080 is refused: plain http only to a loopback "
                           "address of this computer; turns go to " +
                           service_.origin() + "\n";
  test::StderrCapture capture;
  // The address of the first two turns is refused; the third's is taken; the fourth's is
  // refused again.
  for (const std::string& api_url : std::vector<std::string>{"http://192.0.2.7:8080/", "http://192.0.2.7:8080",
                                                              service_.origin(), " http://192.0.2.7:8080 "}) {
    configure(service_config(api_url));
    EXPECT_EQ(post("/v1internal:generateContent", kTurnBody).output, R"({"ok":1})");
  }
  std::string log = capture.text();
  std::size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  std::size_t second = log.find(line, first + 1);
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.find(line, second + 1), std::string::npos) << log;
  EXPECT_EQ(service_.requests().size(), 4u);
}

TEST_F(Upstream, RefusedServiceAddressIsLoggedAsItsOriginOnly) {
  start();
  service_.on("POST", "/v1/code-assist/generateContent", Answer::text(200, R"({"ok":1})", "application/json"));
  // What relay.json may hold, and what the log shows of it: neither user information nor
  // path, query or fragment, and no raw control character.
  struct Case {
    std::string api_url;
    std::string shown;
  } cases[] = {
      {"http://user:hunter2@192.0.2.7:8080/base?key=k1#part", "http://192.0.2.7:8080"},
      {"http://svc.example/p\x1b[2Jath\r\n2025-01-01 0:00:00.0 +00:00:00 forged line", "http://svc.example"},
      {"http://us\x07" "er:pa\x1b" "ss@SVC2.example:8081/", "http://svc2.example:8081"},
      {"http://\x1b[31mhost\x07:8080/", "(not a valid address)"},
  };
  test::StderrCapture capture;
  for (const Case& c : cases) {
    configure(service_config(c.api_url));
    EXPECT_EQ(post("/v1internal:generateContent", kTurnBody).output, R"({"ok":1})");
  }
  std::string log = capture.text();
  std::string expected;
  for (const Case& c : cases) {
    expected += "the service address " + c.shown +
                " is refused: plain http only to a loopback address of this computer; turns go to " +
                service_.origin() + "\n";
  }
  std::string messages;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at + 1);
    // The refusals, without the time at the head of each line.
    auto message = line.find(" +00:00:00 ");
    if (message != std::string::npos && line.find(" is refused: ") != std::string::npos) {
      messages += line.substr(message + 11);
    }
    at = end == std::string::npos ? log.size() : end + 1;
  }
  EXPECT_EQ(messages, expected);
  for (std::string_view leaked : {"hunter2", "key=k1", "forged", "\x1b", "\x07", "\r"}) {
    EXPECT_EQ(log.find(leaked), std::string::npos) << ::testing::PrintToString(std::string(leaked));
  }
  EXPECT_EQ(service_.requests().size(), std::size(cases));
}
