#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/log.hpp"

namespace tolvara {

Panic::Panic(std::string message, std::source_location where)
    : message_(std::move(message)),
      text_(message_ + ", at " + where.file_name() + ":" + std::to_string(where.line())) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

void panic_hook(std::string_view info) {
  log::error("tolvara_connect_lib", "panic: {}", info);
  log::flush();
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(info.size()), info.data());
  std::fflush(stderr);
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

namespace {
std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  if (auto e = std::current_exception())
    panic_hook(describe_exception(e));
  else
    panic_hook("terminate called without an active exception");
  if (previous_terminate) previous_terminate();
  std::abort();
}
}  // namespace

void install_panic_hook() {
  std::terminate_handler old = std::set_terminate(on_terminate);
  if (old != on_terminate) previous_terminate = old;
}

namespace runtime {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

TaskRunner::TaskRunner(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ctx_.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          ctx_.run();
          return;
        } catch (...) {
          panic_hook(describe_exception(std::current_exception()));
        }
      }
    });
  }
}

std::mutex& completion_mutex() {
  static std::mutex mu;
  return mu;
}

TaskRunner::~TaskRunner() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Wait for a hand-over that is still posting into this context.
  std::lock_guard lock(completion_mutex());
}

void TaskRunner::stop() {
  work_.reset();
  ctx_.stop();
}

namespace {

struct WorkToKeepTable {
  std::mutex mu;
  std::condition_variable released;
  std::uint64_t next = 1;
  struct Held {
    std::chrono::steady_clock::time_point deadline;
    std::string_view what;
  };
  std::map<std::uint64_t, Held> deadlines;
  std::atomic<bool> ending{false};
};

WorkToKeepTable& work_to_keep() {
  // Never destroyed: work may still let go of its hold while the process ends.
  static auto* table = new WorkToKeepTable();
  return *table;
}

}  // namespace

WorkToKeep::WorkToKeep(std::chrono::steady_clock::duration limit, std::string_view what) {
  auto& t = work_to_keep();
  std::lock_guard lock(t.mu);
  id_ = t.next++;
  t.deadlines.emplace(id_, WorkToKeepTable::Held{std::chrono::steady_clock::now() + limit, what});
}

WorkToKeep::~WorkToKeep() {
  auto& t = work_to_keep();
  {
    std::lock_guard lock(t.mu);
    t.deadlines.erase(id_);
  }
  t.released.notify_all();
}

void begin_end() { work_to_keep().ending.store(true); }

bool end_begun() { return work_to_keep().ending.load(); }

bool wait_for_work_to_keep() {
  auto& t = work_to_keep();
  std::unique_lock lock(t.mu);
  auto bound = std::chrono::steady_clock::now();
  for (const auto& [id, held] : t.deadlines) bound = std::max(bound, held.deadline);
  return t.released.wait_until(lock, bound, [&t] { return t.deadlines.empty(); });
}

std::size_t work_to_keep_held() {
  auto& t = work_to_keep();
  std::lock_guard lock(t.mu);
  return t.deadlines.size();
}

std::vector<std::string> work_to_keep_left() {
  auto& t = work_to_keep();
  std::lock_guard lock(t.mu);
  std::vector<std::string> out;
  for (const auto& [id, held] : t.deadlines) out.emplace_back(held.what);
  return out;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto hp = std::make_shared<decltype(handler)>(std::move(handler));
        auto ex = asio::get_associated_executor(*hp);
        auto resume = [hp, ex] { asio::post(ex, [hp] { std::move (*hp)(); }); };
        std::unique_lock l(mu_);
        if (!locked_) {
          locked_ = true;
          l.unlock();
          resume();
        } else {
          waiters_.emplace_back(std::move(resume));
        }
      },
      asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncMutex::try_lock_now(Guard& out) {
  std::lock_guard l(mu_);
  if (locked_) return false;
  locked_ = true;
  out = Guard(this);
  return true;
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard l(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace runtime
}  // namespace tolvara
