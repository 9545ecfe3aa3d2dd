#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/api_error.hpp"
#include "core/app_state.hpp"
#include "tools/catalog.hpp"
#include "tools_fixture.hpp"

namespace tolvara::test {
namespace {

class CatalogTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    if (account::api_base_url() != service->origin()) GTEST_SKIP() << "needs a build with TVA_DEV_OVERRIDES=ON";
    service->reset();
    // Signed out: the catalog needs no session.
    state = signed_out_state();
  }

  // The page's view: the data, or the error object.
  std::string outcome() {
    auto result = run_task(tools::catalog(*state));
    return result ? json::compact(*result) : json::compact(account::serialize_api_error(result.error()));
  }

  std::unique_ptr<core::AppState> state;
};

TEST_F(CatalogTest, PassesTheDataOnWithoutASignIn) {
  service->on("GET", "/api/v1/connect/catalog",
              Answer::data(json::parse(R"({"tools": [{"id": "codex", "z": 1, "a": [2.5, null]}]})").value()));
  EXPECT_EQ(outcome(), R"({"tools":[{"id":"codex","z":1,"a":[2.5,null]}]})");
  auto requests = service->requests("GET", "/api/v1/connect/catalog");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(CatalogTest, ServiceFailuresKeepTheirKind) {
  service->on("GET", "/api/v1/connect/catalog", Answer::error(503, "MAINTENANCE", "back soon"));
  EXPECT_EQ(outcome(), R"({"kind":"http","status":503,"code":"MAINTENANCE","message":"back soon"})");

  service->on("GET", "/api/v1/connect/catalog", Answer::text(200, "<html>"));
  EXPECT_THAT(outcome(), ::testing::StartsWith(R"({"kind":"other","status":null,"code":null,"message":"unexpected answer: )"));

  service->on("GET", "/api/v1/connect/catalog", Answer::dropped());
  EXPECT_THAT(outcome(), ::testing::StartsWith(R"({"kind":"network","status":null,"code":null,"message":")"));
}

}  // namespace
}  // namespace tolvara::test
