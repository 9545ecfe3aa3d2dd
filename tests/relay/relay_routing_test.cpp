// Routing of each request, the status answer, the turn and failure records, relay.json's
// snapshot and the relay's own answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "antigravity/redirected_hosts.hpp"
#include "antigravity/relay/shared.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;
using Clock = std::chrono::steady_clock;

namespace {

// A shared state with clocks the test moves.
struct Fixture {
  test::TempDir dir;
  std::uint64_t unix_time = 1'700'000'000;
  Clock::time_point mono = Clock::time_point(std::chrono::hours(1000));
  std::shared_ptr<RelayShared> shared;

  Fixture() {
    RelayClocks clocks{.unix_now = [this] { return unix_time; }, .monotonic = [this] { return mono; }};
    shared = std::make_shared<RelayShared>(dir.path(), redirected_hosts(), nullptr, RenamedModels{}, clocks);
  }
};

RelayResponse handled(const std::shared_ptr<RelayShared>& shared, const std::string& method, const std::string& uri) {
  RelayRequest request;
  request.method = method;
  request.uri = uri;
  asio::io_context ctx;
  RelayResponse out;
  asio::co_spawn(ctx, handle_request(shared, std::move(request)),
                 [&out](std::exception_ptr, RelayResponse r) { out = std::move(r); });
  ctx.run();
  return out;
}

void write_config(const fs::path& folder, const RelayConfig& c) { ASSERT_TRUE(save_relay_config(c, folder)); }

}  // namespace

TEST(Routing, RoadOfEachRequest) {
  struct Case {
    std::string method, uri;
    Road road;
    std::optional<std::string> model;
  } cases[] = {
      {"GET", "/tolvara-connect/relay", Road::status, {}},
      {"POST", "/tolvara-connect/relay", Road::status, {}},
      {"DELETE", "https://daily-cloudcode-pa.googleapis.com/tolvara-connect/relay?x=1", Road::status, {}},
      {"GET", "/tolvara-connect/relay?x=1", Road::status, {}},
      {"GET", "/tolvara-connect/relay/", Road::google, {}},
      {"GET", "/Tolvara-connect/relay", Road::google, {}},
      {"POST", "/v1internal:generateContent", Road::turn, {}},
      {"POST", "/v1internal:generateContent?alt=sse", Road::turn, {}},
      {"POST", "https://cloudcode-pa.googleapis.com/v1internal:streamGenerateContent?alt=sse", Road::streamed_turn, {}},
      {"GET", "/v1internal:generateContent", Road::google, {}},
      {"post", "/v1internal:generateContent", Road::google, {}},
      {"POST", "/v1internal:countTokens", Road::google, {}},
      {"POST", "/v1internal:fetchAvailableModels", Road::model_list, {}},
      {"POST", "/v1internal:fetchAvailableModels/", Road::google, {}},
      {"POST", "/v1internal/models/m:streamGenerateContent", Road::streamed_turn, "m"},
      {"POST", "/v1internal/models/gemini-3-pro:generateContent?alt=sse", Road::turn, "gemini-3-pro"},
      {"POST", "/v1internal/models/:generateContent", Road::google, {}},
      {"POST", "/v1internal/models/a/b:generateContent", Road::google, {}},
      {"POST", "/v1internal/models/a:b:generateContent", Road::turn, "a"},
      {"POST", "/v1internal/models/a:countTokens", Road::google, {}},
      {"POST", "/v1internal/models/a", Road::google, {}},
      {"POST", "/", Road::google, {}},
      {"POST", "", Road::google, {}},
  };
  for (const auto& c : cases) {
    Route r = route_request(c.method, c.uri);
    EXPECT_EQ(r.road, c.road) << c.method << " " << c.uri;
    EXPECT_EQ(r.model, c.model) << c.method << " " << c.uri;
  }
}

TEST(StatusAnswer, BeforeAnyTurnWithoutSettings) {
  Fixture f;
  std::string expected = R"({"relay":"tolvara-connect","version":"1.3.9","pid":)" + std::to_string(::getpid()) +
                         R"(,"started_at":1700000000,"key":false,"mapped":0,"paused":false,"listed":0,)"
                         R"("listing":null,"to_tolvara":0,"to_google":0,"failures":0,"last_error":null,)"
                         R"("recent":[],"quota_fallback":null,"out_of_quota":[]})";
  for (std::string method : {"GET", "POST"}) {
    RelayResponse r = handled(f.shared, method, "/tolvara-connect/relay?x=1");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "content-type");
    EXPECT_EQ(r.headers[0].value, "application/json; charset=UTF-8");
    EXPECT_EQ(r.body, expected);
  }
}

TEST(StatusAnswer, ShowsSettingsCountersRecordsAndUnexpiredQuotas) {
  Fixture f;
  RelayConfig c;
  c.key_secret = "sk-1";
  c.models = {{"a", "x"}, {"b", "y"}};
  c.paused = true;
  c.list_tolvara = true;
  ListedModel m1, m2;
  m1.model = "m1";
  m1.name = "M1";
  m2.model = "m2";
  m2.name = "M2";
  m2.slot = 1;
  c.listed = {m1, m2};
  c.quota_fallback = "m1";
  write_config(f.dir.path(), c);

  f.shared->to_tolvara = 3;
  f.shared->to_google = 5;
  {
    std::lock_guard lock(f.shared->listing_mu);
    f.shared->listing = json::Json::object({{"added", 2}});
  }
  {
    std::lock_guard lock(f.shared->quota_mu);
    f.shared->out_of_quota["zeta"] = f.mono + std::chrono::seconds(1);
    f.shared->out_of_quota["Alpha"] = f.mono + std::chrono::seconds(60);
    f.shared->out_of_quota["beta"] = f.mono;  // resets now: no longer out
    f.shared->out_of_quota["gone"] = f.mono - std::chrono::seconds(5);
  }
  record_turn(*f.shared, "gemini", "m1", 200, true, f.mono - std::chrono::milliseconds(1500));
  record_failure(*f.shared, "google", std::nullopt, "TOLVARA Connect could not reach Google: refused");

  json::Json status = relay_status(*f.shared);
  std::string expected =
      R"({"relay":"tolvara-connect","version":"1.3.9","pid":)" + std::to_string(::getpid()) +
      R"(,"started_at":1700000000,"key":true,"mapped":2,"paused":true,"listed":2,)"
      R"("listing":{"added":2},"to_tolvara":3,"to_google":5,"failures":1,)"
      R"("last_error":{"kind":"google","status":null,"message":"TOLVARA Connect could not reach Google: refused","at":1700000000},)"
      R"("recent":[{"at":1700000000,"model":"gemini","to":"tolvara","target":"m1","status":200,"ms":1500,"google_quota":true}],)"
      R"("quota_fallback":"m1","out_of_quota":["Alpha","zeta"]})";
  EXPECT_EQ(json::compact(status), expected);

  // Listed models count only while they are offered.
  c.list_tolvara = false;
  write_config(f.dir.path(), c);
  EXPECT_EQ(relay_status(*f.shared)["listed"], 0);
}

TEST(TurnRecords, RingKeepsTheLastFortyAndCutsLongModels) {
  Fixture f;
  for (int i = 0; i < 41; ++i) record_turn(*f.shared, "m" + std::to_string(i), std::nullopt, 429, false, f.mono);
  std::string long_model;
  for (int i = 0; i < 200; ++i) long_model += "é";
  record_turn(*f.shared, long_model, "svc", std::nullopt, false, f.mono + std::chrono::seconds(1));

  json::Json recent = relay_status(*f.shared)["recent"];
  ASSERT_EQ(recent.size(), 40u);
  EXPECT_EQ(recent.front()["model"], "m2");
  EXPECT_EQ(json::compact(recent[38]),
            R"({"at":1700000000,"model":"m40","to":"google","target":null,"status":429,"ms":0})");
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "é";
  EXPECT_EQ(recent.back()["model"], cut);
  EXPECT_EQ(recent.back()["to"], "tolvara");
  EXPECT_TRUE(recent.back()["status"].is_null());
  EXPECT_EQ(recent.back()["ms"], 0);  // a start in the future counts as no time
}

TEST(FailureRecords, CountedAndTheLastOneKeptCut) {
  Fixture f;
  record_failure(*f.shared, "tolvara", 500, "first");
  f.unix_time += 7;
  record_failure(*f.shared, "tolvara", 502, std::string(299, 'a') + "βγ");
  json::Json status = relay_status(*f.shared);
  EXPECT_EQ(status["failures"], 2);
  EXPECT_EQ(json::compact(status["last_error"]),
            R"({"kind":"tolvara","status":502,"message":")" + std::string(299, 'a') + R"(β","at":1700000007})");
}

TEST(RelaySettings, ReadAgainOnlyWhenTheFileChanged) {
  Fixture f;
  fs::path file = f.dir / "relay.json";
  EXPECT_EQ(current_relay_config(*f.shared), RelayConfig{});

  RelayConfig first;
  first.api_url = "https://a.example";
  write_config(f.dir.path(), first);
  EXPECT_EQ(current_relay_config(*f.shared).api_url, "https://a.example");

  // Same stamp (size, time, inode): the snapshot is kept, the file not read again.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string text = test::read_text(file);
  std::string same_size = text;
  same_size.replace(same_size.find("a.example"), 9, "b.example");
  {
    FILE* out = std::fopen(file.c_str(), "r+");
    std::fwrite(same_size.data(), 1, same_size.size(), out);
    std::fclose(out);
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(current_relay_config(*f.shared).api_url, "https://a.example");

  // A new file with the same size and time: another inode, read again.
  fs::path other = f.dir / "other.json";
  test::write_text(other, same_size);
  ::chmod(other.c_str(), 0600);
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, file);
  EXPECT_EQ(current_relay_config(*f.shared).api_url, "https://b.example");

  // Deleted: the empty settings; written back: the new content.
  fs::remove(file);
  EXPECT_EQ(current_relay_config(*f.shared), RelayConfig{});
  RelayConfig second;
  second.paused = true;
  write_config(f.dir.path(), second);
  EXPECT_TRUE(current_relay_config(*f.shared).paused);

  // Broken: the empty settings until it is written again.
  test::write_text(file, "{not json");
  EXPECT_EQ(current_relay_config(*f.shared), RelayConfig{});
}

TEST(RelayAnswers, ErrorsInGoogleFormAndRoadsNotBuiltYet) {
  RelayResponse e =
      google_error_response(413, "INVALID_ARGUMENT", "TOLVARA Connect: this request is too large for the relay.");
  EXPECT_EQ(e.status, 413);
  EXPECT_EQ(
      e.body,
      R"({"error":{"code":413,"message":"TOLVARA Connect: this request is too large for the relay.","status":"INVALID_ARGUMENT"}})");
  ASSERT_EQ(e.headers.size(), 1u);
  EXPECT_EQ(e.headers[0].value, "application/json; charset=UTF-8");

  Fixture f;
  for (auto [method, uri] :
       {std::pair{"POST", "/v1internal:streamGenerateContent"}, std::pair{"POST", "/v1internal:fetchAvailableModels"},
        std::pair{"GET", "/v1internal:x"}}) {
    RelayResponse r = handled(f.shared, method, uri);
    EXPECT_EQ(r.status, 501) << uri;
    json::Json body = json::parse(r.body).value();
    EXPECT_EQ(body["error"]["status"], "UNIMPLEMENTED") << uri;
    EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with("TOLVARA Connect: ")) << uri;
  }
  EXPECT_EQ(f.shared->to_google, 0u);
  EXPECT_EQ(f.shared->failures, 0u);
}
