// Coordination between tasks: a mutex that can be held across awaits, a notify-one signal, and a
// one-shot answer channel with a timeout (prompts wait on these).
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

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

}  // namespace zd::rt
