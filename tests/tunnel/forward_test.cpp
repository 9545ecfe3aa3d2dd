// One request carried to the local model server: which requests may go, the headers sent,
// and the request task's frames, failures, back-pressure and cancellation.
#include "connect_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "supplier_tunnel/forward.hpp"
#include "support/eventually.hpp"
#include "support/fake_local_server.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using namespace testing;
using test::FakeLocalServer;

TEST(LocalRequestTarget, Table) {
  auto local = *url::parse("http://127.0.0.1:11434/");
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"POST", "/v1/chat/completions", "http://127.0.0.1:11434/v1/chat/completions"},
      {"POST", "/v1beta/models/x:generateContent?alt=sse",
       "http://127.0.0.1:11434/v1beta/models/x:generateContent?alt=sse"},
      {"GET", "/v1/models", "http://127.0.0.1:11434/v1/models"},
      {"GET", "/v1/a/../b", "http://127.0.0.1:11434/v1/b"},
      {"PUT", "/v1/models", std::nullopt},
      {"get", "/v1/models", std::nullopt},
      {"GET", "//v1/x", std::nullopt},
      {"GET", "/v1/x#frag", std::nullopt},
      {"GET", "/v1\\x", std::nullopt},
      {"GET", "/v1/x\ny", std::nullopt},
      {"GET", "/v1/x\x7f", std::nullopt},
      {"GET", "/v1/x\xc2\x85", std::nullopt},
      {"GET", "/v2/chat", std::nullopt},
      {"GET", "/v1/../admin", std::nullopt},
      {"GET", "/v1/%2e%2e/admin", std::nullopt},
      {"GET", "/v1/.%2E/admin", std::nullopt},
      {"GET", "/v1", std::nullopt},
      {"GET", "", std::nullopt},
      {"GET", "v1/models", std::nullopt},
      {"GET", "@evil.test/v1/x", std::nullopt},
  };
  for (const auto& [method, path, expected] : cases) {
    auto target = local_request_target(method, path, local);
    EXPECT_EQ(target ? std::optional(target->serialize()) : std::nullopt, expected) << method << " " << path;
  }
}

TEST(LocalRequestHeaders, Table) {
  const std::vector<Header> open = {
      {"Authorization", "Bearer service"}, {"Cookie", "c"},    {"X-Request-Id", "r1"}, {"HOST", "h"},
      {"Accept-Encoding", "gzip"},         {"x-api-key", "k"}, {"X-Tag", "a"},         {"X-Tag", "b"},
      {"Transfer-Encoding", "chunked"}};
  const std::vector<Header> kept = {
      {"X-Request-Id", "r1"}, {"X-Tag", "a"}, {"X-Tag", "b"}, {"accept-encoding", "identity"}};
  auto with = [&](std::vector<Header> extra) {
    auto out = kept;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  EXPECT_EQ(local_request_headers(open, "openai_chat", std::nullopt), kept);
  EXPECT_EQ(local_request_headers(open, "anthropic", std::nullopt), kept);
  EXPECT_EQ(local_request_headers(open, "openai_chat", "key"), with({{"authorization", "Bearer key"}}));
  EXPECT_EQ(local_request_headers(open, "anthropic", "key"),
            with({{"authorization", "Bearer key"}, {"x-api-key", "key"}}));
  EXPECT_EQ(local_request_headers(open, "google", "key"),
            with({{"authorization", "Bearer key"}, {"x-goog-api-key", "key"}}));
  EXPECT_EQ(local_request_headers(open, "Google", "key"), with({{"authorization", "Bearer key"}}));
}

TEST(RequestDeadline, Clamps) {
  using std::chrono::milliseconds;
  EXPECT_EQ(request_deadline(10), milliseconds(1000));
  EXPECT_EQ(request_deadline(5'000'000), milliseconds(1'800'000));
  EXPECT_EQ(request_deadline(2500), milliseconds(2500));
  EXPECT_EQ(request_deadline(std::nullopt), std::chrono::seconds(600));
}

TEST(AnswerChunks, AtMost64KiB) {
  std::string piece(200 * 1024, 'x');
  std::vector<std::size_t> sizes;
  for (auto c : answer_chunks(piece)) sizes.push_back(c.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 8192}));
  EXPECT_TRUE(answer_chunks("").empty());
}

// What one request task put on its writer channel.
struct Served {
  std::optional<ResponseHead> head;
  std::string body;
  std::size_t chunks = 0;
  std::size_t largest_chunk = 0;
  bool ended = false;
  std::optional<FailBody> fail;
  std::optional<WriterItem::Done> done;
};

struct ServeOptions {
  Duration idle = std::chrono::seconds(5);
  std::size_t capacity = writer_channel_capacity;
  // Cancels the task once this many frames arrived.
  std::optional<std::size_t> cancel_after;
  // The reader sleeps this long before it starts reading (back-pressure).
  Duration reader_pause{};
};

Served serve(ServeRequest request, ServeOptions opt = {}) {
  asio::io_context ctx;
  auto writer = std::make_shared<WriterChannel>(ctx.get_executor(), nullptr, opt.capacity);
  auto client = LocalHttpClient::make();
  std::optional<CancelSender> cancel = spawn_request(ctx.get_executor(), std::move(request), client, writer, opt.idle);
  Served out;
  std::size_t frames = 0;
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::seconds(20);
  while (!out.done && std::chrono::steady_clock::now() < until) {
    ctx.run_for(std::chrono::milliseconds(2));
    if (std::chrono::steady_clock::now() - start < opt.reader_pause) continue;
    WriterItem item;
    while (writer->try_receive(item)) {
      if (auto* done = std::get_if<WriterItem::Done>(&item.value)) {
        out.done = *done;
        continue;
      }
      ++frames;
      auto& frame = std::get<TunnelFrame>(item.value);
      std::visit(
          [&](auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, ResponseHead>) out.head = p;
            if constexpr (std::is_same_v<P, ResponseChunk>) {
              out.body += p.bytes;
              ++out.chunks;
              out.largest_chunk = std::max(out.largest_chunk, p.bytes.size());
            }
            if constexpr (std::is_same_v<P, ResponseEnd>) out.ended = true;
            if constexpr (std::is_same_v<P, FailBody>) out.fail = p;
          },
          frame.payload);
      if (opt.cancel_after && frames >= *opt.cancel_after && cancel) {
        cancel.reset();
        // After the cancel: a while longer to see that nothing more comes.
        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      }
    }
  }
  return out;
}

ServeRequest request(const FakeLocalServer& server, std::string method, std::string path,
                     std::vector<Header> headers = {}, std::string body = "") {
  ServeRequest r;
  r.stream = 7;
  r.seq = 3;
  r.method = std::move(method);
  r.target = *url::parse(server.url() + path);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.deadline = std::chrono::seconds(5);
  return r;
}

TEST(ServeRequest, StreamsAnEventStream) {
  FakeLocalServer server;
  auto headers = local_request_headers({{"X-Request-Id", "r1"}, {"x-events", "5"}, {"Cookie", "c"}}, "anthropic", "k");
  auto served = serve(request(server, "POST", "/v1/chat/completions", headers, R"({"stream":true})"));
  ASSERT_TRUE(served.head);
  EXPECT_EQ(served.head->status, 200);
  EXPECT_EQ(served.head->headers, (std::vector<Header>{{"content-type", "text/event-stream"}}));
  EXPECT_EQ(std::count(served.body.begin(), served.body.end(), '\n'), 10);
  EXPECT_TRUE(served.ended);
  EXPECT_FALSE(served.fail);
  EXPECT_EQ(served.done, (WriterItem::Done{7, 3, true}));

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.body, R"({"stream":true})");
  EXPECT_EQ(seen.header("X-Request-Id"), "r1");
  EXPECT_EQ(seen.count("cookie"), 0u);
  EXPECT_EQ(seen.header("authorization"), "Bearer k");
  EXPECT_EQ(seen.header("x-api-key"), "k");
  EXPECT_EQ(seen.header("accept-encoding"), "identity");
  EXPECT_EQ(seen.header("user-agent"), "TOLVARA Connect/1.3.9 (linux-x64)");
}

TEST(ServeRequest, AnswersAsTheyCome) {
  FakeLocalServer server;
  struct Case {
    std::string path;
    std::uint16_t status;
    std::string body_start;
  };
  const Case cases[] = {
      {"/v1/status/404", 404, "{\"error\""},
      {"/v1/status/500", 500, "{\"error\""},
      {"/v1/redirect", 302, "moved"},
  };
  for (const auto& c : cases) {
    auto served = serve(request(server, "GET", c.path));
    ASSERT_TRUE(served.head) << c.path;
    EXPECT_EQ(served.head->status, c.status);
    EXPECT_TRUE(served.body.starts_with(c.body_start)) << served.body;
    EXPECT_TRUE(served.ended);
    EXPECT_EQ(served.done, (WriterItem::Done{7, 3, true}));
  }
}

TEST(ServeRequest, LargeAnswerInChunksOfAtMost64KiB) {
  FakeLocalServer server;
  auto served = serve(request(server, "GET", "/v1/bytes?n=3000000"));
  EXPECT_EQ(served.body.size(), 3'000'000u);
  EXPECT_LE(served.largest_chunk, 65536u);
  EXPECT_TRUE(served.done && served.done->ok);
}

// A reader that does not take frames for longer than the idle limit holds the task back
// without making it give up: the idle limit counts only waits on the local server.
TEST(ServeRequest, BackPressureIsNotIdleness) {
  FakeLocalServer server;
  ServeOptions opt;
  opt.idle = std::chrono::milliseconds(150);
  opt.capacity = 4;
  opt.reader_pause = std::chrono::milliseconds(600);
  auto served = serve(request(server, "GET", "/v1/bytes?n=2000000"), opt);
  EXPECT_FALSE(served.fail) << served.fail->message;
  EXPECT_EQ(served.body.size(), 2'000'000u);
  EXPECT_TRUE(served.done && served.done->ok);
}

TEST(ServeRequest, Failures) {
  FakeLocalServer server;
  struct Case {
    const char* name;
    ServeRequest req;
    Duration idle;
    bool head;
    FailBody fail;
  };
  auto quick = [&](std::string path, Duration deadline) {
    auto r = request(server, "GET", std::move(path));
    r.deadline = deadline;
    return r;
  };
  auto refused = request(server, "GET", "/v1/models");
  refused.target = *url::parse("http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/models");
  auto injected = request(server, "GET", "/v1/models", {{"x-a", "v\r\nx-b: 1"}});
  using std::chrono::milliseconds;
  Case cases[] = {
      {"gzip",
       request(server, "GET", "/v1/gzip"),
       std::chrono::seconds(5),
       false,
       {"local_error", "the local tool answered compressed (gzip)"}},
      {"no head",
       quick("/v1/stall-head", milliseconds(200)),
       std::chrono::seconds(5),
       false,
       {"timeout", "the local tool did not answer in time"}},
      {"stalled body",
       request(server, "GET", "/v1/stall-body"),
       milliseconds(200),
       true,
       {"timeout", "the local tool stopped sending"}},
      {"refused", refused, std::chrono::seconds(5), false, {"connect", "error sending request: could not connect"}},
      {"closed",
       request(server, "GET", "/v1/close"),
       std::chrono::seconds(5),
       false,
       {"local_error", "error sending request: connection closed before message completed"}},
      {"header",
       injected,
       std::chrono::seconds(5),
       false,
       {"local_error", "builder error: failed to parse header value"}},
  };
  for (auto& c : cases) {
    ServeOptions opt;
    opt.idle = c.idle;
    auto served = serve(std::move(c.req), opt);
    EXPECT_EQ(served.head.has_value(), c.head) << c.name;
    EXPECT_EQ(served.fail, c.fail) << c.name;
    EXPECT_FALSE(served.ended) << c.name;
    EXPECT_EQ(served.done, (WriterItem::Done{7, 3, false})) << c.name;
  }
  // The header that could not be carried never reached the server.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.header("x-a")) << r.target;
}

TEST(ServeRequest, CancelStopsAtOnceWithoutFurtherFrames) {
  FakeLocalServer server;
  ServeOptions opt;
  opt.cancel_after = 2;  // head and the first chunk
  auto served = serve(request(server, "GET", "/v1/stall-body"), opt);
  ASSERT_TRUE(served.head);
  EXPECT_EQ(served.body, "first");
  EXPECT_FALSE(served.ended);
  EXPECT_FALSE(served.fail);
  EXPECT_FALSE(served.done);
  // The exchange with the local server was closed.
  test::eventually([&] { return server.stalls_ended() > 0; });
  EXPECT_EQ(server.stalls_ended(), 1);
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
