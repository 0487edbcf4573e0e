#include "shell/flow.h"

#include <algorithm>

#include "rt/sync.h"

namespace zd::shell {

void SendWindow::sent(std::size_t n) {
  std::lock_guard l(m_);
  outstanding_ += n;
}

void SendWindow::acknowledged(std::size_t n) {
  std::unique_lock l(m_);
  outstanding_ -= std::min(n, outstanding_);
  if (has_room_locked()) wake_all(l);
  tell_listener(l);
}

void SendWindow::set_limit(std::size_t bytes) {
  std::unique_lock l(m_);
  limit_ = std::clamp(bytes, std::min(MIN_CHANNEL_WINDOW_BYTES, max_limit_), max_limit_);
  if (has_room_locked()) wake_all(l);
  tell_listener(l);
}

void SendWindow::set_scroll_out_lines(std::size_t lines) {
  std::lock_guard l(m_);
  scroll_out_lines_ = lines;
}

std::size_t SendWindow::scroll_out_lines() const {
  std::lock_guard l(m_);
  return closed_ ? 0 : scroll_out_lines_;
}

std::size_t SendWindow::limit() const {
  std::lock_guard l(m_);
  return limit_;
}

void SendWindow::listen(std::function<void()> fn) {
  std::lock_guard l(m_);
  listener_ = std::move(fn);
}

void SendWindow::close() {
  std::unique_lock l(m_);
  closed_ = true;
  wake_all(l);
  tell_listener(l);
}

void SendWindow::tell_listener(std::unique_lock<std::mutex>& l) {
  if (!l.owns_lock()) l.lock();
  std::function<void()> fn = listener_;
  l.unlock();
  if (fn) fn();
}

bool SendWindow::has_room() const {
  std::lock_guard l(m_);
  return has_room_locked();
}

std::size_t SendWindow::outstanding() const {
  std::lock_guard l(m_);
  return outstanding_;
}

bool SendWindow::closed() const {
  std::lock_guard l(m_);
  return closed_;
}

void SendWindow::wake_all(std::unique_lock<std::mutex>& l) {
  auto wakers = std::exchange(wakers_, {});
  l.unlock();
  cv_.notify_all();
  for (auto& w : wakers) w();
}

bool SendWindow::wait_room(std::chrono::steady_clock::duration timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return has_room_locked(); });
}

rt::Task<bool> SendWindow::room(std::chrono::steady_clock::duration timeout) {
  std::function<bool(std::function<void()>)> arm = [this](std::function<void()> wake) {
    std::lock_guard l(m_);
    if (has_room_locked()) return false;
    wakers_.push_back(std::move(wake));
    return true;
  };
  co_await rt::detail::wait_until_woken(timeout, std::move(arm));
  co_return has_room();
}

}  // namespace zd::shell
