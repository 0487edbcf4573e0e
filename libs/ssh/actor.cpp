#include "ssh/actor.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/check.h"
#include "ssh/chain.h"

namespace zd::ssh::detail {

std::expected<std::shared_ptr<Actor>, int> Actor::start() {
  std::shared_ptr<Actor> a(new Actor());
  // Running out of descriptors or threads is the user's situation to hear about, not a crash.
  a->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (a->wake_fd_ < 0) return std::unexpected(errno);
  a->event_ = ssh_event_new();
  if (!a->event_) return std::unexpected(ENOMEM);
  if (ssh_event_add_fd(a->event_, a->wake_fd_, POLLIN, &Actor::on_wake_fd, a.get()) != SSH_OK)
    return std::unexpected(ENOMEM);
  a->in_event_ = true;
  try {
    a->thread_ = std::thread([raw = a.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().value());
  }
  return a;
}

Actor::Actor() = default;

Actor::~Actor() {
  stop();
  if (in_event_) ssh_event_remove_fd(event_, wake_fd_);
  if (event_) ssh_event_free(event_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Actor::post(std::function<void()> job) {
  {
    std::lock_guard l(m_);
    if (closed_) return;
    asio::post(ctx_, std::move(job));
  }
  wake();
}

void Actor::wake() {
  woken_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Actor::stop() {
  if (!thread_.joinable()) return;
  ZD_CHECK(!on_thread());
  stop_requested_ = true;
  std::list<std::weak_ptr<Interrupt>> interrupts;
  {
    std::lock_guard l(m_);
    interrupts.swap(interrupts_);
  }
  for (auto& w : interrupts)
    if (auto i = w.lock()) i->fire();
  wake();
  thread_.join();
}

std::shared_ptr<Actor::Interrupt> Actor::on_stop(std::function<void()> fn) {
  auto i = std::make_shared<Interrupt>(std::move(fn));
  {
    std::lock_guard l(m_);
    // stop() sets the flag before it takes the list: seen here, the list is gone already.
    if (!stop_requested_) {
      std::erase_if(interrupts_, [](const auto& w) { return w.expired(); });
      interrupts_.push_back(i);
      return i;
    }
  }
  i->fire();
  return i;
}

int Actor::on_wake_fd(socket_t fd, int, void*) {
  std::uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

rt::Task<bool> Actor::until(std::function<bool()> ready, std::optional<Clock::time_point> deadline) {
  auto init = [this, &ready, deadline](auto handler) {
    using H = decltype(handler);
    if (stopping_) return;  // dropping the handler unwinds the waiting task
    auto held = std::make_shared<H>(std::move(handler));
    auto ex = ctx_.get_executor();
    waiters_.push_back(Waiter{std::move(ready), deadline, [held, ex](bool ok) {
                                asio::post(ex, [held, ok]() mutable { std::move (*held)(ok); });
                              }});
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(init),
                                                                                     asio::use_awaitable);
}

rt::Task<void> Actor::sleep_until(Clock::time_point t) {
  std::function<bool()> never = [] { return false; };
  co_await until(std::move(never), t);
}

void Actor::spawn(rt::Task<void> task, std::string what) {
  // Detached: the task belongs to this loop, which destroys it when it ends.
  asio::co_spawn(ctx_, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "ssh task %s failed: %s\n", what.c_str(), ex.what());
    } catch (...) {
      std::fprintf(stderr, "ssh task %s failed\n", what.c_str());
    }
  });
}

bool Actor::check_waiters() {
  bool fired = false;
  auto now = Clock::now();
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->ready()) {
      it->complete(true);
    } else if (it->deadline && *it->deadline <= now) {
      it->complete(false);
    } else {
      ++it;
      continue;
    }
    it = waiters_.erase(it);
    fired = true;
  }
  return fired;
}

void Actor::run() {
  pthread_setname_np(pthread_self(), "zd-ssh");
  while (!stop_requested_) {
    woken_ = false;  // a wake from here on is seen below, even if libssh drains its descriptor
    ctx_.poll();
    if (stop_requested_) break;
    if (check_waiters()) continue;
    if (woken_) continue;
    int timeout_ms = -1;
    for (const auto& w : waiters_) {
      if (!w.deadline) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.deadline - Clock::now()).count();
      left = std::max<long long>(left, 0);
      if (timeout_ms < 0 || left < timeout_ms)
        timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    ssh_event_dopoll(event_, timeout_ms);
  }
  teardown();
}

void Actor::teardown() {
  stopping_ = true;
  // Dropping the waiters' handlers unwinds the tasks behind them through this io_context; their
  // destructors close channels and end shell streams while the sessions still exist.
  waiters_.clear();
  for (int round = 0; round < 64 && ctx_.poll() > 0; ++round) waiters_.clear();
  chain.reset();
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  guard_.reset();
  ctx_.stop();
}

}  // namespace zd::ssh::detail
