// A selling run's status: its JSON and its listener, which hears only of real changes.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "supplier_tunnel/run_config.hpp"
#include "supplier_tunnel/status.hpp"

namespace tolvara::supplier_tunnel {
namespace {

TEST(TunnelStatusJson, NewStatus) {
  EXPECT_EQ(
      json::compact(write_tunnel_status(TunnelStatus{})),
      R"({"state":"connecting","source_id":null,"source_name":null,"protocol":null,"max_concurrency":0,)"
      R"("paused":false,"in_flight":0,"served":0,"failed":0,"connected_at":null,"retry_at":null,"last_error":null})");
}

TEST(TunnelStatusJson, EveryFieldSet) {
  TunnelStatus s;
  s.state = TunnelState::waiting;
  s.source_id = "src-1";
  s.source_name = "Desk \"box\"";
  s.protocol = "google";
  s.max_concurrency = 64;
  s.paused = true;
  s.in_flight = 3;
  s.served = 18446744073709551615ull;
  s.failed = 2;
  s.connected_at = 1700000000;
  s.retry_at = 1700000060;
  s.last_error = LastError{"network", "connect timed out", 1700000001};
  EXPECT_EQ(json::compact(write_tunnel_status(s)),
            R"({"state":"waiting","source_id":"src-1","source_name":"Desk \"box\"","protocol":"google",)"
            R"("max_concurrency":64,"paused":true,"in_flight":3,"served":18446744073709551615,"failed":2,)"
            R"("connected_at":1700000000,"retry_at":1700000060,)"
            R"("last_error":{"code":"network","message":"connect timed out","at":1700000001}})");
}

TEST(TunnelStatusJson, StateNames) {
  struct Case {
    TunnelState state;
    const char* name;
    const char* title;
  } cases[] = {
      {TunnelState::connecting, "connecting", "Connecting"}, {TunnelState::online, "online", "Online"},
      {TunnelState::waiting, "waiting", "Waiting"},          {TunnelState::stopped, "stopped", "Stopped"},
      {TunnelState::rejected, "rejected", "Rejected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel_state_name(c.state), c.name);
    EXPECT_EQ(tunnel_state_title(c.state), c.title);
    TunnelStatus s;
    s.state = c.state;
    EXPECT_EQ(write_tunnel_status(s)["state"], c.name);
  }
}

TEST(SharedTunnelStatus, ListenerHearsOnlyOfChanges) {
  std::vector<TunnelStatus> heard;
  SharedTunnelStatus status([&](const TunnelStatus& s) { heard.push_back(s); });

  EXPECT_FALSE(status.update([](TunnelStatus&) {}));
  EXPECT_FALSE(status.update([](TunnelStatus& s) { s.state = TunnelState::connecting; }));
  EXPECT_TRUE(heard.empty());

  EXPECT_TRUE(status.update([](TunnelStatus& s) {
    s.state = TunnelState::online;
    s.source_id = "a";
  }));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].state, TunnelState::online);
  EXPECT_EQ(heard[0].source_id, "a");

  // Setting the same values again is no change.
  EXPECT_FALSE(status.update([](TunnelStatus& s) {
    s.state = TunnelState::online;
    s.source_id = "a";
  }));
  EXPECT_EQ(heard.size(), 1u);

  // Each field counts.
  auto changes = std::vector<std::function<void(TunnelStatus&)>>{
      [](TunnelStatus& s) { s.source_name = "n"; },
      [](TunnelStatus& s) { s.protocol = "p"; },
      [](TunnelStatus& s) { s.max_concurrency = 4; },
      [](TunnelStatus& s) { s.paused = true; },
      [](TunnelStatus& s) { s.in_flight = 1; },
      [](TunnelStatus& s) { s.served = 1; },
      [](TunnelStatus& s) { s.failed = 1; },
      [](TunnelStatus& s) { s.connected_at = 5; },
      [](TunnelStatus& s) { s.retry_at = 6; },
      [](TunnelStatus& s) {
        s.last_error = LastError{"c", "m", 7};
      },
      [](TunnelStatus& s) { s.last_error->code = "d"; },
      [](TunnelStatus& s) { s.last_error->message = "n"; },
      [](TunnelStatus& s) { s.last_error->at = 8; },
      [](TunnelStatus& s) { s.connected_at.reset(); },
      [](TunnelStatus& s) { s.source_id = std::nullopt; },
  };
  std::size_t before = heard.size();
  for (auto& change : changes) EXPECT_TRUE(status.update(change));
  EXPECT_EQ(heard.size(), before + changes.size());
  EXPECT_EQ(heard.back(), status.snapshot());
}

TEST(SharedTunnelStatus, ListenerRunsWithoutTheLock) {
  SharedTunnelStatus* self = nullptr;
  std::vector<std::uint32_t> seen;
  SharedTunnelStatus status([&](const TunnelStatus&) { seen.push_back(self->snapshot().in_flight); });
  self = &status;
  status.update([](TunnelStatus& s) { s.in_flight = 2; });
  EXPECT_EQ(seen, std::vector<std::uint32_t>{2});
}

TEST(SharedTunnelStatus, NoListener) {
  SharedTunnelStatus status;
  EXPECT_TRUE(status.update([](TunnelStatus& s) { s.served += 1; }));
  EXPECT_EQ(status.snapshot().served, 1u);
}

// Changes made at once from many threads reach the listener one by one, in the order they
// were made: every change is heard, none after a later one, and the last one heard is
// the final status (what the page and the tray go on showing).
TEST(SharedTunnelStatus, ConcurrentChangesAreHeardInOrder) {
  std::mutex heard_mu;
  std::vector<std::uint64_t> heard;
  SharedTunnelStatus status([&](const TunnelStatus& s) {
    std::this_thread::yield();  // widens the gap between the change and its delivery
    std::lock_guard lock(heard_mu);
    heard.push_back(s.served);
  });
  constexpr int kThreads = 8;
  constexpr int kChanges = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) status.update([](TunnelStatus& s) { s.served += 1; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(status.snapshot().served, std::uint64_t{kThreads * kChanges});
  ASSERT_EQ(heard.size(), std::size_t{kThreads * kChanges});
  for (std::size_t i = 0; i < heard.size(); ++i) {
    ASSERT_EQ(heard[i], i + 1) << "heard out of order at " << i;
  }
}

// A listener may read its status, also from another thread.
TEST(SharedTunnelStatus, AListenerMayReadItsStatusFromAnotherThread) {
  SharedTunnelStatus* self = nullptr;
  std::vector<std::uint64_t> seen;
  SharedTunnelStatus status([&](const TunnelStatus&) {
    std::thread reader([&] { seen.push_back(self->snapshot().served); });
    reader.join();
  });
  self = &status;
  status.update([](TunnelStatus& s) { s.served = 3; });
  status.update([](TunnelStatus& s) { s.served = 4; });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{3, 4}));
}

// A listener that throws does not keep later changes from being heard.
TEST(SharedTunnelStatus, AThrowingListenerDoesNotStopLaterDeliveries) {
  std::vector<std::uint64_t> heard;
  SharedTunnelStatus status([&](const TunnelStatus& s) {
    heard.push_back(s.served);
    if (s.served == 1) throw std::runtime_error("listener failed");
  });
  EXPECT_THROW(status.update([](TunnelStatus& s) { s.served = 1; }), std::runtime_error);
  std::thread other([&] { status.update([](TunnelStatus& s) { s.served = 2; }); });
  other.join();
  EXPECT_EQ(heard, (std::vector<std::uint64_t>{1, 2}));
}

TEST(SharedTunnelStatus, FailedChangePoisonsTheLock) {
  SharedTunnelStatus status;
  EXPECT_THROW(status.update([](TunnelStatus&) { throw std::runtime_error("broken"); }), std::runtime_error);
  try {
    status.update([](TunnelStatus& s) { s.served = 1; });
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_TRUE(p.message().starts_with("tunnel status lock")) << p.message();
  }
}

TEST(SharedTunnelStatus, SetLastError) {
  std::vector<TunnelStatus> heard;
  SharedTunnelStatus status([&](const TunnelStatus& s) { heard.push_back(s); });
  auto before = unix_now();
  set_last_error(status, "network", "connect timed out");
  auto after = unix_now();
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_TRUE(heard[0].last_error);
  EXPECT_EQ(heard[0].last_error->code, "network");
  EXPECT_EQ(heard[0].last_error->message, "connect timed out");
  EXPECT_GE(heard[0].last_error->at, before);
  EXPECT_LE(heard[0].last_error->at, after);
}

TEST(RunRecords, ConcurrencyLimitsAreClamped) {
  std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1, 1}, {4, 4}, {64, 64}, {65, 64}, {UINT32_MAX, 64}};
  for (auto [given, held] : cases) EXPECT_EQ(clamp_concurrency(given), held) << given;
}

}  // namespace
}  // namespace tolvara::supplier_tunnel
