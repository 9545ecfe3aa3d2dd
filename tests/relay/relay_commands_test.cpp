// The page's relay commands on the desktop side: the status (with the real relay, a relay
// of another version and no relay at all), pausing, the enable, disable and restart
// chains with their answers on this system, the system steps, and saving the settings.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "antigravity/ca.hpp"
#include "antigravity/models.hpp"
#include "antigravity/redirected_hosts.hpp"
#include "antigravity/relay_save.hpp"
#include "antigravity/relay_setup.hpp"
#include "antigravity/relay_status.hpp"
#include "antigravity/system_steps.hpp"
#include "relay_harness.hpp"
#include "support/temp_home.hpp"
#include "support/answer_shapes.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tolvara;
using namespace tolvara::antigravity;
using json::Json;
using test::read_text;
using test::write_text;

namespace {

const std::string kNotSupportedHere(kUnsupportedText);
const std::string kDailyHost(kDailyCloudCodeHost);

// A port of 127.0.0.1 on which nothing listens.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Every file of a folder with its bytes, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? read_text(e.path()) : "<folder>";
  }
  return out;
}

class RelayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    OPENSSL_init_ssl(0, nullptr);
    write_text(dir_ / "hosts", "127.0.0.1 localhost\n");
    places_ = RelayPlaces{.folder = dir_ / "relay", .hosts_file = dir_ / "hosts", .port = closed_port(),
                          .probe_pause = std::chrono::milliseconds(1)};
  }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(runner_.executor(), std::move(task), asio::use_future).get();
  }

  Json status() { return *run(antigravity_status(places_)); }

  test::TempDir dir_;
  RelayPlaces places_;
  runtime::TaskRunner runner_{2};
};

// Options of an in-process relay that do not depend on this computer's resolv.conf.
RelayOptions quiet_relay(const fs::path& dir, const fs::path& folder) {
  write_text(dir / "resolv.conf", "nameserver 192.0.2.53\n");
  RelayOptions o;
  o.folder = folder;
  o.resolver.resolv_conf = dir / "resolv.conf";
  return o;
}

RelayResponse json_response(const std::string& body) {
  RelayResponse r;
  r.headers = {{"content-type", "application/json"}};
  r.body = body;
  return r;
}

}  // namespace

// ---- Status ------------------------------------------------------------------------------

TEST_F(RelayCommands, StatusWithoutAnyRelayFolder) {
  Json s = status();
  Json defaults = Json::array();
  for (const auto& row : default_models()) {
    defaults.push_back(Json{{"id", row.id}, {"name", row.name}, {"seen", false}});
  }
  Json want = Json::object();
  want["supported"] = false;
  want["apps"] = Json::array();
  want["installed"] = Json::parse(
      R"({"ca":false,"ca_every_host":false,"trusted":false,"hosts":{"ours":false,"older":false,"others":[]},"login_item":false,"ca_variable":"missing"})");
  want["relay"] = nullptr;
  want["state"] = nullptr;
  want["current"] = false;
  want["key_id"] = nullptr;
  want["key_name"] = nullptr;
  want["has_key"] = false;
  want["paused"] = false;
  want["models"] = Json::object();
  want["antigravity_models"] = defaults;
  want["list_tolvara"] = false;
  want["listed"] = Json::array();
  want["quota_fallback"] = nullptr;
  want["log_path"] = (places_.folder / "relay.log").string();
  EXPECT_EQ(json::compact(s), json::compact(want));
  EXPECT_FALSE(fs::exists(places_.folder));
}

TEST_F(RelayCommands, StatusOfTheRealRelay) {
  test::StderrCapture quiet;
  test::RelayHarness relay(quiet_relay(dir_.path(), places_.folder));
  ASSERT_TRUE(relay.listening());
  places_.port = relay.port();
  write_text(places_.hosts_file, "127.0.0.1 " + kDailyHost + "\n" + hosts_block("\n") + "\n");

  Json s = status();
  ASSERT_TRUE(s["relay"].is_object()) << s.dump();
  test::expect_kept_answer_shape("antigravity_status", s);
  EXPECT_EQ(s["relay"]["relay"], "tolvara-connect");
  EXPECT_EQ(s["relay"]["version"], "1.3.9");
  EXPECT_EQ(s["current"], true);
  EXPECT_EQ(s["installed"]["ca"], true);
  EXPECT_EQ(s["installed"]["ca_every_host"], true);
  EXPECT_EQ(s["installed"]["hosts"], Json::parse(R"({"ours":true,"older":false,"others":["127.0.0.1 )" + kDailyHost +
                                                  R"("]})"));
  ASSERT_TRUE(s["state"].is_object());
  EXPECT_EQ(s["state"]["listening"], true);
  EXPECT_EQ(s["state"]["pid"], ::getpid());
  EXPECT_EQ(s["state"]["error"], nullptr);

  auto answer = run(wait_for_relay(places_, 1));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["relay"], "tolvara-connect");
}

TEST_F(RelayCommands, OnlyOurRelayOfThisVersionCounts) {
  struct Case {
    const char* what;
    std::string body;
    int status = 200;
    bool relay;
  } cases[] = {
      {"another version", R"({"relay":"tolvara-connect","version":"0.0.1"})", 200, true},
      {"no version", R"({"relay":"tolvara-connect"})", 200, true},
      {"not the relay", R"({"version":"1.3.9"})", 200, false},
      {"not an object", R"(["tolvara-connect"])", 200, false},
      {"not JSON", "tolvara-connect", 200, false},
      {"an error status", R"({"relay":"tolvara-connect","version":"1.3.9"})", 503, false},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    int code = c.status;
    test::ServingHarness server([body, code](RelayRequest) -> Task<RelayResponse> {
      RelayResponse r = json_response(body);
      r.status = code;
      co_return r;
    });
    places_.folder = server.folder();
    places_.port = server.port();
    Json s = status();
    EXPECT_EQ(s["relay"].is_object(), c.relay) << c.what;
    if (c.relay) {
      EXPECT_EQ(s["relay"], Json::parse(c.body)) << c.what;
    }
    EXPECT_EQ(s["current"], false) << c.what;
    EXPECT_FALSE(run(wait_for_relay(places_, 3))) << c.what;
  }
}

TEST_F(RelayCommands, AServerOfAnotherAuthorityIsNoRelay) {
  test::ServingHarness server([](RelayRequest) -> Task<RelayResponse> {
    co_return json_response(R"({"relay":"tolvara-connect","version":"1.3.9"})");
  });
  // Our own folder has an authority of its own, which did not issue the server's certificate.
  ASSERT_TRUE(ensure_ca(places_.folder, std::chrono::system_clock::now(), true));
  places_.port = server.port();
  EXPECT_EQ(status()["relay"], nullptr);
  // With the server's authority the same server answers.
  places_.folder = server.folder();
  EXPECT_EQ(status()["current"], true);
  // ca.pem that is no certificate: no relay.
  write_text(server.folder() / "ca.pem", "not a certificate\n");
  EXPECT_EQ(status()["relay"], nullptr);
}

TEST_F(RelayCommands, AntigravityModelsAreSortedAndMappedIdsFollow) {
  fs::create_directories(places_.folder);
  write_text(places_.folder / "models.json", R"j({"at":1,"models":[
    {"id":"claude-x","name":"Claude X 4"},
    {"id":"gemini-a","name":"Gemini 3.1 Pro (Low)"},
    {"id":"gemini-b","name":"Gemini 3.1 Pro (High)"},
    {"id":"gemini-c","name":"Gemini 3.5 Flash"},
    {"id":"gemini-d"},
    {"id":"gemini-e","name":"Gemini Experimental"},
    {"id":"gpt-y","name":"GPT Y"},
    {"id":"other","name":"Other 9"}]})j");
  RelayConfig config;
  config.models = {{"aaa", "svc/model"}, {"gemini-a", "svc/other"}};
  ASSERT_TRUE(save_relay_config(config, places_.folder));

  Json s = status();
  std::vector<std::string> ids;
  for (const auto& m : s["antigravity_models"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"gemini-c", "gemini-b", "gemini-a", "gemini-e", "gemini-d", "claude-x",
                                           "gpt-y", "other", "aaa"}));
  EXPECT_EQ(s["antigravity_models"][0], Json::parse(R"({"id":"gemini-c","name":"Gemini 3.5 Flash","seen":true})"));
  EXPECT_EQ(s["antigravity_models"][8], Json::parse(R"({"id":"aaa","name":null,"seen":false})"));
  EXPECT_EQ(s["models"], Json::parse(R"({"aaa":"svc/model","gemini-a":"svc/other"})"));

  // An empty seen list counts as none: the built-in rows, in their order.
  write_text(places_.folder / "models.json", R"({"at":1,"models":[]})");
  Json again = status();
  ASSERT_EQ(again["antigravity_models"].size(), default_models().size() + 2);
  EXPECT_EQ(again["antigravity_models"][0]["id"], "gemini-3.8-flash-high");
  EXPECT_EQ(again["antigravity_models"][21]["id"], "gpt-oss-120b-medium");
  EXPECT_EQ(again["antigravity_models"][22]["id"], "aaa");
  EXPECT_EQ(again["antigravity_models"][23], Json::parse(R"({"id":"gemini-a","name":null,"seen":false})"));
}

TEST(AntigravityModelOrder, Cases) {
  struct Case {
    const char* what;
    std::vector<AntigravityModel> models;
    std::vector<std::string> want;
  } cases[] = {
      {"families by id, in any case",
       {{"other", "A 9", true}, {"GPT-1", "B", true}, {"Claude-1", "C", true}, {"GEMINI-1", "D", true}},
       {"GEMINI-1", "Claude-1", "GPT-1", "other"}},
      {"a longer version first when one begins the other",
       {{"gemini-1", "Gemini 3", true}, {"gemini-2", "Gemini 3.0.1", true}, {"gemini-3", "Gemini 3.0", true}},
       {"gemini-2", "gemini-3", "gemini-1"}},
      {"a version comes from the first piece that is one, split at blanks and dashes",
       {{"gemini-a", "Gemini x1-2.5-pro", true}, {"gemini-b", "Gemini 10..1 2.0", true}},
       {"gemini-a", "gemini-b"}},
      {"a number too large is no version",
       {{"gemini-a", "Gemini 4294967296", true}, {"gemini-b", "Gemini 4294967295", true}},
       {"gemini-b", "gemini-a"}},
      {"variants: thinking, high, medium, low, others; base first",
       {{"g5", "Gemini 2 (Other)", true},
        {"g4", "Gemini 2 (LOW))", true},
        {"g3", "Gemini 2 (Medium)", true},
        {"g2", "Gemini 2 (High)", true},
        {"g1", "Gemini 2 (Thinking)", true},
        {"g0", "Gemini 2 ()", true}},
       {"g0", "g1", "g2", "g3", "g4", "g5"}},
      {"unnamed after named, by lower-case id",
       {{"gemini-B", std::nullopt, true}, {"gemini-a", std::nullopt, true}, {"gemini-z", "Zed", true}},
       {"gemini-z", "gemini-a", "gemini-B"}},
      {"same keys keep their places", {{"x", "Same", true}, {"x", "Same", false}}, {"x", "x"}},
  };
  for (auto& c : cases) {
    auto models = c.models;
    sort_antigravity_models(models);
    std::vector<std::string> ids;
    for (const auto& m : models) ids.push_back(m.id);
    EXPECT_EQ(ids, c.want) << c.what;
  }
  std::vector<AntigravityModel> stable = {{"x", "Same", true}, {"x", "Same", false}};
  sort_antigravity_models(stable);
  EXPECT_TRUE(stable[0].seen);

  std::vector<AntigravityModel> rows;
  for (const auto& row : default_models()) rows.push_back({std::string(row.id), std::string(row.name), false});
  auto sorted = rows;
  sort_antigravity_models(sorted);
  EXPECT_EQ(sorted, rows);
}

// ---- Pause -------------------------------------------------------------------------------

TEST_F(RelayCommands, PauseWritesOnlyAChange) {
  auto paused = run(antigravity_pause(places_, true));
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["paused"], true);
  EXPECT_EQ(read_text(places_.folder / "relay.json"),
            "{\n  \"api_url\": \"\",\n  \"key_id\": null,\n  \"key_name\": null,\n  \"key_secret\": null,\n"
            "  \"models\": {},\n  \"paused\": true\n}");

  struct stat before {};
  ASSERT_EQ(::stat((places_.folder / "relay.json").c_str(), &before), 0);
  ASSERT_TRUE(run(antigravity_pause(places_, true)));
  struct stat after {};
  ASSERT_EQ(::stat((places_.folder / "relay.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not written again

  auto resumed = run(antigravity_pause(places_, false));
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["paused"], false);
  EXPECT_EQ(load_relay_config(places_.folder)->paused, false);
}

TEST_F(RelayCommands, PauseThatCannotWriteFails) {
  write_text(dir_ / "file", "x");
  places_.folder = dir_ / "file" / "relay";
  auto paused = run(antigravity_pause(places_, true));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind, kernel::ApiError::Kind::other);
  EXPECT_EQ(paused.error().message, "Not a directory");
}

// ---- System steps ------------------------------------------------------------------------

TEST_F(RelayCommands, SystemStepsOnThisSystem) {
  auto text_of = [](const StepDone& done) { return done ? std::string("ok") : done.error().text(); };
  EXPECT_EQ(text_of(trust_ca_step(places_.folder)), "no CA yet");
  EXPECT_EQ(text_of(ca_variable_step(places_.folder)), kNotSupportedHere);
  EXPECT_EQ(text_of(login_item_step(places_.folder)), kNotSupportedHere);
  EXPECT_EQ(text_of(start_relay_step(places_.folder)), kNotSupportedHere);
  EXPECT_EQ(text_of(untrust_ca_step(places_.folder)), "ok");
  EXPECT_EQ(text_of(remove_ca_variable_step(places_.folder)), "ok");
  EXPECT_EQ(text_of(remove_login_item_step()), "ok");
  ASSERT_TRUE(ensure_ca(places_.folder, std::chrono::system_clock::now(), false));
  EXPECT_EQ(text_of(trust_ca_step(places_.folder)), kNotSupportedHere);
  EXPECT_EQ(text_of(ca_variable_step(places_.folder)), kNotSupportedHere);

  EXPECT_EQ(StepError::cancelled().text(), "cancelled");
  EXPECT_EQ(StepError::failed(" as given ").text(), " as given ");
}

TEST_F(RelayCommands, StepFailuresAndWorkersThatFail) {
  AntigravityStatus status;
  struct Case {
    StepError error;
    std::string want;
  } cases[] = {
      {StepError::cancelled(), R"("failed_step":"start","cancelled":true,"message":null})"},
      {StepError::failed("disk full"), R"("failed_step":"start","cancelled":false,"message":"disk full"})"},
      {StepError::unsupported(), R"("failed_step":"start","cancelled":false,"message":")" + kNotSupportedHere + "\"}"},
  };
  for (const auto& c : cases) {
    std::string text = json::compact(step_result_json(step_failure(status, kStartStep, c.error)));
    EXPECT_TRUE(text.ends_with(c.want)) << text;
    EXPECT_TRUE(text.starts_with(R"({"status":{"supported":false,)")) << text;
  }
  auto thrower = []() -> StepDone { throw std::runtime_error("worker broke"); };
  auto done = run(run_blocking_step(thrower));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().find("worker broke") != std::string::npos) << done.error().text();
}

TEST(RelayPrompts, TextsByLanguage) {
  EXPECT_EQ(admin_prompt_text(false, true),
            "TOLVARA Connect needs an administrator to remove the Antigravity relay's hosts entry.");
  EXPECT_EQ(admin_prompt_text(true, true), "TOLVARA Connect cần quyền quản trị để gỡ dòng hosts của relay Antigravity.");
  EXPECT_EQ(admin_prompt_text(false, false),
            "TOLVARA Connect needs an administrator to point daily-cloudcode-pa.googleapis.com and "
            "cloudcode-pa.googleapis.com at the relay on this computer (so Antigravity can use TOLVARA models).");
  EXPECT_EQ(admin_prompt_text(true, false),
            "TOLVARA Connect cần quyền quản trị để trỏ daily-cloudcode-pa.googleapis.com và "
            "cloudcode-pa.googleapis.com về relay trên máy này (cho Antigravity dùng model TOLVARA).");
}

// ---- Enable, disable, restart -------------------------------------------------------------

TEST_F(RelayCommands, EnableIsNotSupportedAndChangesNothing) {
  ASSERT_TRUE(ensure_ca(places_.folder, std::chrono::system_clock::now(), false));
  auto before = snapshot(places_.folder);
  auto answer = run(antigravity_enable(places_));
  ASSERT_TRUE(answer);
  Json want = Json::object();
  want["status"] = status();
  want["failed_step"] = "trust";
  want["cancelled"] = false;
  want["message"] = kNotSupportedHere;
  EXPECT_EQ(json::compact(*answer), json::compact(want));
  EXPECT_EQ(snapshot(places_.folder), before);
}

TEST_F(RelayCommands, DisableDeletesTheRelayFilesWhenNoBlockIsLeft) {
  ASSERT_TRUE(ensure_ca(places_.folder, std::chrono::system_clock::now(), false));
  RelayConfig config;
  config.key_secret = "sk-secret";
  ASSERT_TRUE(save_relay_config(config, places_.folder));
  write_relay_state(places_.folder, true, std::nullopt);
  for (const char* name : {"models.json", "relay.log", "listing.json"}) write_text(places_.folder / name, "{}");
  write_text(places_.hosts_file, "127.0.0.1 localhost\n\n\n");

  auto answer = run(antigravity_disable(places_, false));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["failed_step"], nullptr);
  EXPECT_EQ((*answer)["cancelled"], false);
  EXPECT_EQ((*answer)["message"], nullptr);
  EXPECT_EQ((*answer)["status"]["installed"]["ca"], false);
  EXPECT_EQ((*answer)["status"]["has_key"], false);
  EXPECT_FALSE(fs::exists(places_.folder));
  EXPECT_EQ(read_text(places_.hosts_file), "127.0.0.1 localhost\n\n\n");

  // No folder at all: the deletions fail quietly.
  auto again = run(antigravity_disable(places_, false));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["failed_step"], nullptr);
}

TEST_F(RelayCommands, DisableKeepsFilesThatAreNotTheRelays) {
  ASSERT_TRUE(ensure_ca(places_.folder, std::chrono::system_clock::now(), false));
  write_text(places_.folder / "notes.txt", "mine");
  ASSERT_TRUE(run(antigravity_disable(places_, true)));
  EXPECT_EQ(snapshot(places_.folder), (std::map<std::string, std::string>{{"notes.txt", "mine"}}));
}

TEST_F(RelayCommands, DisableStopsAtTheHostsStep) {
  ASSERT_TRUE(ensure_ca(places_.folder, std::chrono::system_clock::now(), false));
  auto before = snapshot(places_.folder);
  struct Case {
    const char* what;
    std::optional<std::string> hosts;
    std::string message;
  } cases[] = {
      {"our block is still there", "127.0.0.1 localhost\n" + hosts_block("\n") + "\n", kNotSupportedHere},
      {"the hosts file is unreadable", std::nullopt, "the hosts file is unreadable"},
  };
  for (const auto& c : cases) {
    fs::remove(places_.hosts_file);
    if (c.hosts) write_text(places_.hosts_file, *c.hosts);
    auto answer = run(antigravity_disable(places_, false));
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ((*answer)["failed_step"], "hosts") << c.what;
    EXPECT_EQ((*answer)["cancelled"], false) << c.what;
    EXPECT_EQ((*answer)["message"], c.message) << c.what;
    EXPECT_EQ((*answer)["status"]["installed"]["ca"], true) << c.what;
    EXPECT_EQ(snapshot(places_.folder), before) << c.what;
  }
}

TEST_F(RelayCommands, RestartFailsAsNotSupported) {
  auto answer = run(antigravity_restart(places_));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kernel::other_error(kNotSupportedHere));
}

// ---- Save --------------------------------------------------------------------------------

namespace {

// The key secrets the save asks for, and how often it asked.
struct Secrets {
  std::map<std::string, kernel::ApiResult<std::string>> answers;
  std::vector<std::string> asked;

  SaveServices services(bool vietnamese = false) {
    return SaveServices{.api_url = "https://api.example.test",
                        .vietnamese = vietnamese,
                        .key_secret_of = [this](std::string id) -> Task<kernel::ApiResult<std::string>> {
                          asked.push_back(id);
                          auto it = answers.find(id);
                          if (it == answers.end()) co_return std::unexpected(kernel::other_error("invalid key id"));
                          co_return it->second;
                        }};
  }
};

const std::string kKey = "0b9a1d7e-2c3f-4e5a-8b6c-7d8e9f0a1b2c";

ListedPick pick(std::string model, std::optional<std::string> name = std::nullopt) {
  return ListedPick{.name = std::move(name), .model = std::move(model)};
}

}  // namespace

TEST_F(RelayCommands, SaveStoresTheCleanedSettings) {
  RelayConfig stored;
  stored.paused = true;
  stored.listed = {{.model = "a/model", .name = "A", .slot = 3}, {.model = "b/model", .name = "B", .slot = 0}};
  ASSERT_TRUE(save_relay_config(stored, places_.folder));

  Secrets secrets;
  secrets.answers[kKey] = std::string("sk-live");
  SaveRequest request{.key_id = kKey,
                      .key_name = "  My key  ",
                      .models = {{" gemini-a ", " svc/one "}, {"gemini-b", "   "}, {"gemini-c", "svc:two"}},
                      .list_tolvara = true,
                      .listed = std::vector<ListedPick>{pick(" b/model "), pick("c/model", "  Cee  "),
                                                        pick("a/model", std::string(130, 'x')),
                                                        pick("c/model", "second pick")},
                      .quota_fallback = "  svc/fallback "};
  request.listed->at(1).context = 0;
  request.listed->at(1).max_output = 4096;
  request.listed->at(1).images = true;
  request.listed->at(2).context = -5;

  auto answer = run(antigravity_save(places_, request, secrets.services()));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(secrets.asked, std::vector<std::string>{kKey});
  EXPECT_EQ((*answer)["has_key"], true);
  EXPECT_EQ((*answer)["key_name"], "My key");

  auto config = load_relay_config(places_.folder);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->api_url, "https://api.example.test");
  EXPECT_EQ(config->key_id, kKey);
  EXPECT_EQ(config->key_name, "My key");
  EXPECT_EQ(config->key_secret, "sk-live");
  EXPECT_EQ(config->models, (std::map<std::string, std::string>{{"gemini-a", "svc/one"}, {"gemini-c", "svc:two"}}));
  EXPECT_TRUE(config->paused);
  EXPECT_TRUE(config->list_tolvara);
  EXPECT_EQ(config->listed, (std::vector<ListedModel>{
                                {.model = "b/model", .name = "b/model", .slot = 0},
                                {.model = "c/model", .name = "Cee", .max_output = 4096, .images = true, .slot = 1},
                                {.model = "a/model", .name = std::string(120, 'x'), .slot = 3},
                            }));
  EXPECT_EQ(config->listed_note, "Answered by TOLVARA through TOLVARA Connect, billed to the key \"My key\".");
  EXPECT_EQ(config->quota_fallback, "svc/fallback");

  struct stat st {};
  ASSERT_EQ(::stat((places_.folder / "relay.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same key again: its stored secret is kept and the service is not asked.
  SaveRequest same{.key_id = kKey, .key_name = std::nullopt, .listed = std::nullopt};
  ASSERT_TRUE(run(antigravity_save(places_, same, secrets.services(true))));
  EXPECT_EQ(secrets.asked.size(), 1u);
  config = load_relay_config(places_.folder);
  EXPECT_EQ(config->key_secret, "sk-live");
  EXPECT_EQ(config->key_name, std::nullopt);
  EXPECT_EQ(config->listed.size(), 3u);  // listed absent: kept
  EXPECT_TRUE(config->models.empty());
  EXPECT_EQ(config->quota_fallback, std::nullopt);
  EXPECT_EQ(config->listed_note, "Do TOLVARA trả lời qua TOLVARA Connect.");

  // No key: all three go, whatever the name says; an empty list empties the list.
  SaveRequest none{.key_id = "   ", .key_name = "ignored", .listed = std::vector<ListedPick>{}};
  ASSERT_TRUE(run(antigravity_save(places_, none, secrets.services())));
  config = load_relay_config(places_.folder);
  EXPECT_EQ(config->key_id, std::nullopt);
  EXPECT_EQ(config->key_name, std::nullopt);
  EXPECT_EQ(config->key_secret, std::nullopt);
  EXPECT_TRUE(config->listed.empty());
  EXPECT_EQ(config->listed_note, "Answered by TOLVARA through TOLVARA Connect.");
  EXPECT_EQ(read_text(places_.folder / "relay.json").find("\"listed\":"), std::string::npos);
}

TEST_F(RelayCommands, SaveNamesAreCutByCharacters) {
  Secrets secrets;
  secrets.answers[kKey] = std::string("sk");
  std::string e_acute = "\xc3\xa9";
  std::string long_key_name;
  std::string long_model_name;
  for (int i = 0; i < 130; ++i) long_key_name += e_acute, long_model_name += e_acute;
  SaveRequest request{.key_id = kKey, .key_name = long_key_name, .listed = std::vector<ListedPick>{pick("m", long_model_name)}};
  ASSERT_TRUE(run(antigravity_save(places_, request, secrets.services())));
  auto config = load_relay_config(places_.folder);
  EXPECT_EQ(config->key_name, long_key_name.substr(0, 200));
  EXPECT_EQ(config->listed.at(0).name, long_model_name.substr(0, 240));
}

TEST_F(RelayCommands, SaveSlots) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint16_t>> stored;
    std::vector<std::string> picks;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"kept slots and the lowest free ones", {{"A", 3}, {"B", 0}}, {"B", "C", "A"}, {0, 1, 3}},
      {"a slot above 99 is not kept", {{"A", 150}}, {"B", "A"}, {0, 1}},
      {"a shared slot goes to the first that asks", {{"A", 2}, {"B", 2}}, {"B", "A"}, {2, 0}},
      {"the first stored entry of a model counts", {{"A", 5}, {"A", 7}}, {"A"}, {5}},
      {"a removed model frees its slot", {{"A", 0}, {"B", 1}}, {"C", "B"}, {0, 1}},
  };
  for (const auto& c : cases) {
    RelayConfig stored;
    for (const auto& [model, slot] : c.stored) stored.listed.push_back({.model = model, .name = model, .slot = slot});
    ASSERT_TRUE(save_relay_config(stored, places_.folder));
    SaveRequest request{.listed = std::vector<ListedPick>{}};
    for (const auto& m : c.picks) request.listed->push_back(pick(m));
    Secrets secrets;
    ASSERT_TRUE(run(antigravity_save(places_, request, secrets.services()))) << c.what;
    std::vector<std::uint16_t> slots;
    auto saved = load_relay_config(places_.folder);
    ASSERT_TRUE(saved) << c.what;
    for (const auto& m : saved->listed) slots.push_back(m.slot);
    EXPECT_EQ(slots, c.want) << c.what;
  }

  // 100 distinct models fit, duplicates included.
  SaveRequest hundred{.listed = std::vector<ListedPick>{}};
  for (int i = 0; i < 100; ++i) hundred.listed->push_back(pick("m" + std::to_string(i)));
  hundred.listed->push_back(pick("m7"));
  Secrets secrets;
  ASSERT_TRUE(run(antigravity_save(places_, hundred, secrets.services())));
  EXPECT_EQ(load_relay_config(places_.folder)->listed.size(), 100u);
}

TEST_F(RelayCommands, RefusedSavesLeaveEveryFileAsItWas) {
  RelayConfig stored;
  stored.key_id = "old-key";
  stored.key_secret = "sk-old";
  stored.models = {{"gemini-a", "svc/one"}};
  stored.listed = {{.model = "a", .name = "A", .slot = 4}};
  ASSERT_TRUE(save_relay_config(stored, places_.folder));
  write_text(places_.folder / "models.json", R"({"at":1,"models":[{"id":"gemini-a"}]})");
  auto before = snapshot(places_.folder);

  std::vector<ListedPick> too_many;
  for (int i = 0; i < 101; ++i) too_many.push_back(pick("m" + std::to_string(i)));
  struct Case {
    const char* what;
    SaveRequest request;
    kernel::ApiError want;
  } cases[] = {
      {"a fallback that is no model id", {.quota_fallback = " bad id "}, kernel::other_error("not a model id: bad id")},
      {"a mapping key of Antigravity's own tabs",
       {.models = {{"tab_flash", "svc/one"}}},
       kernel::other_error("not a model id: tab_flash \u2192 svc/one")},
      {"a mapping key of blanks", {.models = {{"  ", "svc/one"}}}, kernel::other_error("not a model id:  \u2192 svc/one")},
      {"a mapping value that is no id", {.models = {{"g", "svc one"}}}, kernel::other_error("not a model id: g \u2192 svc one")},
      {"a model id over 200 bytes",
       {.models = {{"g", std::string(201, 'a')}}},
       kernel::other_error("not a model id: g \u2192 " + std::string(196, 'a') + "\u2026")},
      // What the error shows of a pair is cut as a whole.
      {"a long pair", {.models = {{std::string(150, 'k') + " x", std::string(150, 'v') + " y"}}},
       kernel::other_error("not a model id: " + std::string(150, 'k') + " x \u2192 " + std::string(45, 'v') + "\u2026")},
      {"a fallback of a megabyte with raw control characters",
       {.quota_fallback = "x\x1b[2J\n\t\\\u0085" + std::string(1 << 20, 'y')},
       kernel::other_error("not a model id: x\\u001b[2J\\n\\t\\\\\\u0085" + std::string(191, 'y') + "\u2026")},
      {"an empty listed model", {.listed = std::vector<ListedPick>{pick("ok"), pick("  ")}}, kernel::other_error("not a model id: ")},
      {"a 101st distinct listed model", {.listed = too_many}, kernel::other_error("at most 100 models can join Antigravity's list")},
      {"a key whose secret cannot be had", {.key_id = "new-key"}, kernel::ApiError::http(404, "not_found", "no such key")},
      {"a key id that is not known", {.key_id = "other-key"}, kernel::other_error("invalid key id")},
      {"a listed model after the key", {.key_id = "new-key-2", .listed = std::vector<ListedPick>{pick("a b")}},
       kernel::other_error("not a model id: a b")},
  };
  Secrets secrets;
  secrets.answers["new-key"] = std::unexpected(kernel::ApiError::http(404, "not_found", "no such key"));
  secrets.answers["new-key-2"] = std::string("sk-new");
  for (const auto& c : cases) {
    auto answer = run(antigravity_save(places_, c.request, secrets.services()));
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.want) << c.what;
    EXPECT_EQ(snapshot(places_.folder), before) << c.what;
  }

  // relay.json that cannot be replaced: the system's text, nothing else changed.
  fs::path config_file = places_.folder / "relay.json";
  fs::remove(config_file);
  fs::create_directory(config_file);
  write_text(config_file / "inside", "x");
  before = snapshot(places_.folder);
  auto answer = run(antigravity_save(places_, SaveRequest{}, secrets.services()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, kernel::ApiError::Kind::other);
  EXPECT_FALSE(answer.error().message.empty());
  EXPECT_EQ(snapshot(places_.folder), before);
}

TEST(RelaySavePicks, ReadingThePagesPicks) {
  struct Case {
    const char* picks;
    std::string problem;  // empty: read
  } cases[] = {
      {R"([])", ""},
      {R"([{"model":"m","name":null,"context":null,"max_output":5,"images":null,"pdf":true,"extra":[1]}])", ""},
      {R"([{"name":"x"}])", "missing field `model`"},
      {R"([{"model":null}])", "invalid type: null, expected a string"},
      {R"([{"model":"m","context":"5"}])", "invalid type: string, expected i64"},
      {R"([{"model":"m","context":1.5}])", "invalid type: floating point, expected i64"},
      {R"([{"model":"m","max_output":18446744073709551615}])", "invalid value: integer out of range, expected i64"},
      {R"([{"model":"m","images":"yes"}])", "invalid type: string, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto problem = listed_picks_problem(Json::parse(c.picks));
    EXPECT_EQ(problem.value_or(""), c.problem) << c.picks;
  }
  auto picks = read_listed_picks(Json::parse(R"([{"model":"m","max_output":5,"pdf":true}])"));
  ASSERT_TRUE(picks);
  EXPECT_EQ(picks->at(0).max_output, 5);
  EXPECT_EQ(picks->at(0).context, std::nullopt);
  EXPECT_TRUE(picks->at(0).pdf);
  EXPECT_FALSE(picks->at(0).images);
}

TEST(RelaySaveModelIds, Rule) {
  for (const std::string& ok : std::vector<std::string>{"a", "org/model:free", "A-Z_a.z/0:9", std::string(200, 'm')}) {
    EXPECT_TRUE(valid_model_id(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", " a", "a b", "é", "a+b", std::string(201, 'm')}) {
    EXPECT_FALSE(valid_model_id(bad)) << bad;
  }
}
