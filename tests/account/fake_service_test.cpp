// The fake service itself: what later tests rely on beyond plain answers.
#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "support/fake_service.hpp"

namespace tolvara::test {
namespace {

http::Client client() {
  http::ClientOptions options;
  options.proxy = http::ProxySettings::none();
  options.timeout = std::chrono::seconds(20);
  return http::Client(std::move(options));
}

TEST(FakeService, RecordsRequestsAndServesChunkedAndEventStreamAnswers) {
  FakeService service;
  service.on("GET", "/api/v1/agent-sync/threads",
             Answer::chunked(200, {"{\"data\":", "[1,", "2]}"}, "application/json"));
  service.on("POST", "/api/v1/events",
             Answer::event_stream({sse_event("{\"step\":1}", "progress"), sse_event("line one\nline two")}));

  http::Request get;
  get.url = service.origin() + "/api/v1/agent-sync/threads?limit=5";
  get.headers.push_back({"X-Probe", "yes"});
  auto chunked = client().send_blocking(std::move(get));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, R"({"data":[1,2]})");

  http::Request post;
  post.method = "POST";
  post.url = service.origin() + "/api/v1/events";
  post.body = "{\"a\":1}";
  std::vector<std::string> pieces;
  post.on_body = [&pieces](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  };
  auto stream = client().send_blocking(std::move(post));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
  std::string events;
  for (const auto& p : pieces) events += p;
  EXPECT_EQ(events, "event: progress\ndata: {\"step\":1}\n\ndata: line one\ndata: line two\n\n");

  auto recorded = service.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].path, "/api/v1/agent-sync/threads");
  EXPECT_EQ(recorded[0].query, "limit=5");
  EXPECT_EQ(recorded[0].header("x-probe"), "yes");
  EXPECT_EQ(recorded[1].json_body(), json::Json({{"a", 1}}));
  EXPECT_EQ(service.count("GET", "/api/v1/missing"), 0u);
}

}  // namespace
}  // namespace tolvara::test
