#include "tools_fixture.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/api_error.hpp"
#include "kernel/app_state.hpp"
#include "tools/catalog.hpp"

namespace tolvara::test {
namespace {

class CatalogTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    ASSERT_EQ(account::api_base_url(), service->origin()) << "the API origin was read before the fake service set it";
    service->reset();
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(20);
    options.proxy = http::ProxySettings::none();
    // Signed out: the catalog needs no session.
    state = std::make_unique<kernel::AppState>(std::make_shared<const http::Client>(std::move(options)), std::nullopt);
  }

  // The page's view: the data, or the error object.
  std::string outcome() {
    auto result = run_task(tools::catalog(*state));
    return result ? json::compact(*result) : json::compact(kernel::serialize_api_error(result.error()));
  }

  std::unique_ptr<kernel::AppState> state;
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
  EXPECT_THAT(outcome(),
              ::testing::StartsWith(R"({"kind":"other","status":null,"code":null,"message":"unexpected answer: )"));

  service->on("GET", "/api/v1/connect/catalog", Answer::dropped());
  EXPECT_THAT(outcome(), ::testing::StartsWith(R"({"kind":"network","status":null,"code":null,"message":")"));
}

}  // namespace
}  // namespace tolvara::test
