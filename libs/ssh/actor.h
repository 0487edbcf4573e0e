// The I/O thread of one SSH connection. libssh sessions are not thread-safe, so every hop,
// channel and bridge of a connection lives on this one thread, which polls them with ssh_event.
// Work runs here as asio coroutines on the thread's own io_context; they wait only through
// `until` (a condition re-checked after every poll) and `on_runtime` (a task of the async
// runtime whose result comes back here). Other threads only `post` jobs and `wake` the loop.
#pragma once
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rt/runtime.h"

namespace zd::ssh::detail {

struct Chain;

class Actor : public std::enable_shared_from_this<Actor> {
 public:
  using Clock = std::chrono::steady_clock;

  // The error number when the descriptors or threads it needs are not to be had.
  static std::expected<std::shared_ptr<Actor>, int> start();
  ~Actor();
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Any thread. A job posted after the loop has ended is dropped.
  void post(std::function<void()> job);
  void wake();
  // Any thread but this one: ends the loop, releases every task, channel and session, and joins.
  // The interrupts run first, so that a library call blocked on one of ours returns.
  void stop();
  // Any thread. `fn` runs once on stop() unless its handle was dropped first; it may be called
  // from the stopping thread while this thread is inside a blocking call.
  class Interrupt;
  std::shared_ptr<Interrupt> on_stop(std::function<void()> fn);
  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // ---- Only on the actor thread. ----
  ssh_event event() const { return event_; }
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }
  // The hops of the connection, once connected.
  std::unique_ptr<Chain> chain;

  // Resumes when `ready()` holds (true) or at `deadline` (false). `ready` is checked after each
  // poll of the loop and may call non-blocking libssh functions.
  rt::Task<bool> until(std::function<bool()> ready, std::optional<Clock::time_point> deadline = std::nullopt);
  rt::Task<void> sleep_until(Clock::time_point t);
  // Runs `task` on the async runtime and resumes here with its result (`fallback` if it threw).
  template <class T>
  rt::Task<T> on_runtime(rt::Task<T> task, T fallback);
  // Starts a task on this thread; it is destroyed (not resumed) when the loop ends.
  void spawn(rt::Task<void> task, std::string what);

 private:
  Actor();
  struct Waiter {
    std::function<bool()> ready;
    std::optional<Clock::time_point> deadline;
    std::function<void(bool)> complete;
  };
  void run();
  bool check_waiters();
  void teardown();
  static int on_wake_fd(socket_t fd, int revents, void* self);

  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;
  bool in_event_ = false;
  std::list<Waiter> waiters_;
  bool stopping_ = false;  // actor thread only
  std::mutex m_;
  bool closed_ = false;  // no more jobs accepted
  std::atomic<bool> stop_requested_{false};
  // Set by every wake; libssh's own polling inside a call may drain the wake descriptor, so the
  // loop looks at this before it sleeps.
  std::atomic<bool> woken_{false};
  std::list<std::weak_ptr<Interrupt>> interrupts_;  // under m_
  std::thread thread_;
};

class Actor::Interrupt {
 public:
  explicit Interrupt(std::function<void()> fn) : fn_(std::move(fn)) {}
  void fire() {
    std::lock_guard l(m_);
    if (fn_) std::exchange(fn_, nullptr)();
  }
  // After this returns, the function neither runs nor is running.
  void cancel() {
    std::lock_guard l(m_);
    fn_ = nullptr;
  }

 private:
  std::mutex m_;
  std::function<void()> fn_;
};

template <class T>
rt::Task<T> Actor::on_runtime(rt::Task<T> task, T fallback) {
  auto slot = std::make_shared<std::optional<T>>();
  std::weak_ptr<Actor> weak = weak_from_this();
  auto done = [slot, weak, fallback = std::move(fallback)](std::exception_ptr e, T v) mutable {
    auto self = weak.lock();
    if (!self) return;
    if (e) v = std::move(fallback);
    auto box = std::make_shared<T>(std::move(v));  // jobs are copyable; the answer may not be
    self->post([slot, box] { slot->emplace(std::move(*box)); });
  };
  asio::co_spawn(rt::executor(), std::move(task), std::move(done));
  std::function<bool()> arrived = [slot] { return slot->has_value(); };
  co_await until(std::move(arrived));
  T r = std::move(**slot);
  co_return r;
}

}  // namespace zd::ssh::detail
