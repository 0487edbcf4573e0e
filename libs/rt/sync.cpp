#include "rt/sync.h"

namespace zd::rt {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard l(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler, executor());
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::unique_lock l(m_);
        if (!locked_) {  // released between the first check and here
          locked_ = true;
          l.unlock();
          asio::post(ex, [h] { (*h)(); });
          return;
        }
        waiters_.push_back([ex, h] { asio::post(ex, [h] { (*h)(); }); });
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard l(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());  // ownership passes straight to the next waiter
    waiters_.pop_front();
  }
  next();
}

namespace detail {

Task<void> wait_until_woken(std::chrono::steady_clock::duration timeout,
                            std::function<bool(std::function<void()>)> arm) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // Whoever takes `h` first (waker or timer) resumes the task; the other finds it empty.
        struct Once {
          std::mutex m;
          std::optional<decltype(handler)> h;
        };
        auto once = std::make_shared<Once>();
        once->h.emplace(std::move(handler));
        auto fire = [once, ex] {
          std::unique_lock l(once->m);
          if (!once->h) return;
          auto h = std::move(*once->h);
          once->h.reset();
          l.unlock();
          asio::post(ex, std::move(h));
        };
        auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
        std::function<void()> wake = [fire, timer] {
          fire();
          asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        };
        if (!arm(wake)) {
          fire();
          return;
        }
        timer->async_wait([fire, timer](std::error_code) { fire(); });
      },
      asio::use_awaitable);
}

}  // namespace detail

void Notify::notify_one() {
  std::function<void()> wake;
  {
    std::lock_guard l(m_);
    while (!waiters_.empty() && !wake) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->wake) {
        w->notified = true;
        wake = std::exchange(w->wake, nullptr);
      }
    }
    if (!wake) {
      permit_ = true;
      return;
    }
  }
  wake();
}

Task<bool> Notify::notified_for(std::chrono::steady_clock::duration timeout) {
  auto w = std::make_shared<Waiter>();
  bool had_permit = false;
  co_await detail::wait_until_woken(timeout, [&](std::function<void()> wake) {
    std::lock_guard l(m_);
    if (permit_) {
      permit_ = false;
      had_permit = true;
      return false;
    }
    w->wake = std::move(wake);
    waiters_.push_back(w);
    return true;
  });
  if (had_permit) co_return true;
  std::lock_guard l(m_);
  w->wake = nullptr;  // timed out: a later notify skips this waiter
  co_return w->notified;
}

Task<void> Notify::notified() {
  while (!co_await notified_for(std::chrono::hours(24))) {
  }
}

}  // namespace zd::rt
