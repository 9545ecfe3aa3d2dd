// The stdio MCP bridge: its pieces, and the built program run with "--mcp" against an MCP
// endpoint on this computer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>

#include "platform/json.hpp"
#include "support/child.hpp"
#include "support/loopback_server.hpp"
#include "tools/mcp_bridge.hpp"

using tolvara::json::Json;
using namespace tolvara;
using namespace tolvara::test;

TEST(McpBridgePieces, EventStreamParsing) {
  struct Case {
    std::string text, values;
  } cases[] = {
      {"event: message\ndata: {\"a\":\ndata: 1}\n\ndata:2\n\n", "[{\"a\":1},2]"},
      {"data: {\"c\":1}\r\n\r\n: comment\r\nid: 3\r\ndata: [true]\r\n", "[{\"c\":1},[true]]"},
      {"data: not json\n\ndata: 3\n\n\n\n", "[3]"},
      {"", "[]"},
  };
  for (const auto& c : cases) {
    Json all = Json::array();
    for (auto& v : tools::parse_sse_events(c.text)) all.push_back(v);
    EXPECT_EQ(all.dump(), c.values) << c.text;
  }
}

// Feeds the chunks one after another; each chunk's events, as they came out of it.
std::vector<std::vector<std::string>> split_events(const std::vector<std::string>& chunks, std::string* rest = nullptr) {
  tools::EventSplitter splitter;
  std::vector<std::vector<std::string>> out;
  for (const auto& chunk : chunks) {
    out.emplace_back();
    EXPECT_TRUE(splitter.feed(chunk, [&](std::string_view event) { out.back().emplace_back(event); }));
  }
  if (rest) *rest = splitter.take_rest();
  return out;
}

TEST(McpBridgeSplitting, EventsEndAtABlankLineOfAnyLineEnding) {
  using Chunks = std::vector<std::vector<std::string>>;
  struct Case {
    std::vector<std::string> chunks;
    Chunks events;
    std::string rest;
  } cases[] = {
      {{"data: 1\n\ndata: 2\n", "\n"}, Chunks{{"data: 1\n\n"}, {"data: 2\n\n"}}, ""},
      // CR LF: each event as soon as its blank line is complete.
      {{"data: 1\r\n\r\nda", "ta: 2\r\n\r\n"}, Chunks{{"data: 1\r\n\r\n"}, {"data: 2\r\n\r\n"}}, ""},
      // A CR at the end of a chunk: the LF that follows belongs to it, not to a new line.
      {{"data: 1\r", "\n\r", "\ndata: 2\r", "\n"}, Chunks{{}, {"data: 1\r\n\r"}, {}, {}}, "data: 2\r\n"},
      // CR alone, and the line endings mixed.
      {{"data: 1\r\rdata: 2\n\r\ndata: 3\r\n\n"},
       Chunks{{"data: 1\r\r", "data: 2\n\r\n", "data: 3\r\n\n"}},
       ""},
      {{"data: 1\r\n", "\r\n"}, Chunks{{}, {"data: 1\r\n\r\n"}}, ""},
      {{"data: 1\n: x\n"}, Chunks{{}}, "data: 1\n: x\n"},
  };
  for (const auto& c : cases) {
    std::string rest;
    EXPECT_EQ(split_events(c.chunks, &rest), c.events) << ::testing::PrintToString(c.chunks);
    EXPECT_EQ(rest, c.rest) << ::testing::PrintToString(c.chunks);
  }
  // Events cut at CR-only line ends still carry their values.
  Json all = Json::array();
  for (auto& v : tools::parse_sse_events("data: {\"a\":\rdata: 1}\r\rdata: 2\r")) all.push_back(v);
  EXPECT_EQ(all.dump(), "[{\"a\":1},2]");
}

TEST(McpBridgeSplitting, AnEventLongerThanTheBoundStopsTheSplitter) {
  tools::EventSplitter splitter(14);
  int events = 0;
  EXPECT_TRUE(splitter.feed("data: 1\n\ndata: 12345678", [&](std::string_view) { ++events; }));
  EXPECT_FALSE(splitter.feed("9", [&](std::string_view) { ++events; }));
  EXPECT_EQ(events, 1);
  // A complete event over the bound is not handed out either.
  tools::EventSplitter complete(14);
  EXPECT_FALSE(complete.feed("data: 12345678\n\n", [&](std::string_view) { ++events; }));
  EXPECT_EQ(events, 1);
}

TEST(McpBridgeSplitting, InputLinesAreBounded) {
  using Kind = tools::BridgeLines::Line::Kind;
  tools::BridgeLines lines(8);
  for (std::string_view chunk : {"{\"a\":1}\n12345", "6789 too", " long\n", "\r\nok\n\xff\n12345678", "9"}) {
    lines.feed(chunk);
  }
  lines.end();
  std::vector<std::pair<Kind, std::string>> got;
  while (auto line = lines.next()) got.emplace_back(line->kind, line->text);
  std::vector<std::pair<Kind, std::string>> want{{Kind::text, "{\"a\":1}"}, {Kind::too_long, ""}, {Kind::text, "\r"},
                                                 {Kind::text, "ok"},         {Kind::not_text, "\xff"}, {Kind::too_long, ""}};
  EXPECT_EQ(got, want);
  tools::BridgeLines last(8);
  last.feed("12345678");
  last.end();
  auto line = last.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "12345678");
}

TEST(McpBridgePieces, ErrorTexts) {
  EXPECT_EQ(tools::mcp_http_error_text(401, R"({"error":{"message":"bad key"}})"),
            "TOLVARA MCP answered HTTP 401. bad key Check the TOLVARA API key in this server's settings.");
  EXPECT_EQ(tools::mcp_http_error_text(502, ""), "TOLVARA MCP answered HTTP 502.");
  EXPECT_EQ(tools::mcp_http_error_text(500, "{\"error\":{\"message\":\"" + std::string(500, 'x') + "\"}}").size(),
            400u);
  EXPECT_EQ(tools::jsonrpc_error(std::nullopt, -32700, "m").dump(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})");
  EXPECT_EQ(tools::message_id(*json::parse(R"({"id":null})")), Json(nullptr));
  EXPECT_FALSE(tools::message_id(*json::parse(R"([{"id":1}])")));
}

namespace {

struct BridgeRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

// Runs the program with "--mcp". Each stage's input is written once the lines of the
// stages before it have come out; after the last stage the input is closed.
struct Stage {
  std::string input;
  std::size_t lines_before = 0;           // output lines to wait for before this stage is written
  std::function<void()> reached = nullptr;  // called once those lines are out
};

// close_output: the client closes its end of the bridge's standard output at once.
BridgeRun run_bridge(const std::vector<Stage>& stages, std::vector<std::string> env, bool close_output = false) {
  const auto envp = tolvara::test::null_terminated(env);
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    const char* argv[] = {TVA_EXE, "--mcp", nullptr};
    execve(TVA_EXE, const_cast<char**>(argv), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (close_output) close(out[0]);
  std::string o, e;
  auto lines_out = [&] { return static_cast<std::size_t>(std::count(o.begin(), o.end(), '\n')); };
  char buf[4096];
  for (const auto& stage : stages) {
    while (lines_out() < stage.lines_before) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      o.append(buf, static_cast<std::size_t>(n));
    }
    if (stage.reached) stage.reached();
    (void)!write(in[1], stage.input.data(), stage.input.size());
  }
  close(in[1]);
  for (int fd : {out[0], err[0]}) {
    if (close_output && fd == out[0]) continue;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) (fd == out[0] ? o : e).append(buf, static_cast<std::size_t>(n));
    close(fd);
  }
  BridgeRun r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream lines(o);
  for (std::string line; std::getline(lines, line);) r.lines.push_back(line);
  r.err = e;
  return r;
}

BridgeRun run_bridge(const std::string& input, const std::vector<std::string>& env, bool close_output = false) {
  return run_bridge(std::vector<Stage>{{input, 0}}, env, close_output);
}

// A JSON text of at least `bytes` bytes.
std::string big_json(std::size_t bytes) { return "\"" + std::string(bytes, 'x') + "\""; }

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

bool has_header(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

// An MCP endpoint whose answer depends on the request's method.
class FakeMcp {
 public:
  FakeMcp()
      : server_([this](Conn& c) {
          auto request = c.read_request();
          if (!request) return;
          server_.record(*request);
          answer(c, *request);
          c.close();
        }) {}
  std::string url() const { return server_.url("/v1/mcp"); }
  std::vector<std::string> requests() const { return server_.requests(); }
  // Lets the "live" stream go on past its first event.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void answer(Conn& c, const std::string& request) {
    Json message = *json::parse(body_of(request));
    std::string method = message.value("method", "");
    std::string id = message.contains("id") ? message["id"].dump() : "null";
    auto result = [&](const std::string& r) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + r + "}"; };
    if (method == "initialize") {
      int n = ++sessions_;
      c.write(http_answer(200, result(R"({"protocolVersion":"2025-06-18"})"),
                          "Content-Type: application/json\r\nMcp-Session-Id: s" + std::to_string(n) + "\r\n"));
    } else if (method == "tools/list" || method == "tools/call") {
      if (request.find("Mcp-Session-Id: s1\r\n") != std::string::npos && expired_) {
        c.write(http_answer(404, ""));
        return;
      }
      c.write(http_answer(200, result("{}"), "Content-Type: application/json\r\n"));
    } else if (method == "expire") {
      expired_ = true;
      c.write(http_answer(404, ""));
    } else if (method == "notifications/initialized") {
      c.write(http_answer(202, ""));
    } else if (method == "note204") {
      c.write(http_answer(204, ""));
    } else if (method == "note500") {
      c.write(http_answer(500, "boom"));
    } else if (method == "stream") {
      c.write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nevent: message\ndata: "
          "{\"jsonrpc\":");
      usleep(20000);
      c.write("\"2.0\",\ndata: \"id\":" + id + ",\"result\":1}\n\ndata: oops\n\ndata: {\"second\":true}\n\n");
    } else if (method == "crlf") {
      c.write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nConnection: close\r\n\r\n"
          "data: {\"c\":1}\r\n\r\ndata: {\"c\":2}\r\n\r\n");
    } else if (method == "live") {
      // The second event comes only once the client has the first one (or, failing that,
      // after a while, marked as late).
      c.write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
          "event: progress\r\ndata: {\"c\":1}\r\n\r\n");
      std::unique_lock lock(mu_);
      bool released = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      c.write(released ? "data: {\"c\":2}\r\n\r\n" : "data: {\"late\":true}\r\n\r\n");
    } else if (method == "huge") {
      c.write(http_answer(200, big_json(tools::kMaxBridgeAnswer), "Content-Type: application/json\r\n"));
    } else if (method == "hugestream") {
      c.write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
          "data: {\"a\":1}\n\ndata: " +
          big_json(tools::kMaxBridgeAnswer) + "\n\n");
    } else if (method == "unauth") {
      c.write(http_answer(401, R"({"error":{"message":"bad key"}})"));
    } else if (method == "bad502") {
      c.write(http_answer(502, ""));
    } else if (method == "rpcerror") {
      c.write(http_answer(500, R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-1,"message":"own"}})"));
    } else if (method == "notjson") {
      c.write(http_answer(200, "ok", "Content-Type: application/json\r\n"));
    } else if (method == "notejson") {
      c.write(http_answer(200, R"({"n":1})", "Content-Type: application/json\r\n"));
    } else if (method == "first") {
      // Answered only after "second" has been answered, so the answers come out of order.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return second_done_; });
      usleep(100000);
      c.write(http_answer(200, result("1"), "Content-Type: application/json\r\n"));
    } else if (method == "second") {
      c.write(http_answer(200, result("2"), "Content-Type: application/json\r\n"));
      std::lock_guard lock(mu_);
      second_done_ = true;
      cv_.notify_all();
    }
  }

  std::atomic<int> sessions_{0};
  std::atomic<bool> expired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool second_done_ = false;
  bool released_ = false;
  LoopbackServer server_;  // last: its threads stop before the members above go
};

std::vector<std::string> env_for(const FakeMcp& mcp) {
  return {"TOLVARA_API_KEY=  tv-key  ", "TOLVARA_MCP_URL=" + mcp.url(), "HOME=/nonexistent"};
}

}  // namespace

TEST(McpBridge, MissingKeyExitsTwo) {
  for (std::vector<std::string> env : {std::vector<std::string>{}, {"TOLVARA_API_KEY=   "}}) {
    auto r = run_bridge("{}\n", env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "TOLVARA Connect MCP: set TOLVARA_API_KEY to an TOLVARA API key.\n");
    EXPECT_TRUE(r.lines.empty());
  }
}

TEST(McpBridge, SessionListCallNotificationsAndErrors) {
  FakeMcp mcp;
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                      "\n"
                      "\n   \n{ oops\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n";
  auto r = run_bridge(input, env_for(mcp));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 2u) << r.err;
  EXPECT_EQ(r.lines[0], R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(r.lines[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: not a JSON-RPC message"}})");
  auto requests = mcp.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(has_header(requests[0], "Authorization: Bearer tv-key"));
  EXPECT_TRUE(has_header(requests[0], "Accept: application/json, text/event-stream"));
  EXPECT_TRUE(has_header(requests[0], "User-Agent: TOLVARA Connect/1.3.9 (linux-x64) mcp-bridge"));
  EXPECT_EQ(requests[0].find("Mcp-Session-Id"), std::string::npos);
  EXPECT_TRUE(has_header(requests[1], "Mcp-Session-Id: s1"));
  EXPECT_TRUE(has_header(requests[1], "MCP-Protocol-Version: 2025-06-18"));
}

TEST(McpBridge, AnswerKinds) {
  struct Case {
    std::string method;
    bool request;
    std::vector<std::string> lines;
  } cases[] = {
      {"tools/list", true, {R"({"jsonrpc":"2.0","id":7,"result":{}})"}},
      {"notifications/initialized", true, {}},
      {"note204", true, {}},
      {"note500", false, {}},
      {"notejson", false, {R"({"n":1})"}},
      {"stream", true, {R"({"jsonrpc":"2.0","id":7,"result":1})", R"({"second":true})"}},
      {"crlf", true, {R"({"c":1})", R"({"c":2})"}},
      {"huge",
       true,
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"TOLVARA MCP sent an answer larger than 32 MiB; it was dropped."}})"}},
      {"hugestream",
       true,
       {R"({"a":1})",
        R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"TOLVARA MCP sent an answer larger than 32 MiB; it was dropped."}})"}},
      {"unauth",
       true,
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"TOLVARA MCP answered HTTP 401. bad key Check the TOLVARA API key in this server's settings."}})"}},
      {"bad502",
       true,
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"TOLVARA MCP answered HTTP 502."}})"}},
      {"rpcerror", true, {R"({"jsonrpc":"2.0","id":7,"error":{"code":-1,"message":"own"}})"}},
      {"notjson",
       true,
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"TOLVARA MCP sent an answer that is not JSON."}})"}},
  };
  for (const auto& c : cases) {
    FakeMcp mcp;
    std::string line = c.request ? R"({"jsonrpc":"2.0","id":7,"method":")" + c.method + "\"}\n"
                                 : R"({"jsonrpc":"2.0","method":")" + c.method + "\"}\n";
    auto r = run_bridge(line, env_for(mcp));
    EXPECT_EQ(r.status, 0) << c.method;
    EXPECT_EQ(r.lines, c.lines) << c.method;
  }
}

TEST(McpBridge, UnreachableEndpoint) {
  auto r = run_bridge(R"({"id":"a","method":"x"})"
                      "\n",
                      {"TOLVARA_API_KEY=k", "TOLVARA_MCP_URL=http://127.0.0.1:1/v1/mcp"});
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(r.lines[0].starts_with(
      R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"TOLVARA MCP is unreachable: )"))
      << r.lines[0];
}

TEST(McpBridge, AnswersOutOfOrderAndDrainedAfterInputEnds) {
  FakeMcp mcp;
  auto r = run_bridge(R"({"id":1,"method":"first"})"
                      "\n"
                      R"({"id":2,"method":"second"})"
                      "\n",
                      env_for(mcp));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], R"({"jsonrpc":"2.0","id":2,"result":2})");
  EXPECT_EQ(r.lines[1], R"({"jsonrpc":"2.0","id":1,"result":1})");
}

TEST(McpBridge, ExpiredSessionIsDroppedAndANewOneStarts) {
  FakeMcp mcp;
  auto r = run_bridge({{R"({"id":1,"method":"initialize"})"
                        "\n"
                        R"({"id":2,"method":"expire"})"
                        "\n",
                        0},
                       {R"({"id":3,"method":"initialize"})"
                        "\n",
                        2},
                       {R"({"id":4,"method":"tools/list"})"
                        "\n",
                        3}},
                      env_for(mcp));
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[1],
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"TOLVARA MCP answered HTTP 404."}})");
  EXPECT_EQ(r.lines[3], R"({"jsonrpc":"2.0","id":4,"result":{}})");
  auto requests = mcp.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(has_header(requests[1], "Mcp-Session-Id: s1"));
  EXPECT_EQ(requests[2].find("Mcp-Session-Id"), std::string::npos);
  EXPECT_TRUE(has_header(requests[3], "Mcp-Session-Id: s2"));
}

TEST(McpBridge, CrLfEventsReachTheClientWhileTheStreamIsOpen) {
  FakeMcp mcp;
  auto r = run_bridge({{R"({"id":1,"method":"live"})"
                        "\n",
                        0},
                       {"", 1, [&mcp] { mcp.release(); }}},
                      env_for(mcp));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{R"({"c":1})", R"({"c":2})"}));
}

TEST(McpBridge, ALineOverTheBoundIsAnsweredAndSkipped) {
  FakeMcp mcp;
  std::string input = R"({"id":1,"method":")" + std::string(tools::kMaxBridgeLine, 'x') + "\"}\n" +
                      R"({"id":2,"method":"tools/list"})" + "\n";
  auto r = run_bridge(input, env_for(mcp));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message is longer than 16 MiB"}})",
                         R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
  EXPECT_EQ(mcp.requests().size(), 1u);
}

TEST(McpBridge, AClosedOutputDoesNotKillTheBridge) {
  auto r = run_bridge("{ oops\n{ again\n", {"TOLVARA_API_KEY=k", "TOLVARA_MCP_URL=http://127.0.0.1:1/v1/mcp"}, true);
  EXPECT_EQ(r.status, 0);
}
