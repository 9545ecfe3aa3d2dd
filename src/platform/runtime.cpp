#include "platform/runtime.hpp"

#include <cstdio>
#include <cstdlib>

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
