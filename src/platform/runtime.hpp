// The asynchronous run time: a multi-threaded task runner, a pool for blocking work,
// FIFO asynchronous locks and named locks, and the panic path for broken invariants.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvara {

namespace asio = boost::asio;

// g++ 12 destroys a braced temporary inside a co_await expression twice
// (`co_await f({.x = y})`): build such arguments as named variables first.
template <class T = void>
using Task = asio::awaitable<T>;

// A broken invariant (a poisoned lock, a missing application state). Thrown, never caught
// except where a task or a thread ends, where the panic hook logs it.
class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location where);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  std::string text_;  // "message, at file:line"
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Logs "panic: {}" at error level, flushes the log, then writes the report to standard error.
void panic_hook(std::string_view info);
// The text the hook gets for an exception that ended a task or a thread.
std::string describe_exception(std::exception_ptr e);
// Installs the hook for exceptions that escape a thread (std::terminate).
void install_panic_hook();

namespace runtime {

// The pool for file and process work that blocks. Process-wide, made at first use.
asio::thread_pool& blocking_pool();

// Threads of our own (the blocking pool, the HTTP client's thread) hand results back to a
// caller's executor under this lock; a task runner takes it before its context goes, so
// no such hand-over is still inside the context when it is destroyed.
std::mutex& completion_mutex();
template <class Executor, class F>
void post_completion(const Executor& ex, F&& f) {
  std::lock_guard lock(completion_mutex());
  asio::post(ex, std::forward<F>(f));
}

// Runs fn on the blocking pool; the caller resumes on its own executor with fn's result.
// Runs fn on the blocking pool; the caller resumes on its own executor with fn's result
// (which must be default-constructible).
template <class F>
Task<std::invoke_result_t<F>> on_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [](auto handler, F f) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(blocking_pool(), [handler = std::move(handler), f = std::move(f), ex]() mutable {
            std::exception_ptr e;
            try {
              f();
            } catch (...) {
              e = std::current_exception();
            }
            post_completion(ex, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [](auto handler, F f) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(blocking_pool(), [handler = std::move(handler), f = std::move(f), ex]() mutable {
            std::exception_ptr e;
            R r{};
            try {
              r = f();
            } catch (...) {
              e = std::current_exception();
            }
            post_completion(ex, [handler = std::move(handler), e, r = std::move(r)]() mutable {
              std::move(handler)(e, std::move(r));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
  }
}

// Starts a task whose result nobody waits for; an exception that ends it goes to the
// panic hook.
template <class Executor, class Awaitable>
void spawn_detached(Executor&& ex, Awaitable&& task) {
  asio::co_spawn(std::forward<Executor>(ex), std::forward<Awaitable>(task), [](std::exception_ptr e) {
    if (e) panic_hook(describe_exception(e));
  });
}

// The multi-threaded task runner of the desktop program.
class TaskRunner {
 public:
  explicit TaskRunner(unsigned threads = 0);  // 0: one per core, at least two
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  void stop();

 private:
  asio::io_context ctx_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// An asynchronous lock: waiters are served in arrival order and may hold it across waits.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  bool try_lock_now(Guard& out);

 private:
  void unlock();
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;  // each resumes one waiter on its executor
};

// A value behind an asynchronous lock.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  explicit AsyncLocked(T value = T{}) : value_(std::move(value)) {}
  Task<Guard> lock() { co_return Guard(co_await mu_.lock(), &value_); }

 private:
  AsyncMutex mu_;
  T value_;
};

// A value behind a blocking lock with a name. A holder that fails while holding it
// poisons it, and every later taker panics with a message that begins with the name.
template <class T>
class NamedLock {
 public:
  class Guard {
   public:
    Guard(const NamedLock* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    const NamedLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit NamedLock(std::string_view name, T value = T{}) : name_(name), value_(std::move(value)) {}

  Guard lock(std::source_location where = std::source_location::current()) const {
    std::unique_lock l(mu_);
    if (poisoned_) {
      l.unlock();
      panic(std::string(name_) + ": poisoned by an earlier failure", where);
    }
    return Guard(this, std::move(l));
  }

  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  mutable std::mutex mu_;
  mutable bool poisoned_ = false;
  mutable T value_;
};

}  // namespace runtime
}  // namespace tolvara
