#include "account/agent_sign_in.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "account/agent_request.hpp"
#include "account/deep_links.hpp"
#include "agent_links.hpp"
#include "command_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tolvara::test {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kInspectPath = "/api/v1/agent/oauth/authorize/inspect";
constexpr const char* kAuthorizePath = "/api/v1/agent/oauth/authorize";
constexpr const char* kNoneWaiting =
    R"(error {"kind":"other","status":null,"code":null,"message":"No sign-in is waiting"})";
constexpr const char* kOtherAddress =
    R"(error {"kind":"other","status":null,"code":null,"message":"The server answered with another address"})";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A local agent's callback server: it records each request head and answers with the
// status set; with 0 it never answers and waits until the caller gives up.
class FakeAgent {
 public:
  explicit FakeAgent(int status = 200) : status_(status) {}
  int port() const { return server_.port(); }
  std::string callback(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port()) + "/callback";
  }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  void serve(Conn& conn) {
    auto request = conn.read_request();
    if (!request) return;
    server_.record(*request);
    if (status_ == 0) {
      while (!conn.read_some().empty()) {
      }
      return;
    }
    // A redirect leads back here: following it would show as a second request.
    std::string extra = status_ == 302 ? "Location: " + server_.url("/elsewhere") + "\r\n" : "";
    conn.write(http_answer(status_, status_ == 204 ? "" : "thanks", extra));
  }

  const int status_;
  LoopbackServer server_{[this](Conn& conn) { serve(conn); }};
};

// A loopback port where nothing listens: bound, so that no one else takes it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class AgentSignInTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    account::take_agent_request(now());  // the slot is the process's: start each test empty
  }
  void TearDown() override {
    account::take_agent_request(now());
    account::set_agent_delivery_time_limit(0ms);
    CommandTest::TearDown();
  }

  // An agent's link arrives for that callback.
  void link(const std::string& callback, std::vector<std::pair<std::string, std::optional<std::string>>> changes = {}) {
    changes.emplace_back("redirect_uri", callback);
    account::handle_deep_link(app, agent_link(authorize_address(std::move(changes))));
  }

  // The service answers a decision with that address.
  void redirect_to(const std::string& address) {
    service->on("POST", kAuthorizePath, Answer::data({{"redirect_url", address}}));
  }

  std::size_t request_events() {
    std::lock_guard lock(shell->mu);
    return static_cast<std::size_t>(std::count_if(shell->events.begin(), shell->events.end(),
                                                  [](const auto& e) { return e.name == "agent-sign-in://request"; }));
  }

  // Shows the waiting request as the page does, then answers it.
  std::string shown_and_answered(bool approve) {
    EXPECT_THAT(outcome("agent_sign_in_pending"), StartsWith("ok {"));
    return outcome("agent_sign_in_answer", {{"approve", approve}});
  }

  static std::string answered(bool approved, bool delivered) {
    return std::string("ok {\"approved\":") + (approved ? "true" : "false") +
           ",\"delivered\":" + (delivered ? "true" : "false") + "}";
  }
};

TEST_F(AgentSignInTest, TheWholeFlowDeliversTheDecisionToTheAgent) {
  // A proxy in the environment is not used for the agent's callback.
  ScopedEnv proxies[] = {{"http_proxy", "http://127.0.0.1:9"},
                         {"HTTP_PROXY", "http://127.0.0.1:9"},
                         {"ALL_PROXY", "http://127.0.0.1:9"},
                         {"NO_PROXY", std::nullopt}};
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve);
    service->reset();
    FakeAgent agent;
    link(agent.callback(), {{"device_name", "laptop"}});

    EXPECT_EQ(outcome("agent_sign_in_pending"), R"(ok {"client_id":"agent-cli","callback":"127.0.0.1:)" +
                                                    std::to_string(agent.port()) + R"(","device_name":"laptop"})");
    service->on("POST", kInspectPath,
                Answer::data({{"client_name", "Agent CLI"},
                              {"client_id", "agent-cli"},
                              {"callback", "cb"},
                              {"device_name", "laptop"},
                              {"app_sign_ins", 2},
                              {"max_app_sign_ins", 5},
                              {"x", 1}}));
    EXPECT_EQ(outcome("agent_sign_in_inspect"),
              R"(ok {"client_id":"agent-cli","client_name":"Agent CLI","callback":"cb","device_name":"laptop",)"
              R"("app_sign_ins":2,"max_app_sign_ins":5})");

    std::string query = approve ? "code=the-code&state=agent-state" : "error=access_denied&state=agent-state";
    redirect_to(agent.callback() + "?" + query);
    EXPECT_EQ(outcome("agent_sign_in_answer", {{"approve", approve}}), answered(approve, true));

    std::string body = R"({"response_type":"code","client_id":"agent-cli","redirect_uri":")" + agent.callback() +
                       R"(","code_challenge":")" + kChallenge +
                       R"(","code_challenge_method":"S256","state":"agent-state","device_name":"laptop")";
    auto inspect = service->requests("POST", kInspectPath);
    ASSERT_EQ(inspect.size(), 1u);
    EXPECT_EQ(inspect[0].body, body + "}");
    EXPECT_EQ(inspect[0].header("Authorization"), "Bearer at-0");
    auto authorize = service->requests("POST", kAuthorizePath);
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_EQ(authorize[0].body, body + R"(,"approve":)" + (approve ? "true" : "false") + "}");

    // The answered address, unchanged, by one plain GET.
    auto delivered = agent.requests();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_THAT(delivered[0], StartsWith("GET /callback?" + query + " HTTP/1.1\r\n"));
    EXPECT_THAT(lower(delivered[0]), Not(HasSubstr("user-agent:")));
    EXPECT_THAT(lower(delivered[0]), Not(HasSubstr("authorization:")));
    EXPECT_EQ(outcome("agent_sign_in_pending"), "ok null");
  }
}

TEST_F(AgentSignInTest, PendingShowsWhatWaitsForAtMost600Seconds) {
  EXPECT_EQ(outcome("agent_sign_in_pending"), "ok null");
  struct Case {
    std::string callback;
    std::optional<std::string> device_name;
    std::string page;
  };
  const Case cases[] = {
      {"http://[::1]:9000/callback", std::nullopt,
       R"(ok {"client_id":"agent-cli","callback":"[::1]:9000","device_name":null})"},
      {"http://LOCALHOST:8080/callback", "  my box ",
       R"(ok {"client_id":"agent-cli","callback":"localhost:8080","device_name":"  my box "})"},
      {"http://127.0.0.1:8080/callback", "   ",
       R"(ok {"client_id":"agent-cli","callback":"127.0.0.1:8080","device_name":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback);
    link(c.callback, {{"device_name", c.device_name}});
    EXPECT_EQ(outcome("agent_sign_in_pending"), c.page);
  }

  advance(599s);
  EXPECT_THAT(outcome("agent_sign_in_pending"), StartsWith("ok {"));
  advance(2s);
  EXPECT_EQ(outcome("agent_sign_in_pending"), "ok null");
  EXPECT_EQ(outcome("agent_sign_in_inspect"), kNoneWaiting);
  EXPECT_EQ(outcome("agent_sign_in_answer", {{"approve", true}}), kNoneWaiting);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(AgentSignInTest, InspectHandsOnTheServicesViewAndKeepsTheRequest) {
  EXPECT_EQ(outcome("agent_sign_in_inspect"), kNoneWaiting);
  EXPECT_TRUE(service->requests().empty());

  link("http://127.0.0.1:8080/callback");
  Json minimal = {{"client_id", "c"}, {"client_name", "n"}, {"callback", "cb"}};
  auto with = [&](const char* name, Json value) {
    Json data = minimal;
    data[name] = std::move(value);
    return data;
  };
  auto without = [&](const char* name) {
    Json data = minimal;
    data.erase(name);
    return data;
  };
  struct Case {
    Answer answer;
    std::string page;  // the start of what the page receives
  };
  const Case cases[] = {
      {Answer::data(minimal),
       R"(ok {"client_id":"c","client_name":"n","callback":"cb","device_name":null,"app_sign_ins":null,"max_app_sign_ins":null})"},
      {Answer::data(with("app_sign_ins", -3)),
       R"(ok {"client_id":"c","client_name":"n","callback":"cb","device_name":null,"app_sign_ins":-3,)"},
      {Answer::data(with("device_name", nullptr)),
       R"(ok {"client_id":"c","client_name":"n","callback":"cb","device_name":null,)"},
      {Answer::data(without("client_name")),
       R"(error {"kind":"other","status":null,"code":null,"message":"unexpected answer: missing field `client_name`)"},
      {Answer::data(without("callback")),
       R"(error {"kind":"other","status":null,"code":null,"message":"unexpected answer: missing field `callback`)"},
      {Answer::data(with("client_id", 5)),
       R"(error {"kind":"other","status":null,"code":null,"message":"unexpected answer: field `client_id`)"},
      {Answer::data(with("app_sign_ins", 1.5)),
       R"(error {"kind":"other","status":null,"code":null,"message":"unexpected answer: field `app_sign_ins`)"},
      {Answer::text(
           200,
           R"({"data":{"client_id":"c","client_name":"n","callback":"cb","max_app_sign_ins":9223372036854775808}})",
           "application/json"),
       R"(error {"kind":"other","status":null,"code":null,"message":"unexpected answer: field `max_app_sign_ins`)"},
      {Answer::data("text"), R"(error {"kind":"other","status":null,"code":null,"message":"unexpected answer:)"},
      {Answer::error(404, "NOT_FOUND", "no such client"),
       R"(error {"kind":"http","status":404,"code":"NOT_FOUND","message":"no such client"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    service->on("POST", kInspectPath, c.answer);
    EXPECT_THAT(outcome("agent_sign_in_inspect"), StartsWith(c.page));
    EXPECT_THAT(outcome("agent_sign_in_pending"), StartsWith("ok {"));
  }
  EXPECT_EQ(service->count("POST", kInspectPath), std::size(cases));
  EXPECT_EQ(service->count("POST", kAuthorizePath), 0u);
}

TEST_F(AgentSignInTest, TheCallbacksAnswerDecidesDelivered) {
  struct Case {
    int status;  // the agent's answer
    std::string host;
    bool delivered;
  };
  const Case cases[] = {
      {200, "127.0.0.1", true},
      {204, "127.0.0.1", true},
      // "localhost" reaches the agent on the loopback address.
      {200, "localhost", true},
      {302, "127.0.0.1", false},
      {500, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.host);
    FakeAgent agent(c.status);
    link(agent.callback(c.host));
    redirect_to(agent.callback(c.host) + "?code=x");
    EXPECT_EQ(shown_and_answered(true), answered(true, c.delivered));
    auto got = agent.requests();
    ASSERT_EQ(got.size(), 1u);  // a redirect is not followed
    EXPECT_THAT(got[0], HasSubstr("\r\nHost: " + c.host + ":" + std::to_string(agent.port()) + "\r\n"));
    EXPECT_EQ(outcome("agent_sign_in_pending"), "ok null");
  }

  ClosedPort nobody;
  std::string callback = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/callback";
  link(callback);
  redirect_to(callback + "?code=x");
  EXPECT_EQ(shown_and_answered(false), answered(false, false));
}

TEST_F(AgentSignInTest, ACallbackThatNeverAnswersIsGivenUpAtTheTimeLimit) {
  account::set_agent_delivery_time_limit(300ms);
  FakeAgent silent(0);
  link(silent.callback());
  redirect_to(silent.callback() + "?code=x");
  EXPECT_EQ(shown_and_answered(true), answered(true, false));
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST_F(AgentSignInTest, AnAnswerThatLeadsElsewhereIsNotDelivered) {
  FakeAgent agent;
  std::string port = std::to_string(agent.port());
  std::string other_port = std::to_string(agent.port() == 65535 ? 65534 : agent.port() + 1);
  const std::string elsewhere[] = {
      "http://localhost:" + port + "/callback?code=x",
      "http://127.0.0.2:" + port + "/callback?code=x",
      "http://127.0.0.1:" + other_port + "/callback?code=x",
      "https://127.0.0.1:" + port + "/callback?code=x",
      "http://127.0.0.1:" + port + "/callback/?code=x",
      "http://127.0.0.1:" + port + "/other?code=x",
      "http://127.0.0.1:" + port + "/callback?code=x#top",
      "http://127.0.0.1:" + port + "/callback?code=x#",
      "http://agent:secret@127.0.0.1:" + port + "/callback?code=x",
      "http://agent@127.0.0.1:" + port + "/callback?code=x",
      "not an address",
  };
  for (const auto& address : elsewhere) {
    SCOPED_TRACE(address);
    link(agent.callback());
    redirect_to(address);
    EXPECT_EQ(shown_and_answered(true), kOtherAddress);
    EXPECT_EQ(outcome("agent_sign_in_pending"), "ok null");
  }
  EXPECT_TRUE(agent.requests().empty());
}

TEST_F(AgentSignInTest, AFailedDecisionLeavesTheRequestWaiting) {
  FakeAgent agent;
  link(agent.callback());
  struct Case {
    Answer answer;
    std::string page;
  };
  const Case failures[] = {
      {Answer::error(500, "BROKEN", "try later"),
       R"(error {"kind":"http","status":500,"code":"BROKEN","message":"try later"})"},
      {Answer::dropped(), R"(error {"kind":"network")"},
      {Answer::data({{"redirect", "x"}}),
       R"(error {"kind":"other","status":null,"code":null,"message":"unexpected answer: missing field `redirect_url`)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.page);
    service->on("POST", kAuthorizePath, c.answer);
    EXPECT_THAT(shown_and_answered(true), StartsWith(c.page));
  }
  redirect_to(agent.callback() + "?code=x");
  EXPECT_EQ(shown_and_answered(true), answered(true, true));
  EXPECT_EQ(service->count("POST", kAuthorizePath), std::size(failures) + 1);
  EXPECT_EQ(agent.requests().size(), 1u);
}

TEST_F(AgentSignInTest, ADecisionHoldsOnlyForTheRequestShown) {
  FakeAgent agent;
  redirect_to(agent.callback() + "?code=x");
  service->on("POST", kInspectPath, Answer::data({{"client_id", "c"}, {"client_name", "n"}, {"callback", "cb"}}));

  // Never shown: the page has not asked what waits.
  link(agent.callback(), {{"client_id", "unseen"}});
  EXPECT_EQ(outcome("agent_sign_in_answer", {{"approve", true}}), kNoneWaiting);
  EXPECT_EQ(request_events(), 2u);  // the link's, and again for the page to show it

  // Replaced between inspect and answer.
  link(agent.callback(), {{"client_id", "first"}});
  EXPECT_THAT(outcome("agent_sign_in_pending"), HasSubstr(R"("client_id":"first")"));
  EXPECT_THAT(outcome("agent_sign_in_inspect"), StartsWith("ok {"));
  link(agent.callback(), {{"client_id", "second"}});
  EXPECT_EQ(request_events(), 4u);
  EXPECT_EQ(outcome("agent_sign_in_answer", {{"approve", true}}), kNoneWaiting);
  EXPECT_EQ(request_events(), 5u);
  EXPECT_EQ(service->count("POST", kAuthorizePath), 0u);
  EXPECT_TRUE(agent.requests().empty());

  // Shown by inspect alone, after the page's pending call showed another one.
  EXPECT_THAT(outcome("agent_sign_in_inspect"), StartsWith("ok {"));
  EXPECT_EQ(outcome("agent_sign_in_answer", {{"approve", false}}), answered(false, true));
  auto authorize = service->requests("POST", kAuthorizePath);
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0].json_body()["client_id"], "second");
  EXPECT_EQ(agent.requests().size(), 1u);
}

TEST_F(AgentSignInTest, ARequestArrivingDuringTheDecisionIsEmptiedWithIt) {
  FakeAgent agent;
  link(agent.callback(), {{"client_id", "first"}});
  service->on_request("POST", kAuthorizePath, [&](const RecordedRequest&) {
    link(agent.callback(), {{"client_id", "newer"}});
    return Answer::data({{"redirect_url", agent.callback() + "?code=x"}});
  });
  EXPECT_EQ(shown_and_answered(true), answered(true, true));
  EXPECT_EQ(outcome("agent_sign_in_pending"), "ok null");
  EXPECT_EQ(request_events(), 2u);  // the two links only
}

TEST_F(AgentSignInTest, BrowserAndDismissTakeTheRequest) {
  std::string address = authorize_address();
  account::handle_deep_link(app, agent_link(address));
  EXPECT_EQ(outcome("agent_sign_in_browser"), "ok null");
  ASSERT_EQ(shell->opened.size(), 1u);
  EXPECT_EQ(shell->opened[0], address);
  EXPECT_EQ(outcome("agent_sign_in_pending"), "ok null");
  EXPECT_EQ(outcome("agent_sign_in_browser"), kNoneWaiting);

  shell->open_fails = true;
  account::handle_deep_link(app, agent_link(address));
  EXPECT_EQ(outcome("agent_sign_in_browser"),
            R"(error {"kind":"other","status":null,"code":null,"message":"no browser"})");
  EXPECT_EQ(outcome("agent_sign_in_pending"), "ok null");

  account::handle_deep_link(app, agent_link(address));
  EXPECT_EQ(outcome("agent_sign_in_dismiss"), "ok null");
  EXPECT_EQ(outcome("agent_sign_in_pending"), "ok null");
  EXPECT_EQ(outcome("agent_sign_in_dismiss"), "ok null");
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace tolvara::test
