#include "account_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/api.hpp"
#include "account/session_store.hpp"

namespace tolvara::test {
namespace {

using account::read_answer;
using kernel::ApiError;
using kernel::serialize_api_error;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

http::Response answer(int status, std::string body) { return http::Response{status, {}, std::move(body)}; }

// What the page would receive: the data, or the error object.
std::string outcome(const kernel::ApiResult<json::Json>& r) {
  return r ? json::compact(*r) : json::compact(serialize_api_error(r.error()));
}

struct EnvelopeCase {
  int status;
  std::string body;
  std::string expected;
};

TEST(ReadAnswer, EnvelopesAndErrorEnvelopes) {
  const EnvelopeCase cases[] = {
      {200, R"({"data":null})", "null"},
      {200, R"({"meta":1,"data":{"b":1,"a":[2]}})", R"({"b":1,"a":[2]})"},
      {204, "{\n  \"data\": \"x\"\n}\n", R"("x")"},
      {404, R"({"error":{"code":"KEY_NOT_FOUND","message":"Key not found"}})",
       R"({"kind":"http","status":404,"code":"KEY_NOT_FOUND","message":"Key not found"})"},
      {429, R"({"error":{"code":"RATE_LIMITED"}})",
       R"({"kind":"http","status":429,"code":"RATE_LIMITED","message":"Too Many Requests"})"},
      {409, R"({"error":{"code":null,"message":"exists"}})",
       R"({"kind":"http","status":409,"code":null,"message":"exists"})"},
      {502, "<html>bad gateway</html>", R"({"kind":"http","status":502,"code":null,"message":"Bad Gateway"})"},
      {599, "", R"({"kind":"http","status":599,"code":null,"message":"error"})"},
      {302, "", R"({"kind":"http","status":302,"code":null,"message":"Found"})"},
      {403, R"({"detail":"no"})", R"({"kind":"http","status":403,"code":null,"message":"Forbidden"})"},
      // A body that does not decode as an error envelope gives no code and the reason phrase.
      {400, R"({"error":{"code":7,"message":"kept?"}})",
       R"({"kind":"http","status":400,"code":null,"message":"Bad Request"})"},
      {500, R"({"error":"boom"})", R"({"kind":"http","status":500,"code":null,"message":"Internal Server Error"})"},
      {500, R"({"error":{"message":["m"]}})",
       R"({"kind":"http","status":500,"code":null,"message":"Internal Server Error"})"},
      // A successful status whose body is not the envelope.
      {200, "{}",
       R"({"kind":"other","status":null,"code":null,"message":"unexpected answer: missing field `data` at line 1 column 2"})"},
      {200, "{\n  \"items\": []\n}",
       R"({"kind":"other","status":null,"code":null,"message":"unexpected answer: missing field `data` at line 3 column 1"})"},
      {200, R"([{"data":1}])",
       R"({"kind":"other","status":null,"code":null,"message":"unexpected answer: invalid type: sequence, expected an object at line 1 column 12"})"},
      {200, "",
       R"({"kind":"other","status":null,"code":null,"message":"unexpected answer: EOF while parsing a value at line 1 column 0"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_answer(answer(c.status, c.body))), c.expected) << c.status << " " << c.body;
  }
}

TEST(ReadAnswer, BodiesThatAreNotOneEnvelope) {
  const std::string cases[] = {R"({"data":1,"data":2})", R"({"data":1} trailing)", "<html>ok</html>", R"({"data":)"};
  for (const auto& body : cases) {
    auto r = read_answer(answer(200, body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, ApiError::Kind::other);
    EXPECT_THAT(r.error().message, StartsWith("unexpected answer: ")) << body;
    EXPECT_THAT(r.error().message, HasSubstr(" at line 1 column ")) << body;
  }
  EXPECT_THAT(read_answer(answer(200, R"({"data":1,"data":2})")).error().message,
              StartsWith("unexpected answer: duplicate field `data` at line 1 column "));
}

struct TokenCase {
  std::string data;
  std::optional<std::uint64_t> expires_in;  // nothing: the answer fails
  std::string error;                        // the failure's description
};

TEST(ReadAnswer, TokenPairs) {
  const TokenCase cases[] = {
      {R"({"access_token":"a","refresh_token":"r"})", 0, ""},
      {R"({"access_token":"a","refresh_token":"r","expires_in":0,"scope":"x"})", 0, ""},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600})", 3600, ""},
      {R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})", UINT64_MAX, ""},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":-5})", std::nullopt,
       "field `expires_in`: invalid value: negative integer, expected an unsigned integer"},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":1.5})", std::nullopt,
       "field `expires_in`: invalid type: floating point, expected an unsigned integer"},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":"SECRET-E"})", std::nullopt,
       "field `expires_in`: invalid type: string, expected an unsigned integer"},
      {R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_in":null})", std::nullopt,
       "field `expires_in`: invalid type: null, expected an unsigned integer"},
      {R"({"access_token":"SECRET-A"})", std::nullopt, "missing field `refresh_token`"},
      {R"({"access_token":["SECRET-A"],"refresh_token":"SECRET-R"})", std::nullopt,
       "field `access_token`: invalid type: sequence, expected a string"},
      {R"("SECRET-A")", std::nullopt, "invalid type: string, expected an object"},
  };
  for (const auto& c : cases) {
    std::string body = R"({"data":)" + c.data + "}";
    auto r = read_answer<account::TokenPair>(answer(200, body), account::decode_token_pair);
    if (c.expires_in) {
      ASSERT_TRUE(r) << c.data << ": " << r.error().message;
      EXPECT_EQ(r->access_token, "a");
      EXPECT_EQ(r->refresh_token, "r");
      EXPECT_EQ(r->expires_in, *c.expires_in);
    } else {
      ASSERT_FALSE(r) << c.data;
      EXPECT_EQ(r.error(), kernel::other_error("unexpected answer: " + c.error + " at line 1 column " +
                                               std::to_string(body.size())));
      EXPECT_THAT(r.error().message, Not(HasSubstr("SECRET"))) << c.data;
    }
  }
}

// Requests through the client, against the fake service.
class ApiClientTest : public AccountTest {};

TEST_F(ApiClientTest, SendsTheBearerTheMethodAndTheBodyAndNothingElse) {
  auto& s = make_state(session_with("rt-0", "at-0", now()));
  service->on("POST", "/api/v1/things", Answer::data({{"ok", true}}));
  service->on("GET", "/api/v1/things", Answer::data(json::Json::array()));

  json::Json body = json::Json::object();
  body["name"] = "día/1";
  body["a"] = 2;
  EXPECT_EQ(outcome(run(account::api_request(s, "POST", "/api/v1/things", body))), R"({"ok":true})");
  EXPECT_EQ(outcome(run(account::api_request(s, "GET", "/api/v1/things"))), "[]");

  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-0");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "TOLVARA Connect/1.3.9 (linux-x64)");
  EXPECT_EQ(requests[0].body, R"({"name":"día/1","a":2})");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer at-0");
  EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(service->count("POST", "/api/v1/connect-app/refresh"), 0u);
}

TEST_F(ApiClientTest, A401IsRetriedOnceWithARefreshedToken) {
  auto& s = make_state(session_with("rt-0", "at-0", now()));
  store_token("rt-0");
  service->on("POST", "/api/v1/connect-app/refresh",
              Answer::data({{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600}}));
  service->on_sequence("GET", "/api/v1/keys",
                       {Answer::error(401, "UNAUTHORIZED", "expired"), Answer::data({{"n", 2}})});

  EXPECT_EQ(outcome(run(account::api_request(s, "GET", "/api/v1/keys"))), R"({"n":2})");
  EXPECT_EQ(service->count("POST", "/api/v1/connect-app/refresh"), 1u);
  auto keys = service->requests("GET", "/api/v1/keys");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].header("Authorization"), "Bearer at-0");
  EXPECT_EQ(keys[1].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(stored_token(), "rt-1");
}

TEST_F(ApiClientTest, A401ToBothAttemptsEndsTheSession) {
  auto& s = make_state(session_with("rt-0", "at-0", now()));
  store_token("rt-0");
  put_marker();
  service->on("POST", "/api/v1/connect-app/refresh",
              Answer::data({{"access_token", "at-1"}, {"refresh_token", "rt-1"}}));
  service->on("GET", "/api/v1/keys", Answer::error(401, "UNAUTHORIZED", "no"));

  EXPECT_EQ(outcome(run(account::api_request(s, "GET", "/api/v1/keys"))),
            R"({"kind":"signed_out","status":null,"code":null,"message":"signed out"})");
  EXPECT_EQ(service->count("GET", "/api/v1/keys"), 2u);
  EXPECT_EQ(service->count("POST", "/api/v1/connect-app/refresh"), 1u);
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // Signed out now: the next call sends nothing.
  EXPECT_EQ(run(account::api_request(s, "GET", "/api/v1/keys")).error(), ApiError::signed_out());
  EXPECT_EQ(service->requests().size(), 3u);
}

TEST_F(ApiClientTest, OtherFailuresLeaveTheSessionAlone) {
  auto& s = make_state(session_with("rt-0", "at-0", now()));
  service->on("DELETE", "/api/v1/keys/1", Answer::error(403, "FORBIDDEN", "not yours"));
  service->on("GET", "/api/v1/keys", Answer::error(503, std::nullopt, std::nullopt));

  EXPECT_EQ(outcome(run(account::api_request(s, "DELETE", "/api/v1/keys/1"))),
            R"({"kind":"http","status":403,"code":"FORBIDDEN","message":"not yours"})");
  EXPECT_EQ(outcome(run(account::api_request(s, "GET", "/api/v1/keys"))),
            R"({"kind":"http","status":503,"code":null,"message":"Service Unavailable"})");
  ASSERT_TRUE(slot());
  EXPECT_EQ(slot()->access_token, "at-0");
  EXPECT_EQ(service->count("POST", "/api/v1/connect-app/refresh"), 0u);
}

TEST_F(ApiClientTest, RawRequestsGiveTheWholeBody) {
  auto& s = make_state(session_with("rt-0", "at-0", now()));
  service->on("POST", "/api/v1/notifications/read-all", Answer::json(200, {{"ok", true}, {"count", 3}}));
  service->on("POST", "/api/v1/empty", Answer::text(200, ""));
  service->on("POST", "/api/v1/html", Answer::text(200, "<html></html>", "text/html"));
  service->on("POST", "/api/v1/missing", Answer::error(404, "NOT_FOUND", "gone"));

  EXPECT_EQ(outcome(run(account::api_request_raw(s, "POST", "/api/v1/notifications/read-all"))),
            R"({"ok":true,"count":3})");
  const std::string decoding =
      R"({"kind":"network","status":null,"code":null,"message":"error decoding response body"})";
  EXPECT_EQ(outcome(run(account::api_request_raw(s, "POST", "/api/v1/empty"))), decoding);
  EXPECT_EQ(outcome(run(account::api_request_raw(s, "POST", "/api/v1/html"))), decoding);
  EXPECT_EQ(outcome(run(account::api_request_raw(s, "POST", "/api/v1/missing"))),
            R"({"kind":"http","status":404,"code":"NOT_FOUND","message":"gone"})");
}

// Texts of transport failures, checked for the address, the port and the secrets.
void expect_no_address(const ApiError& error, const std::string& port) {
  EXPECT_EQ(error.kind, ApiError::Kind::network);
  EXPECT_THAT(kernel::api_error_text(error), StartsWith("network: "));
  for (const std::string& text : {error.message, kernel::api_error_text(error)}) {
    EXPECT_THAT(text, Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(text, Not(HasSubstr(port)));
    EXPECT_THAT(text, Not(HasSubstr("/api/v1")));
    EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  }
}

// A loopback port that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(ApiClientTest, TransportFailuresNameNeitherTheAddressNorTheToken) {
  auto& s = make_state(session_with("rt-SECRET", "at-SECRET", now()));
  service->on("GET", "/api/v1/keys", Answer::dropped());
  auto dropped = run(account::api_request(s, "GET", "/api/v1/keys?token=q-SECRET"));
  ASSERT_FALSE(dropped);
  expect_no_address(dropped.error(), service->origin().substr(std::string("http://127.0.0.1:").size()));

  const std::string port = std::to_string(closed_port());
  http::Request refused;
  refused.url = "http://127.0.0.1:" + port + "/api/v1/keys?token=q-SECRET";
  auto sent = s.http_client->send_blocking(std::move(refused));
  ASSERT_FALSE(sent);
  expect_no_address(kernel::network_error(sent.error()), port);
}

}  // namespace
}  // namespace tolvara::test
