// Running work on a connection's I/O thread from the async runtime: `call` posts a job that
// spawns `work(actor)` there and awaits its answer here. A job that never runs (the thread has
// ended) or a task destroyed unanswered answers with the fallback.
#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include "ssh/actor.h"
#include "ssh/wakeup.h"

namespace zd::ssh::detail {

// An answer from the I/O thread to a runtime task. Dropped unanswered (its task destroyed, or
// the job never run because the thread had ended) it answers with its fallback.
template <class R>
class Promise {
 public:
  struct State {
    std::mutex m;
    std::optional<R> value;
    std::shared_ptr<Signal> done = std::make_shared<Signal>();
  };
  Promise(std::shared_ptr<State> s, R fallback) : s_(std::move(s)), fallback_(std::move(fallback)) {}
  ~Promise() { set(std::move(fallback_)); }
  void set(R v) {
    {
      std::lock_guard l(s_->m);
      if (s_->value) return;
      s_->value.emplace(std::move(v));
    }
    s_->done->fire();
  }

 private:
  std::shared_ptr<State> s_;
  R fallback_;
};

template <class R, class Work>
rt::Task<void> run_and_answer(Actor& a, Work work, std::shared_ptr<Promise<R>> promise) {
  R r = co_await work(a);
  promise->set(std::move(r));
}

// Runs `work(actor)` on the I/O thread and awaits its result here. Throws operation_aborted
// when the await is cancelled.
template <class R, class Work>
rt::Task<R> call(std::shared_ptr<Actor> actor, Work work, R fallback) {
  auto state = std::make_shared<typename Promise<R>::State>();
  auto promise = std::make_shared<Promise<R>>(state, std::move(fallback));
  Actor* a = actor.get();
  auto job = [a, work = std::move(work), promise] {
    a->spawn(run_and_answer<R>(*a, work, promise), "ssh call");
  };
  promise.reset();  // the job holds the only reference now
  actor->post(std::move(job));
  co_await Signal::wait(state->done);
  std::lock_guard l(state->m);
  R r = std::move(*state->value);
  co_return r;
}

}  // namespace zd::ssh::detail
