// A bounded queue between tasks and the connection's I/O thread: senders wait while it is full,
// the receiver waits while it is empty, and each side learns when the other is gone. The I/O
// thread never waits on it: it uses the try_ forms and a notify hook that wakes its loop.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ssh/wakeup.h"

namespace zd::ssh {

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::condition_variable cv;  // plain threads waiting on either side
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver = true;
  std::shared_ptr<Signal> recv_waiter;
  std::vector<std::shared_ptr<Signal>> send_waiters;
  std::function<void()> recv_hook;  // an item arrived, or the last sender left
  std::function<void()> send_hook;  // room appeared, or the receiver left

  void wake_receiver(std::unique_lock<std::mutex>& l) {
    auto w = std::exchange(recv_waiter, nullptr);
    auto hook = recv_hook;
    l.unlock();
    cv.notify_all();
    if (w) w->fire();
    if (hook) hook();
  }
  void wake_senders(std::unique_lock<std::mutex>& l) {
    auto ws = std::exchange(send_waiters, {});
    auto hook = send_hook;
    l.unlock();
    cv.notify_all();
    for (auto& w : ws) w->fire();
    if (hook) hook();
  }
};
}  // namespace detail

enum class QueueStatus { Ok, Full, Empty, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Waits for room; false when the receiver is gone (the value is dropped).
  rt::Task<bool> send(T v) {
    auto s = s_;
    for (;;) {
      auto sig = std::make_shared<detail::Signal>();
      {
        std::unique_lock l(s->m);
        if (!s->receiver) co_return false;
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(v));
          s->wake_receiver(l);
          co_return true;
        }
        s->send_waiters.push_back(sig);
      }
      co_await detail::Signal::wait(sig);
    }
  }

  // Ok (taken), Full (kept in `v`), or Closed (receiver gone).
  QueueStatus try_send(T& v) {
    std::unique_lock l(s_->m);
    if (!s_->receiver) return QueueStatus::Closed;
    if (s_->items.size() >= s_->capacity) return QueueStatus::Full;
    s_->items.push_back(std::move(v));
    s_->wake_receiver(l);
    return QueueStatus::Ok;
  }

  // Past the bound: for the one last message of a stream, which must never wait.
  void send_last(T v) {
    std::unique_lock l(s_->m);
    if (!s_->receiver) return;
    s_->items.push_back(std::move(v));
    s_->wake_receiver(l);
  }

  // For plain threads; false when the receiver is gone or the time ran out.
  bool send_blocking(T v, std::chrono::steady_clock::duration timeout = std::chrono::hours(1)) {
    std::unique_lock l(s_->m);
    if (!s_->cv.wait_for(l, timeout, [&] { return !s_->receiver || s_->items.size() < s_->capacity; }))
      return false;
    if (!s_->receiver) return false;
    s_->items.push_back(std::move(v));
    s_->wake_receiver(l);
    return true;
  }

  bool receiver_gone() const {
    std::lock_guard l(s_->m);
    return !s_->receiver;
  }
  bool has_room() const {
    std::lock_guard l(s_->m);
    return s_->items.size() < s_->capacity;
  }
  // Called (from whichever thread) when room appears or the receiver leaves.
  void on_change(std::function<void()> hook) {
    std::lock_guard l(s_->m);
    s_->send_hook = std::move(hook);
  }

  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock l(s->m);
    if (--s->senders == 0) s->wake_receiver(l);
  }

 private:
  void add() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // The next value; none once the queue is empty and every sender is gone.
  rt::Task<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      auto sig = std::make_shared<detail::Signal>();
      {
        std::unique_lock l(s->m);
        if (!s->items.empty()) {
          std::optional<T> v(std::move(s->items.front()));
          s->items.pop_front();
          s->wake_senders(l);
          co_return v;
        }
        if (s->senders == 0) co_return std::nullopt;
        s->recv_waiter = sig;
      }
      co_await detail::Signal::wait(sig);
    }
  }

  QueueStatus try_recv(std::optional<T>& out) {
    std::unique_lock l(s_->m);
    if (s_->items.empty()) return s_->senders == 0 ? QueueStatus::Closed : QueueStatus::Empty;
    out.emplace(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->wake_senders(l);
    return QueueStatus::Ok;
  }

  // For plain threads: none on time-out or when the stream has ended.
  std::optional<T> recv_blocking(std::chrono::steady_clock::duration timeout) {
    std::unique_lock l(s_->m);
    if (!s_->cv.wait_for(l, timeout, [&] { return !s_->items.empty() || s_->senders == 0; }))
      return std::nullopt;
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->wake_senders(l);
    return v;
  }

  // A value is waiting, or the senders are all gone.
  bool ready() const {
    std::lock_guard l(s_->m);
    return !s_->items.empty() || s_->senders == 0;
  }
  // Called (from whichever thread) when a value arrives or the last sender leaves.
  void on_change(std::function<void()> hook) {
    std::lock_guard l(s_->m);
    s_->recv_hook = std::move(hook);
  }

  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock l(s->m);
    s->receiver = false;
    s->wake_senders(l);
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zd::ssh
