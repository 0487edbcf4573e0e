// The async runtime: one io_context served by worker threads, a pool for blocking work, and a hop to
// the main (UI) thread. Commands, pumps and timers run here; nothing on it may block.
#pragma once
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zd::rt {

template <class T>
using Task = asio::awaitable<T>;

// Starts the workers on first use; a fixed number of threads sized to the machine.
asio::io_context& io();
asio::any_io_executor executor();
asio::thread_pool& blocking_pool();
// Stops the workers and the pool; used at process exit and between tests.
void shutdown();

// Spawns a task on the runtime. Failures (exceptions) are written to stderr with `what`.
void spawn(Task<void> task, std::string what);

// The main-thread hop: the shell backend installs the poster at start. Without one (unit tests),
// functions run on a private thread that stands in for the main loop, one at a time and in order.
void set_main_poster(std::function<void(std::function<void()>)> poster);
void post_main(std::function<void()> fn);

Task<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {
template <class R>
struct Box {
  std::optional<R> value;
};
template <>
struct Box<void> {};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by `fn` is rethrown in the caller.
template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto box = std::make_shared<detail::Box<R>>();
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  auto start = [fn = std::move(fn), box, ex](auto handler) mutable {
        asio::post(blocking_pool(), [fn = std::move(fn), box, ex, handler = std::move(handler)]() mutable {
          std::exception_ptr err;
          try {
            if constexpr (std::is_void_v<R>)
              fn();
            else
              box->value.emplace(fn());
          } catch (...) {
            err = std::current_exception();
          }
          asio::post(ex, [handler = std::move(handler), err]() mutable { handler(err); });
        });
      };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(start),
                                                                                          asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) {
    // Moved into a named local first: g++ 12 can destroy `box` before it builds the returned value.
    R result = std::move(*box->value);
    co_return result;
  }
}

}  // namespace zd::rt
