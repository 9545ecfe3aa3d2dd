#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/query.hpp"
#include "account/usage.hpp"
#include "command_fixture.hpp"

namespace tolvara::test {
namespace {

using json::Json;

constexpr const char* kInvite = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";  // 43 bytes
constexpr const char* kUpperUuid = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";

struct ThinCase {
  std::string command;
  Json args;
  std::string method, path, query;
  std::optional<std::string> body;  // the JSON body sent, compact; nothing: no body at all
  Answer answer;
  std::string page;  // what the page receives
};

TEST_F(CommandTest, EachServiceCommandSendsOneRequestAndHandsOnItsAnswer) {
  Json wrapped = {{"data", {{"ok", true}}}, {"meta", 1}};
  const ThinCase cases[] = {
      {"summary",
       Json::object(),
       "GET",
       "/api/v1/connect-app/summary",
       "",
       {},
       Answer::data({{"b", 1}, {"a", 2}}),
       R"(ok {"b":1,"a":2})"},
      {"devices_list",
       Json::object(),
       "GET",
       "/api/v1/devices",
       "",
       {},
       Answer::data(Json::array({"d"})),
       R"(ok ["d"])"},
      {"notifications_list",
       Json::object(),
       "GET",
       "/api/v1/notifications",
       "",
       {},
       Answer::json(200, wrapped),
       R"(ok {"ok":true})"},
      {"notifications_unread",
       Json::object(),
       "GET",
       "/api/v1/notifications/unread-count",
       "",
       {},
       Answer::data({{"count", 3}}),
       R"(ok {"count":3})"},
      // Marking read hands on the whole body, wrapper included; the id keeps its case.
      {"notification_read",
       {{"id", kUpperUuid}},
       "POST",
       std::string("/api/v1/notifications/") + kUpperUuid + "/read",
       "",
       {},
       Answer::json(200, wrapped),
       R"(ok {"data":{"ok":true},"meta":1})"},
      {"notifications_read_all",
       Json::object(),
       "POST",
       "/api/v1/notifications/read-all",
       "",
       {},
       Answer::json(200, wrapped),
       R"(ok {"data":{"ok":true},"meta":1})"},
      {"agent_threads",
       Json::object(),
       "GET",
       "/api/v1/agent-sync/threads",
       "limit=5",
       {},
       Answer::data(Json::array()),
       "ok []"},
      {"keys_list",
       Json::object(),
       "GET",
       "/api/v1/keys",
       "",
       {},
       Answer::data(Json::array({{{"id", "k"}}})),
       R"(ok [{"id":"k"}])"},
      {"keys_limits",
       Json::object(),
       "GET",
       "/api/v1/keys/limits",
       "",
       {},
       Answer::data({{"max", 10}}),
       R"(ok {"max":10})"},
      // An empty object with the JSON content type, not an empty body.
      {"go_qr_invite_create", Json::object(), "POST", "/api/v1/go-app/qr-invite", "", "{}",
       Answer::data({{"invite", kInvite}}), std::string(R"(ok {"invite":")") + kInvite + "\"}"},
      {"go_qr_invite_status",
       {{"invite", kInvite}},
       "POST",
       "/api/v1/go-app/qr-invite/status",
       "",
       std::string(R"({"invite":")") + kInvite + "\"}",
       Answer::data("waiting"),
       R"(ok "waiting")"},
      {"go_qr_invite_answer",
       {{"allow", false}, {"invite", kInvite}},
       "POST",
       "/api/v1/go-app/qr-invite/answer",
       "",
       std::string(R"({"invite":")") + kInvite + R"(","allow":false})",
       Answer::data(nullptr),
       "ok null"},
      {"usage_breakdown",
       {{"query", {{"granularity", "day"}, {"page", "2"}, {"from", " 2024-01-01 "}}}},
       "GET",
       "/api/v1/usage/report/breakdown",
       "from=2024-01-01&granularity=day",
       {},
       Answer::data({{"rows", Json::array()}}),
       R"(ok {"rows":[]})"},
      // The request log hands on the whole body; filters of other lists are not sent.
      {"requests_list",
       {{"query", {{"currency", "usd"}, {"status", "error"}, {"granularity", "day"}}}},
       "GET",
       "/api/v1/routing/requests",
       "status=error",
       {},
       Answer::json(200, {{"data", Json::array()}, {"total", 0}}),
       R"(ok {"data":[],"total":0})"},
      {"requests_list",
       {{"query", Json::object()}},
       "GET",
       "/api/v1/routing/requests",
       "",
       {},
       Answer::json(200, {{"data", Json::array()}}),
       R"(ok {"data":[]})"},
      {"request_detail",
       {{"id", "req_01-AB"}},
       "GET",
       "/api/v1/routing/requests/req_01-AB",
       "",
       {},
       Answer::data({{"id", "req_01-AB"}}),
       R"(ok {"id":"req_01-AB"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    service->reset();
    service->on(c.method, c.path, c.answer);
    EXPECT_EQ(outcome(c.command, c.args), c.page);
    auto sent = service->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].query, c.query);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-0");
    if (c.body) {
      EXPECT_EQ(sent[0].body, *c.body);
      EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(sent[0].body, "");
      EXPECT_EQ(sent[0].header("Content-Type"), std::nullopt);
    }
  }
}

TEST_F(CommandTest, BadIdsAndInvitationsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string command;
    Json args;
    std::string text;
  };
  const std::string uuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  const std::string invite(kInvite);
  const Case cases[] = {
      {"notification_read", {{"id", uuid.substr(1)}}, "invalid notification id"},
      {"notification_read", {{"id", uuid + "0"}}, "invalid notification id"},
      {"notification_read", {{"id", "{" + uuid.substr(2) + "}"}}, "invalid notification id"},
      {"notification_read", {{"id", " " + uuid.substr(1)}}, "invalid notification id"},
      {"notification_read", {{"id", "0a1b2c3d4-e5f-6a7b-8c9d-0e1f2a3b4c5d"}}, "invalid notification id"},
      {"notification_read", {{"id", "../../keys/0a1b2c3d-4e5f-6a7b-8c9d-0e1f"}}, "invalid notification id"},
      {"request_detail", {{"id", std::string(101, 'a')}}, "invalid id"},
      {"request_detail", {{"id", "a/b"}}, "invalid id"},
      {"request_detail", {{"id", "a b"}}, "invalid id"},
      {"request_detail", {{"id", ""}}, "invalid id"},
      {"request_detail", {{"id", "%2e%2e"}}, "invalid id"},
      {"go_qr_invite_status", {{"invite", invite.substr(1)}}, "invalid invite"},
      {"go_qr_invite_status", {{"invite", invite + "A"}}, "invalid invite"},
      {"go_qr_invite_answer", {{"invite", "+" + invite.substr(1)}, {"allow", true}}, "invalid invite"},
      {"go_qr_invite_answer", {{"invite", "/" + invite.substr(1)}, {"allow", true}}, "invalid invite"},
      {"go_qr_invite_status", {{"invite", invite.substr(1) + "="}}, "invalid invite"},
      {"go_qr_invite_status", {{"invite", invite.substr(1) + " "}}, "invalid invite"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.command, c.args),
              R"(error {"kind":"other","status":null,"code":null,"message":")" + c.text + "\"}")
        << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(service->requests().empty());

  // The longest request id and UUID text both pass.
  service->on("GET", "/api/v1/routing/requests/" + std::string(100, 'Z'), Answer::data(1));
  service->on("GET", "/api/v1/routing/requests/" + uuid, Answer::data(2));
  EXPECT_EQ(outcome("request_detail", {{"id", std::string(100, 'Z')}}), "ok 1");
  EXPECT_EQ(outcome("request_detail", {{"id", uuid}}), "ok 2");
}

TEST_F(CommandTest, ServiceFailuresReachThePageUnchanged) {
  service->on("POST", "/api/v1/go-app/qr-invite/status", Answer::error(404, "INVITE_NOT_FOUND", "No such invitation"));
  EXPECT_EQ(outcome("go_qr_invite_status", {{"invite", kInvite}}),
            R"(error {"kind":"http","status":404,"code":"INVITE_NOT_FOUND","message":"No such invitation"})");
  service->on("GET", "/api/v1/routing/requests", Answer::text(200, "not json"));
  EXPECT_EQ(outcome("requests_list", {{"query", Json::object()}}),
            R"(error {"kind":"network","status":null,"code":null,"message":"error decoding response body"})");
}

TEST_F(CommandTest, MarkingReadAcceptsAnEmptySuccessfulAnswer) {
  const std::string uuid = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  service->on("POST", "/api/v1/notifications/" + uuid + "/read", Answer::text(204, ""));
  service->on("POST", "/api/v1/notifications/read-all", Answer::text(200, ""));
  EXPECT_EQ(outcome("notification_read", {{"id", uuid}}), "ok null");
  EXPECT_EQ(outcome("notifications_read_all"), "ok null");
}

TEST_F(CommandTest, SignedOutEveryCommandFailsSoButLocalChecksComeFirst) {
  run(account::end_session(*state));
  const std::string signed_out = R"(error {"kind":"signed_out","status":null,"code":null,"message":"signed out"})";
  for (const char* name :
       {"summary", "devices_list", "notifications_list", "notifications_unread", "notifications_read_all",
        "agent_threads", "keys_list", "keys_limits", "go_qr_invite_create"}) {
    EXPECT_EQ(outcome(name), signed_out) << name;
  }
  EXPECT_EQ(outcome("notification_read", {{"id", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"}}), signed_out);
  EXPECT_EQ(outcome("notification_read", {{"id", "x"}}),
            R"(error {"kind":"other","status":null,"code":null,"message":"invalid notification id"})");
  EXPECT_TRUE(service->requests().empty());
}

TEST(BuildQuery, OrderEscapingAndCaps) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    Map values;
    std::string query;
  };
  const std::string max(account::kMaxQueryValueBytes, 'x');
  // 200 bytes of two-byte characters pass; one more byte does not.
  const std::string wide = std::string(99 * 2, 'y') + "\xC3\xA9";
  const Case cases[] = {
      {{}, ""},
      {{{"granularity", "day"}, {"from", "a"}}, "?from=a&granularity=day"},
      {{{"public_model", " gpt 4o "}}, "?public_model=gpt+4o"},
      {{{"from", "a&to=b"}, {"to", "c=d"}}, "?from=a%26to%3Db&to=c%3Dd"},
      {{{"api_key_id", "é/?#+*-._~"}}, "?api_key_id=%C3%A9%2F%3F%23%2B*-._%7E"},
      {{{"from", "   "}, {"to", "\u3000\u00A0"}}, ""},
      {{{"from", max}, {"to", max + "x"}}, "?from=" + max},
      {{{"from", "\t" + max + "\n"}}, "?from=" + max},
      {{{"currency", wide}}, "?currency=" + std::string(198, 'y') + "%C3%A9"},
      {{{"currency", wide + "z"}}, ""},
      {{{"page", "2"}, {"per_page", "50"}}, ""},  // not filters of the usage report
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account::build_query(c.values, account::kUsageQueryKeys), c.query);
  }
  Map all = {{"with_total", "1"}, {"to", "t"},   {"status", "s"},     {"page", "2"},     {"model", "m"},
             {"per_page", "9"},   {"from", "f"}, {"api_key_id", "k"}, {"currency", "c"}, {"granularity", "g"}};
  EXPECT_EQ(account::build_query(all, account::kRequestsQueryKeys),
            "?status=s&model=m&api_key_id=k&from=f&to=t&page=2&per_page=9&with_total=1");
  EXPECT_EQ(account::build_query(all, account::kUsageQueryKeys), "?from=f&to=t&api_key_id=k&currency=c&granularity=g");
}

}  // namespace
}  // namespace tolvara::test
