#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/temp_home.hpp"

using namespace tolvara;
using namespace std::chrono_literals;

namespace {
struct Order {
  runtime::AsyncMutex mu;
  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> finished{0};
  std::promise<void> done;
};

// Parameters, not lambda captures: a coroutine outlives the lambda object that made it.
Task<> waiter(Order& o, int i, int total, std::promise<void> queued) {
  auto lock = o.mu.lock();
  queued.set_value();
  auto g = co_await std::move(lock);
  {
    std::lock_guard l(o.order_mu);
    o.order.push_back(i);
  }
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  if (++o.finished == total) o.done.set_value();
}
}  // namespace

TEST(Runtime, AsyncLockServesWaitersInArrivalOrder) {
  runtime::TaskRunner runner(4);
  Order o;
  constexpr int kWaiters = 20;
  runtime::AsyncMutex::Guard first;
  ASSERT_TRUE(o.mu.try_lock_now(first));
  // Each waiter is started only once the previous one is queued, so arrival order is known.
  for (int i = 0; i < kWaiters; ++i) {
    std::promise<void> queued;
    auto queued_f = queued.get_future();
    runtime::spawn_detached(runner.executor(), waiter(o, i, kWaiters, std::move(queued)));
    queued_f.wait();
    std::this_thread::sleep_for(20ms);  // let the waiter reach the queue, also on a busy machine
  }
  first.release();
  o.done.get_future().wait();
  std::vector<int> want(kWaiters);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(o.order, want);
}

TEST(Runtime, NamedLockPoisonedByAFailingHolder) {
  runtime::NamedLock<int> prefs("prefs lock", 1);
  EXPECT_THROW(
      {
        auto g = prefs.lock();
        *g = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  try {
    prefs.lock();
    FAIL() << "a poisoned lock was taken";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message().rfind("prefs lock", 0), 0u) << p.message();
  }
}

TEST(Runtime, NamedLockIsFineAfterANormalRelease) {
  runtime::NamedLock<int> lines("lines lock", 0);
  { *lines.lock() = 5; }
  EXPECT_EQ(*lines.lock(), 5);
}

TEST(Runtime, OnBlockingResumesWithTheResult) {
  runtime::TaskRunner runner(2);
  auto f = asio::co_spawn(
      runner.executor(),
      []() -> Task<std::thread::id> {
        co_return co_await runtime::on_blocking([] { return std::this_thread::get_id(); });
      }(),
      asio::use_future);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(Runtime, APanicInABackgroundTaskIsLoggedOnce) {
  test::TempDir dir;
  log::init(log::Console::none, log::FileOptions{.folder = dir.path(), .base_name = "app"});
  {
    runtime::TaskRunner runner(1);
    auto failing = []() -> Task<> {
      panic("lines lock: poisoned by an earlier failure");
      co_return;
    };
    runtime::spawn_detached(runner.executor(), failing);
    test::eventually([&] { return !test::read_text(dir / "app.log").empty(); });
  }
  std::string logged = test::read_text(dir / "app.log");
  log::init(log::Console::none, std::nullopt);
  EXPECT_NE(logged.find("[tolvara_connect_lib][ERROR] panic: lines lock: poisoned by an earlier failure, at "),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("panic:"), logged.rfind("panic:"));
}

TEST(Runtime, ARunnerCanGoRightAfterBlockingWorkReturns) {
  for (int i = 0; i < 200; ++i) {
    runtime::TaskRunner runner(1);
    auto f = asio::co_spawn(
        runner.executor(), []() -> Task<int> { co_return co_await runtime::on_blocking([] { return 7; }); },
        asio::use_future);
    ASSERT_EQ(f.get(), 7);
  }
}

namespace {
using Handed = std::optional<std::string>;

// Waits for a hand-over that start() passes on; the waiting task tells which thread it
// resumed on.
struct HandoverRun {
  std::string value;
  std::thread::id resumed_on;
};

template <class Start>
HandoverRun wait_handover(runtime::TaskRunner& runner, Start start, std::optional<Handed> if_dropped = std::nullopt) {
  auto f = asio::co_spawn(
      runner.executor(),
      [](Start start, std::optional<Handed> if_dropped) -> Task<HandoverRun> {
        Task<Handed> waiting = runtime::await_handover<Handed>(std::move(start), std::move(if_dropped));
        Handed got = co_await std::move(waiting);
        co_return HandoverRun{got.value_or("(nothing)"), std::this_thread::get_id()};
      }(std::move(start), std::move(if_dropped)),
      asio::use_future);
  return f.get();
}
}  // namespace

TEST(Runtime, AHandoverResumesTheTaskOnItsRunnerWithTheFirstValue) {
  runtime::TaskRunner runner(1);
  std::thread::id runner_thread =
      asio::co_spawn(
          runner.executor(), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }, asio::use_future)
          .get();

  std::thread worker;
  auto run = wait_handover(runner, [&worker](runtime::Handover<Handed> done) {
    worker = std::thread([done] {
      done.deliver(std::string("first"));
      done.deliver(std::string("second"));
      done.fail(std::make_exception_ptr(std::runtime_error("late")));
    });
  });
  worker.join();
  EXPECT_EQ(run.value, "first");
  EXPECT_EQ(run.resumed_on, runner_thread);
}

TEST(Runtime, AHandoverDroppedUndeliveredGivesItsFallback) {
  runtime::TaskRunner runner(1);
  auto run = wait_handover(
      runner, [](runtime::Handover<Handed> done) { (void)done; }, Handed(std::nullopt));
  EXPECT_EQ(run.value, "(nothing)");
  run = wait_handover(
      runner, [](runtime::Handover<Handed>) {}, Handed("fallback"));
  EXPECT_EQ(run.value, "fallback");
}

TEST(Runtime, AFailedHandoverThrowsInTheWaitingTask) {
  runtime::TaskRunner runner(1);
  auto f = asio::co_spawn(
      runner.executor(),
      []() -> Task<std::string> {
        try {
          co_await runtime::on_blocking([]() -> int { throw std::runtime_error("the disk is gone"); });
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
        co_return "no exception";
      },
      asio::use_future);
  EXPECT_EQ(f.get(), "the disk is gone");
}

// The end of the process waits for work to keep: at once when none is held, until the last
// one held lets go, and no longer than the latest limit of those held.
TEST(WorkToKeep, TheEndWaitsForHeldWorkWithinItsLimit) {
  EXPECT_EQ(runtime::work_to_keep_held(), 0u);
  EXPECT_TRUE(runtime::wait_for_work_to_keep());

  std::promise<void> taken;
  std::promise<void> release;
  std::atomic<bool> released{false};
  std::thread worker([&] {
    runtime::WorkToKeep short_one(10min);
    {
      runtime::WorkToKeep nested(10min);
      taken.set_value();
      release.get_future().wait();
    }
    released = true;
  });
  taken.get_future().wait();
  EXPECT_EQ(runtime::work_to_keep_held(), 2u);
  std::thread releaser([&] { release.set_value(); });
  EXPECT_TRUE(runtime::wait_for_work_to_keep());
  EXPECT_TRUE(released);
  EXPECT_EQ(runtime::work_to_keep_held(), 0u);
  worker.join();
  releaser.join();

  // Work that never lets go holds the end only until its limit has passed.
  runtime::WorkToKeep stuck(50ms);
  EXPECT_FALSE(runtime::wait_for_work_to_keep());
}
