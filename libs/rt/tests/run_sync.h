// Runs a task of the async runtime to completion from a plain thread, for the tests and benchmarks
// of every library; a task that does not finish within the limit fails the caller.
#pragma once
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "rt/runtime.h"

namespace zd::rt::testing {

template <class T>
T run_sync(rt::Task<T> t, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(rt::executor(), std::move(t), [p](std::exception_ptr e, T v) {
    if (e)
      p->set_exception(e);
    else
      p->set_value(std::move(v));
  });
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return f.get();
}

inline void run_sync(rt::Task<void> t, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto wrap = [](rt::Task<void> inner) -> rt::Task<bool> {
    co_await std::move(inner);
    co_return true;
  };
  run_sync(wrap(std::move(t)), limit);
}

}  // namespace zd::rt::testing
