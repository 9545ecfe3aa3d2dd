// The asynchronous run time: a multi-threaded task runner, a pool for blocking work,
// FIFO asynchronous locks and named locks, and the panic path for broken invariants.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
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

// g++ 12 destroys a temporary inside a co_await expression twice: see await_handover.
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

namespace detail {
template <class T>
using HandoverValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
template <class T>
struct HandoverSignatureOf {
  using type = void(std::exception_ptr, T);
};
template <>
struct HandoverSignatureOf<void> {
  using type = void(std::exception_ptr);
};
template <class T>
using HandoverSignature = typename HandoverSignatureOf<T>::type;
}  // namespace detail

template <class T>
class Handover;
template <class T, class Start>
Task<T> await_handover(Start start, std::optional<detail::HandoverValue<T>> if_dropped = std::nullopt);

// The far end of a task that waits for one value made elsewhere: on the blocking pool, on
// the main thread, on the HTTP client's thread, in a dialog. Copies share one hand-over.
// The first deliver() or fail() counts, from any thread; the waiting task resumes on its
// own executor, and the thread that delivered keeps nothing of the task afterwards.
template <class T>
class Handover {
 public:
  using Value = detail::HandoverValue<T>;

  void deliver(Value value) const { finish(nullptr, std::move(value)); }
  void deliver() const requires std::is_void_v<T> { finish(nullptr, Value{}); }
  // The waiting task resumes by throwing the exception.
  void fail(std::exception_ptr error) const { finish(std::move(error), Value{}); }
  // Runs fn here, then delivers what it returns or fails with what it throws.
  template <class F>
  void deliver_from(F& fn) const {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        deliver();
      } else {
        deliver(fn());
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }
  // What cancelling the waiting task does before the value comes, when the task can be
  // cancelled at all. Set it while starting the work only.
  void on_cancel(std::function<void()> cancel) const {
    if (state_->assign_cancel) state_->assign_cancel(std::move(cancel));
  }

 private:
  template <class U, class Start>
  friend Task<U> await_handover(Start start, std::optional<detail::HandoverValue<U>> if_dropped);

  struct State {
    std::mutex mutex;
    std::function<void(std::exception_ptr, Value)> resume;  // emptied by the first finish
    std::function<void(std::function<void()>)> assign_cancel;
    std::optional<Value> if_dropped;
    ~State() {
      if (resume && if_dropped) resume(nullptr, std::move(*if_dropped));
    }
  };

  explicit Handover(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void finish(std::exception_ptr error, Value value) const {
    std::function<void(std::exception_ptr, Value)> resume;
    {
      std::lock_guard lock(state_->mutex);
      resume = std::exchange(state_->resume, nullptr);
    }
    if (resume) resume(std::move(error), std::move(value));
  }

  std::shared_ptr<State> state_;
};

// Waits for the value of work that start(Handover<T>) begins, at once, on the caller's
// thread. With if_dropped, a hand-over that every holder lets go of undelivered resumes
// the task with that value; without it, the task is ended without resuming.
//
// Not a coroutine itself: start travels inside the initiation. g++ 12 destroys an object
// made inside a co_await expression twice (`co_await f({.x = y})`, or a lambda with
// captures that own something): callers build such an argument as a named variable
// first, or let the callable capture only plain values (pointers, numbers).
template <class T, class Start>
Task<T> await_handover(Start start, std::optional<detail::HandoverValue<T>> if_dropped) {
  using Value = detail::HandoverValue<T>;
  return asio::async_initiate<decltype(asio::use_awaitable), detail::HandoverSignature<T>>(
      [](auto handler, Start start, std::optional<Value> if_dropped) {
        using Handler = decltype(handler);
        auto held = std::make_shared<Handler>(std::move(handler));
        auto ex = asio::get_associated_executor(*held);
        auto state = std::make_shared<typename Handover<T>::State>();
        state->if_dropped = std::move(if_dropped);
        if (auto slot = asio::get_associated_cancellation_slot(*held); slot.is_connected()) {
          state->assign_cancel = [slot](std::function<void()> cancel) mutable {
            slot.assign([cancel = std::move(cancel)](asio::cancellation_type) { cancel(); });
          };
        }
        // The handler moves into the posted completion, so only the task's own executor
        // holds it from then on.
        state->resume = [held, ex](std::exception_ptr error, Value value) mutable {
          post_completion(ex, [held = std::move(held), error = std::move(error), value = std::move(value)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(*held);
            if (slot.is_connected()) slot.clear();
            if constexpr (std::is_void_v<T>) {
              (void)value;  // an empty stand-in for a void result
              std::move (*held)(error);
            } else {
              std::move (*held)(error, std::move(value));
            }
          });
        };
        std::move(start)(Handover<T>(std::move(state)));
      },
      asio::use_awaitable, std::move(start), std::move(if_dropped));
}

// Runs fn on the blocking pool; the caller resumes on its own executor with fn's result
// (which must be default-constructible) or its exception. See await_handover for what
// fn may capture.
template <class F>
Task<std::invoke_result_t<F>> on_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  return await_handover<R>([fn = std::move(fn)](Handover<R> done) mutable {
    asio::post(blocking_pool(), [fn = std::move(fn), done = std::move(done)]() mutable { done.deliver_from(fn); });
  });
}

// Starts a task whose result nobody waits for; an exception that ends it goes to the
// panic hook.
template <class Executor, class Awaitable>
void spawn_detached(Executor&& ex, Awaitable&& task) {
  asio::co_spawn(std::forward<Executor>(ex), std::forward<Awaitable>(task), [](std::exception_ptr e) {
    if (e) panic_hook(describe_exception(e));
  });
}

// Work whose outcome the program must keep: a request whose answer it must store (a token
// refresh, a sign-in's exchange, a sign-out's call) until the answer is stored, and every
// write of the program's own records. The work holds one of these while it runs; the end of
// the process waits for every one held (wait_for_work_to_keep), each within its own limit.
class WorkToKeep {
 public:
  // `what` names the work in the log of an end that could not wait for it ("a keyring
  // write"); it must outlive the hold (a literal).
  explicit WorkToKeep(std::chrono::steady_clock::duration limit, std::string_view what = "work to keep");
  ~WorkToKeep();
  WorkToKeep(const WorkToKeep&) = delete;
  WorkToKeep& operator=(const WorkToKeep&) = delete;

 private:
  std::uint64_t id_;
};

// The end of the process has begun: from now on no new work to keep starts (the places
// that start a request or a write whose outcome must be kept ask end_begun() first and
// refuse). Work already in flight goes on. One way; any thread.
void begin_end();
bool end_begun();

// Every end of the process calls this (after begin_end) before it ends: returns once no work
// to keep is held, or once the latest limit of the work held when the wait began has passed
// (then false). Pieces that work in flight takes up while it waits (its keyring write, say)
// are waited for too, within that same bound. Any thread; never on one that such work needs.
bool wait_for_work_to_keep();
// How many pieces of work to keep are held now.
std::size_t work_to_keep_held();
// What each piece held now is, oldest first.
std::vector<std::string> work_to_keep_left();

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
