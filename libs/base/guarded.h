// A value that is only reached under its own mutex: `auto g = x.lock(); g->...`.
#pragma once
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace zd {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(std::mutex& m, T& v) : l_(m), v_(&v) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }

   private:
    std::unique_lock<std::mutex> l_;
    T* v_;
  };

  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}

  Lock lock() { return Lock(m_, v_); }
  // Runs `fn` with the value while the lock is held and returns its result.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard l(m_);
    return std::forward<F>(fn)(v_);
  }
  // The same only when the lock is free at once; none while another holder has it.
  template <class F>
  auto try_with(F&& fn) -> std::optional<std::invoke_result_t<F, T&>> {
    std::unique_lock l(m_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return std::forward<F>(fn)(v_);
  }

 private:
  std::mutex m_;
  T v_{};
};

}  // namespace zd
