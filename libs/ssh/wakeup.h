// A wake-up sent once from any thread to one waiting task or thread. The waiting task resumes on
// its own executor; cancelling the wait (for example by an `||` with a timer) ends it with
// operation_aborted, which the awaiting coroutine sees as an exception.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "rt/runtime.h"

namespace zd::ssh::detail {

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
  static rt::Task<void> wait(std::shared_ptr<Signal> s) {
    auto init = [s](auto handler) {
      using H = decltype(handler);
      auto ex = asio::get_associated_executor(handler, rt::executor());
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

}  // namespace zd::ssh::detail
