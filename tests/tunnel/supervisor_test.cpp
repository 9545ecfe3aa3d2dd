// The selling run: its back-off, the service's delays, commands while it waits, how it ends;
// and faults: a server restarted again and again (no descriptor left behind), a local
// server that stalls.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <deque>

#include "platform/clock.hpp"
#include "support/eventually.hpp"
#include "tunnel_run.hpp"

namespace tolvara::supplier_tunnel {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(RetryWait, BackOffAndServiceDelays) {
  TunnelOptions options;
  using std::chrono::seconds;
  auto plain = TunnelEnd::Retry{"network", "x", std::nullopt, false};
  const std::tuple<std::size_t, double, Duration> cases[] = {
      {0, 0.5, seconds(1)},    {1, 0.5, seconds(2)},
      {2, 0.5, seconds(5)},    {3, 0.5, seconds(10)},
      {4, 0.5, seconds(30)},   {5, 0.5, seconds(30)},
      {100, 0.5, seconds(30)}, {0, 0.0, 800ms},
      {4, 0.0, seconds(24)},   {4, 0.999, std::chrono::milliseconds(35988)},
  };
  for (const auto& [attempts, r, expected] : cases) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(retry_wait(plain, attempts, r, options)),
              std::chrono::duration_cast<std::chrono::milliseconds>(expected))
        << attempts << " " << r;
  }
  auto service = TunnelEnd::Retry{"source_inactive", "x", seconds(60), false};
  EXPECT_EQ(retry_wait(service, 4, 0.9, options), seconds(60));
}

// A run whose attempts are scripted: each one records the run's state and returns the next
// outcome, or waits for a Stop once the script is over.
struct Script {
  std::mutex mu;
  std::deque<TunnelEnd> ends;
  std::vector<std::uint32_t> limits;    // the limit each attempt saw
  std::vector<std::uint64_t> retry_in;  // retry_at - now seen after each wait began
  std::atomic<int> calls{0};
};

TunnelOptions scripted(std::shared_ptr<Script> script) {
  TunnelOptions options;
  options.backoff = {1ms, 2ms, 3ms, 4ms, 5ms};
  options.random = [] { return 0.5; };
  options.attempt = [script](const TunnelConfig&, SharedTunnelStatus&, CommandReceiver& commands, RunFlags& flags,
                             std::shared_ptr<Wakeup> wake, const ConnectionTimings&) -> Task<TunnelEnd> {
    std::optional<TunnelEnd> next;
    {
      std::lock_guard lock(script->mu);
      script->limits.push_back(flags.max_concurrency.load());
      if (!script->ends.empty()) {
        next = script->ends.front();
        script->ends.pop_front();
      }
    }
    ++script->calls;
    if (next) co_return *next;
    // Online until stopped.
    commands.wake(wake);
    for (;;) {
      if (auto c = commands.try_receive(); c && std::holds_alternative<TunnelCommand::Stop>(c->value)) {
        commands.wake(nullptr);
        co_return TunnelEnd::stopped();
      }
      co_await wake->wait_until(std::chrono::steady_clock::now() + 1s);
    }
  };
  return options;
}

TEST(TunnelRun, LimitsAreClampedAndStopOutcomesReject) {
  for (auto [given, used] : {std::pair{0u, 1u}, {200u, 64u}, {5u, 5u}}) {
    auto script = std::make_shared<Script>();
    script->ends = {TunnelEnd::retry("network", "down"), TunnelEnd::stop("token_rotated", "rotated")};
    TestRun run(config_for("http://127.0.0.1:1", "http://127.0.0.1:2", given), scripted(script));
    auto result = run.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::pair<std::string, std::string>{"token_rotated", "rotated"}));
    TunnelStatus s = run.status();
    EXPECT_EQ(s.state, TunnelState::rejected);
    EXPECT_EQ(s.max_concurrency, used);
    ASSERT_TRUE(s.last_error);
    EXPECT_EQ(s.last_error->code, "token_rotated");
    EXPECT_EQ(script->limits, (std::vector<std::uint32_t>{used, used}));
  }
}

TEST(TunnelRun, CommandsWhileWaiting) {
  auto script = std::make_shared<Script>();
  // The service asks for a long delay: the run waits, obeying commands, until told to stop.
  script->ends = {TunnelEnd::retry("source_inactive", "later", std::chrono::seconds(60))};
  TestRun run(config_for("http://127.0.0.1:1", "http://127.0.0.1:2"), scripted(script));
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.state == TunnelState::waiting; }));
  TunnelStatus waiting = run.status();
  ASSERT_TRUE(waiting.retry_at);
  EXPECT_GE(*waiting.retry_at, unix_now() + 58);
  EXPECT_LE(*waiting.retry_at, unix_now() + 60);
  run.send({TunnelCommand::Pause{true}});
  run.send({TunnelCommand::MaxConcurrency{0}});
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.paused && s.max_concurrency == 1; }));
  EXPECT_EQ(run.status().state, TunnelState::waiting);
  EXPECT_EQ(script->calls.load(), 1);
  run.send({TunnelCommand::MaxConcurrency{500}});
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.max_concurrency == 64; }));
  run.send({TunnelCommand::Stop{}});
  auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(run.status().state, TunnelState::stopped);
  EXPECT_FALSE(run.status().retry_at);
}

TEST(TunnelRun, BackOffGrowsAndStartsOverAfterALongConnection) {
  auto script = std::make_shared<Script>();
  for (int i = 0; i < 6; ++i) script->ends.push_back(TunnelEnd::retry("network", "down"));
  script->ends.push_back(TunnelEnd::retry("closed", "the connection closed", std::nullopt, true));
  std::mutex mu;
  std::vector<TunnelState> states;
  TestRun run(config_for("http://127.0.0.1:1", "http://127.0.0.1:2"), scripted(script), [&](const TunnelStatus& s) {
    std::lock_guard lock(mu);
    if (states.empty() || states.back() != s.state) states.push_back(s.state);
  });
  ASSERT_TRUE(run.wait_for([&](const TunnelStatus&) { return script->calls.load() == 8; }));
  std::lock_guard lock(mu);
  // connecting, waiting, connecting, ... for every failed attempt.
  ASSERT_GE(states.size(), 15u);
  for (std::size_t i = 0; i + 1 < 15; i += 2) {
    EXPECT_EQ(states[i], TunnelState::connecting);
    EXPECT_EQ(states[i + 1], TunnelState::waiting);
  }
}

int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

// The service restarted a hundred times during one run: the run comes back online each
// time, and no stream, socket or request is left behind.
TEST(TunnelFaults, ServerRestartedAHundredTimes) {
  test::FakeTunnelServer server;
  test::FakeLocalServer local;
  TunnelOptions options;
  options.connection = quick_timings();
  options.connection.long_lived = 0ms;  // every connection counts as long: the back-off starts over
  options.backoff = {1ms, 2ms, 5ms, 10ms, 30ms};
  TestRun run(config_for(server.origin(), local.url()), options);

  auto serve_one = [&](test::Peer& peer, std::uint32_t stream) {
    peer.send_frame({stream, OpenHead{"GET", "/v1/models", {}, std::nullopt}});
    peer.send_frame({stream, RequestEnd{}});
    for (;;) {
      auto f = peer.next_frame();
      if (!f) return false;
      if (f->kind() == FrameKind::response_end) return true;
    }
  };
  auto settle = [&](int target) {
    test::eventually([&] { return open_descriptors() <= target; });
    return open_descriptors();
  };

  auto peer = server.next_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.state == TunnelState::online; }));
  ASSERT_TRUE(serve_one(*peer, 1));
  std::this_thread::sleep_for(100ms);
  const int baseline = open_descriptors();

  for (int i = 0; i < 100; ++i) {
    server.stop();
    if (i % 10 == 0) std::this_thread::sleep_for(20ms);  // some restarts find nobody listening
    server.start();
    peer = server.next_peer();
    ASSERT_TRUE(peer) << "restart " << i;
    ASSERT_TRUE(peer->next_text()) << "restart " << i;  // the hello; the welcome goes out first
    ASSERT_TRUE(serve_one(*peer, static_cast<std::uint32_t>(i + 2))) << "restart " << i;
  }
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.state == TunnelState::online && s.in_flight == 0; }));
  EXPECT_EQ(run.status().served, 101u);
  EXPECT_LE(settle(baseline), baseline);
  // Every connection of the run to the local server but the one in use is closed.
  EXPECT_TRUE(test::eventually([&] { return local.open_connections() <= 1; })) << local.open_connections();
}

// A local server that stops in the middle of an answer: the service gets a fail frame after
// the head, and the connection goes on.
TEST(TunnelFaults, LocalServerStalls) {
  test::FakeTunnelServer server;
  test::FakeLocalServer local;
  TunnelOptions options;
  options.connection = quick_timings();
  options.connection.answer_idle = 200ms;
  TestRun run(config_for(server.origin(), local.url()), options);
  auto peer = server.next_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_text());
  peer->send_frame({1, OpenHead{"GET", "/v1/stall-body", {}, std::nullopt}});
  peer->send_frame({1, RequestEnd{}});
  peer->send_frame({2, OpenHead{"GET", "/v1/stall-head", {}, 10}});  // waits 1 s at the least
  peer->send_frame({2, RequestEnd{}});
  std::vector<TunnelFrame> frames;
  for (int i = 0; i < 4; ++i) {
    auto f = peer->next_frame();
    ASSERT_TRUE(f);
    frames.push_back(*f);
  }
  EXPECT_EQ(frames[0].kind(), FrameKind::response_head);
  EXPECT_EQ(frames[1], (TunnelFrame{1, ResponseChunk{"first"}}));
  EXPECT_EQ(frames[2], fail_frame(1, "timeout", "the local tool stopped sending"));
  EXPECT_EQ(frames[3], fail_frame(2, "timeout", "the local tool did not answer in time"));
  ASSERT_TRUE(run.wait_for([](const TunnelStatus& s) { return s.failed == 2 && s.in_flight == 0; }));
  EXPECT_EQ(run.status().state, TunnelState::online);
  test::eventually([&] { return local.stalls_ended() >= 2; });
  EXPECT_EQ(local.stalls_ended(), 2);
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
