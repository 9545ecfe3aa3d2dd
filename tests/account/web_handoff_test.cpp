#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/origins.hpp"
#include "command_fixture.hpp"
#include "platform/url.hpp"

namespace tolvara::test {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kHandoffPath = "/api/v1/connect-app/web-handoff";
constexpr const char* kNotAPage =
    R"(error {"kind":"other","status":null,"code":null,"message":"not a dashboard or account page"})";
constexpr const char* kNoPage =
    R"(error {"kind":"other","status":null,"code":null,"message":"the server sent no page to open"})";
const std::string kCode = "abcdefghij-_0123";  // 16 characters

class WebHandoffTest : public CommandTest {
 protected:
  std::string site() const { return account::site_base_url(); }
  std::string handoff(const std::string& code = kCode) const { return site() + "/en/connect/handoff#code=" + code; }
  std::size_t opened() {
    std::lock_guard lock(shell->mu);
    return shell->opened.size();
  }
};

TEST_F(WebHandoffTest, OnlyDashboardAndAccountPagesAreAskedFor) {
  service->on("POST", kHandoffPath, Answer::data({{"url", handoff()}}));
  const std::string accepted[] = {"/dashboard", "/account", "/dashboard/keys", "/account/billing?tab=2#top"};
  for (const auto& next : accepted) {
    SCOPED_TRACE(next);
    std::string result = outcome("web_handoff", {{"next", next}});
    EXPECT_EQ(result, "ok null");  // the page never receives the address
    auto sent = service->requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().body, json::compact({{"next", next}}));
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer at-0");
    EXPECT_EQ(shell->opened.back(), handoff());
  }
  EXPECT_EQ(service->count("POST", kHandoffPath), std::size(accepted));

  service->reset();
  const std::string refused[] = {
      "/dashboards",   "/accounts/x",   "dashboard",           "",
      "/settings",     "/Dashboard",    " /dashboard",         "/dashboard/../admin",
      "/dashboard//x", "/dashboard\\x", "/dashboard?next=//x", "/account#a..b",
  };
  for (const auto& next : refused) {
    SCOPED_TRACE(next);
    EXPECT_EQ(outcome("web_handoff", {{"next", next}}), kNotAPage);
  }
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(opened(), std::size(accepted));
}

TEST_F(WebHandoffTest, OnlyTheSitesHandoffPageWithACodeIsOpened) {
  auto site_url = url::parse(site()).value();
  std::string host = site_url.host->serialize();
  std::string other_scheme = site_url.scheme == "https" ? "http" : "https";
  std::string at = site_url.scheme + "://";
  std::string default_port = std::to_string(*url::default_port(site_url.scheme));

  const std::string accepted[] = {
      handoff(),
      site() + "/vi/connect/handoff#code=" + std::string(128, 'Z'),
      at + host + ":" + default_port + "/en/connect/handoff#code=" + kCode,
  };
  for (const auto& address : accepted) {
    SCOPED_TRACE(address);
    service->on("POST", kHandoffPath, Answer::data({{"url", address}, {"expires_in", 60}}));
    EXPECT_EQ(outcome("web_handoff", {{"next", "/dashboard"}}), "ok null");
    EXPECT_EQ(shell->opened.back(), address);
  }

  struct Refused {
    std::string why;
    Answer answer;
  };
  auto url_answer = [](const std::string& address) { return Answer::data({{"url", address}}); };
  const Refused refused[] = {
      {"15 characters", url_answer(handoff(kCode.substr(1)))},
      {"129 characters", url_answer(handoff(std::string(129, 'a')))},
      {"a dot", url_answer(handoff("abcdefghij.-_0123"))},
      {"more after the code", url_answer(handoff(kCode + "&x=1"))},
      {"another fragment", url_answer(site() + "/en/connect/handoff#token=" + kCode)},
      {"no fragment", url_answer(site() + "/en/connect/handoff")},
      {"a query", url_answer(site() + "/en/connect/handoff?a=1#code=" + kCode)},
      {"an empty query", url_answer(site() + "/en/connect/handoff?#code=" + kCode)},
      {"a user name", url_answer(at + "user@" + host + "/en/connect/handoff#code=" + kCode)},
      {"a password", url_answer(at + ":pw@" + host + "/en/connect/handoff#code=" + kCode)},
      {"another language", url_answer(site() + "/de/connect/handoff#code=" + kCode)},
      {"a trailing slash", url_answer(site() + "/en/connect/handoff/#code=" + kCode)},
      {"another page", url_answer(site() + "/en/dashboard#code=" + kCode)},
      {"another host", url_answer(at + "evil.example/en/connect/handoff#code=" + kCode)},
      {"a sub-domain", url_answer(at + "www." + host + "/en/connect/handoff#code=" + kCode)},
      {"another port", url_answer(at + host + ":8443/en/connect/handoff#code=" + kCode)},
      {"another scheme", url_answer(other_scheme + "://" + host + "/en/connect/handoff#code=" + kCode)},
      {"not an address", url_answer("code=" + kCode)},
      {"data is the address", Answer::data(handoff())},
      {"url is a number", Answer::data({{"url", 5}})},
      {"no url", Answer::data(Json::object())},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    service->on("POST", kHandoffPath, c.answer);
    EXPECT_EQ(outcome("web_handoff", {{"next", "/dashboard"}}), kNoPage);
  }
  EXPECT_EQ(opened(), std::size(accepted));

  service->on("POST", kHandoffPath, Answer::error(500, "DOWN", "later"));
  EXPECT_EQ(outcome("web_handoff", {{"next", "/account"}}),
            R"(error {"kind":"http","status":500,"code":"DOWN","message":"later"})");
}

TEST_F(WebHandoffTest, AnOpenerFailureNeverShowsTheAddress) {
  service->on("POST", kHandoffPath, Answer::data({{"url", handoff()}}));
  shell->open_fails = true;
  EXPECT_EQ(outcome("web_handoff", {{"next", "/dashboard"}}),
            R"(error {"kind":"other","status":null,"code":null,"message":"no browser"})");
  shell->open_error = "cannot open " + handoff();
  std::string result = outcome("web_handoff", {{"next", "/dashboard"}});
  EXPECT_THAT(result, Not(HasSubstr(kCode)));
  EXPECT_EQ(result, R"(error {"kind":"other","status":null,"code":null,"message":"the address could not be opened"})");
}

}  // namespace
}  // namespace tolvara::test
