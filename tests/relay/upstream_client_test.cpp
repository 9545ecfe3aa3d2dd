// The relay's own HTTP client against scripted plain-http upstreams: connections kept for
// the next request and when they are not used, interim answers, and the size of the pieces
// an answer is read in.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "antigravity/relay/upstream.hpp"
#include "support/loopback_server.hpp"

using namespace tolvara;
using namespace tolvara::antigravity;

namespace {

// A request body that yields the given pieces, then its end.
class PiecesReader : public BodyReader {
 public:
  explicit PiecesReader(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  Task<BodyPiece> read() override {
    if (pieces_.empty()) co_return BodyPiece::end();
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return BodyPiece::data(std::move(piece));
  }

 private:
  std::deque<std::string> pieces_;
};

struct Got {
  int status = 0;
  std::string body;
  std::size_t largest_piece = 0;
  std::string error;
};

// Sends each request in turn with one client, reading each answer to its end.
std::vector<Got> send_all(std::vector<UpstreamRequest> requests, UpstreamOptions options = {}) {
  boost::asio::io_context ctx;
  std::vector<Got> out;
  {
    UpstreamClient client(std::move(options));
    auto run = [&]() -> Task<void> {
      for (auto& request : requests) {
        Got got;
        UpstreamResult answer = co_await client.send(request);
        if (!answer) {
          got.error = answer.error();
        } else {
          got.status = answer->status;
          for (;;) {
            BodyPiece piece = co_await answer->body->next();
            if (piece.kind == BodyPiece::Kind::failed) got.error = "the answer broke off";
            if (piece.kind != BodyPiece::Kind::data) break;
            got.largest_piece = std::max(got.largest_piece, piece.bytes.size());
            got.body += piece.bytes;
          }
        }
        out.push_back(std::move(got));
      }
    };
    boost::asio::co_spawn(ctx, run(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.run();
  }
  return out;
}

UpstreamRequest get(const test::LoopbackServer& server, const std::string& path) {
  UpstreamRequest r;
  r.url = server.url(path);
  return r;
}

UpstreamRequest post(const test::LoopbackServer& server, const std::string& path, std::deque<std::string> pieces) {
  UpstreamRequest r;
  r.method = "POST";
  r.url = server.url(path);
  r.body = std::make_unique<PiecesReader>(std::move(pieces));
  return r;
}

// An answer that leaves the connection open.
std::string kept_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The path of a request head: "GET /a HTTP/1.1" gives "/a".
std::string path_of(const std::string& head) {
  std::size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

}  // namespace

TEST(UpstreamClient, ConnectionWhoseAnswerWasReadServesTheNextRequest) {
  std::atomic<int> connections{0};
  test::LoopbackServer server([&](test::Conn& conn) {
    ++connections;
    while (auto request = conn.read_request()) {
      if (!conn.write(kept_answer(200, path_of(*request)))) break;
    }
  });
  std::vector<UpstreamRequest> requests;
  requests.push_back(get(server, "/a"));
  requests.push_back(post(server, "/b", {"small ", "body"}));  // ends early: re-sendable
  requests.push_back(get(server, "/c"));
  auto got = send_all(std::move(requests));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body, "/a");
  EXPECT_EQ(got[1].body, "/b");
  EXPECT_EQ(got[2].body, "/c");
  EXPECT_EQ(connections.load(), 1);

  // Without a pool every request has a connection of its own.
  connections = 0;
  std::vector<UpstreamRequest> again;
  again.push_back(get(server, "/d"));
  again.push_back(get(server, "/e"));
  UpstreamOptions no_pool;
  no_pool.idle_timeout = std::chrono::milliseconds(0);
  got = send_all(std::move(again), std::move(no_pool));
  EXPECT_EQ(got[1].body, "/e");
  EXPECT_EQ(connections.load(), 2);
}

TEST(UpstreamClient, ConnectionTheUpstreamClosedIsNeverUsedForARequestThatCannotGoAgain) {
  // Each connection answers one request and keeps quiet about closing; it is closed when
  // the next request arrives on it, without an answer (as an upstream's idle limit does at
  // the wrong moment).
  std::atomic<int> connections{0};
  std::atomic<int> unanswered{0};
  test::LoopbackServer server([&](test::Conn& conn) {
    ++connections;
    auto request = conn.read_request();
    if (!request) return;
    std::string body = path_of(*request) + " " + std::to_string(request->size());
    if (!conn.write(kept_answer(200, body))) return;
    if (conn.read_request()) ++unanswered;
    conn.close();
  });
  std::vector<UpstreamRequest> requests;
  requests.push_back(get(server, "/a"));
  requests.push_back(get(server, "/b"));  // meets the closing connection, goes again on a new one
  // A body that streams on (more than the client reads ahead) cannot go again: it never
  // takes a connection that waited.
  std::deque<std::string> large(8, std::string(32u << 10, 'x'));
  requests.push_back(post(server, "/c", large));
  auto got = send_all(std::move(requests));
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) EXPECT_EQ(g.error, "");
  EXPECT_TRUE(got[0].body.starts_with("/a ")) << got[0].body;
  EXPECT_TRUE(got[1].body.starts_with("/b ")) << got[1].body;
  EXPECT_TRUE(got[2].body.starts_with("/c ")) << got[2].body;
  EXPECT_GT(std::stoul(got[2].body.substr(3)), 8u * (32u << 10));
  EXPECT_EQ(unanswered.load(), 1);
  EXPECT_EQ(connections.load(), 3);
}

TEST(UpstreamClient, InterimAnswersAreNotTheAnswer) {
  test::LoopbackServer server([](test::Conn& conn) {
    while (auto request = conn.read_request()) {
      conn.write("HTTP/1.1 100 Continue\r\n\r\n");
      conn.write("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
      if (!conn.write(kept_answer(201, "final " + path_of(*request)))) break;
    }
  });
  std::vector<UpstreamRequest> requests;
  requests.push_back(post(server, "/upload", {"body"}));
  requests.back().headers.push_back({"Expect", "100-continue"});
  requests.push_back(get(server, "/next"));  // the connection is still in step
  auto got = send_all(std::move(requests));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 201);
  EXPECT_EQ(got[0].body, "final /upload");
  EXPECT_EQ(got[1].status, 201);
  EXPECT_EQ(got[1].body, "final /next");
}

TEST(UpstreamClient, AnswersAreReadInLargePieces) {
  const std::string big(1u << 20, 'z');
  test::LoopbackServer server([&](test::Conn& conn) {
    if (conn.read_request()) conn.write(kept_answer(200, big));
  });
  std::vector<UpstreamRequest> requests;
  requests.push_back(get(server, "/big"));
  auto got = send_all(std::move(requests));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.size(), big.size());
  // What has arrived is taken in one piece of tens of KiB, not 512 bytes at a time.
  EXPECT_GE(got[0].largest_piece, 16u << 10);
}
