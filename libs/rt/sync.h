// Coordination between tasks: a mutex that can be held across awaits, a notify-one signal, a
// one-shot answer channel with a timeout (prompts wait on these), and a wake-up that a waiting task
// may also give up on.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "rt/runtime.h"

namespace zd::rt {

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

  // Waiters are served first come, first served.
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  std::mutex m_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Notify-one: a notification with nobody waiting is kept as one permit for the next waiter.
class Notify {
 public:
  void notify_one();
  Task<void> notified();
  // Waits for a notification or the time-out; true when notified.
  Task<bool> notified_for(std::chrono::steady_clock::duration timeout);

 private:
  struct Waiter {
    std::function<void()> wake;  // set while waiting; taken by whoever completes the wait
    bool notified = false;
  };
  std::mutex m_;
  bool permit_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  friend struct NotifyAccess;
};

namespace detail {
// Suspends until `arm` hands out the wake function or `timeout` passes. `arm` runs under the
// caller's lock discipline: it receives the wake function and returns false when the wait is
// already satisfied (then the task resumes at once). The wake function may be called from any
// thread, at most once in effect.
Task<void> wait_until_woken(std::chrono::steady_clock::duration timeout,
                            std::function<bool(std::function<void()>)> arm);
}  // namespace detail

// One answer, sent once from anywhere, received once by a task or a thread.
template <class T>
class OneShot {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
    std::function<void()> wake;
  };

 public:
  OneShot() : s_(std::make_shared<State>()) {}

  // Returns false when an answer was already given or the receiver gave up.
  bool send(T v) const {
    std::function<void()> wake;
    {
      std::lock_guard l(s_->m);
      if (s_->value || s_->closed) return false;
      s_->value.emplace(std::move(v));
      wake = std::exchange(s_->wake, nullptr);
    }
    s_->cv.notify_all();
    if (wake) wake();
    return true;
  }

  // Closes the channel: later sends fail, a waiting receiver wakes with nothing.
  void close() const {
    std::function<void()> wake;
    {
      std::lock_guard l(s_->m);
      s_->closed = true;
      wake = std::exchange(s_->wake, nullptr);
    }
    s_->cv.notify_all();
    if (wake) wake();
  }

  // The answer, or nothing after the time-out or a close. Closes the channel either way.
  Task<std::optional<T>> wait(std::chrono::steady_clock::duration timeout) const {
    auto s = s_;
    std::function<bool(std::function<void()>)> arm = [s](std::function<void()> wake) {
      std::lock_guard l(s->m);
      if (s->value || s->closed) return false;
      s->wake = std::move(wake);
      return true;
    };
    co_await detail::wait_until_woken(timeout, std::move(arm));
    std::lock_guard l(s->m);
    s->closed = true;
    s->wake = nullptr;
    co_return std::exchange(s->value, std::nullopt);
  }

  // The same for a plain thread (e.g. a connection's I/O thread).
  std::optional<T> wait_blocking(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock l(s_->m);
    s_->cv.wait_for(l, timeout, [&] { return s_->value.has_value() || s_->closed; });
    s_->closed = true;
    return std::exchange(s_->value, std::nullopt);
  }

 private:
  std::shared_ptr<State> s_;
};

// A wake-up sent once from any thread to whoever waits for it, task or thread. The waiting task
// resumes on its own executor; cancelling the wait (for example by an `||` with a timer) ends it
// with operation_aborted, which the awaiting coroutine sees as an exception.
class Signal {
 public:
  void fire() {
    std::function<void(std::error_code)> resume;
    {
      std::lock_guard l(m_);
      fired_ = true;
      resume = std::exchange(resume_, nullptr);
    }
    cv_.notify_all();
    if (resume) resume({});
  }

  bool fired() const {
    std::lock_guard l(m_);
    return fired_;
  }

  // Waits for fire(). Throws asio::system_error(operation_aborted) when the wait is cancelled.
  static Task<void> wait(std::shared_ptr<Signal> s) {
    auto init = [s](auto handler) {
      using H = decltype(handler);
      auto ex = asio::get_associated_executor(handler, executor());
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto held = std::make_shared<std::optional<H>>(std::move(handler));
      std::function<void(std::error_code)> resume = [held, ex](std::error_code ec) {
        asio::post(ex, [held, ec] {
          if (!*held) return;
          H h = std::move(**held);
          held->reset();
          std::move(h)(ec);
        });
      };
      {
        std::unique_lock l(s->m_);
        if (!s->fired_) {
          s->resume_ = resume;
          if (slot.is_connected())
            slot.assign([w = std::weak_ptr<Signal>(s)](asio::cancellation_type) {
              auto sig = w.lock();
              if (!sig) return;
              std::function<void(std::error_code)> r;
              {
                std::lock_guard g(sig->m_);
                r = std::exchange(sig->resume_, nullptr);
              }
              if (r) r(asio::error::operation_aborted);
            });
          return;
        }
      }
      resume({});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(std::move(init),
                                                                                        asio::use_awaitable);
  }

  // The same for a plain thread; false on time-out.
  template <class Rep, class Period>
  bool wait_blocking(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return fired_; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::function<void(std::error_code)> resume_;
};


}  // namespace zd::rt
