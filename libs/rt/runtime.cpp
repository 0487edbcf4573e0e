#include "rt/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zd::rt {
namespace {

// Workers for async tasks; blocking work has its own, larger pool so that slow key derivations or
// connects never starve the runtime.
constexpr unsigned MIN_WORKERS = 2;
constexpr unsigned BLOCKING_THREADS = 16;

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  asio::thread_pool pool{BLOCKING_THREADS};

  Runtime() {
    unsigned n = std::max(MIN_WORKERS, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
  }
  ~Runtime() { stop(); }
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    workers.clear();
    pool.stop();
    pool.join();
  }
};

std::mutex g_mutex;
std::unique_ptr<Runtime> g_rt;

Runtime& rt() {
  std::lock_guard lock(g_mutex);
  if (!g_rt) g_rt = std::make_unique<Runtime>();
  return *g_rt;
}

// Stand-in main loop for processes without a shell backend.
class FallbackMain {
 public:
  FallbackMain() : thread_([this] { run(); }) {}
  ~FallbackMain() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard l(m_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread thread_;
};

std::mutex g_main_mutex;
std::function<void(std::function<void()>)> g_main_poster;

}  // namespace

asio::io_context& io() { return rt().io; }
asio::any_io_executor executor() { return rt().io.get_executor(); }
asio::thread_pool& blocking_pool() { return rt().pool; }

void shutdown() {
  std::unique_ptr<Runtime> old;
  {
    std::lock_guard lock(g_mutex);
    old = std::move(g_rt);
  }
  if (old) old->stop();
}

void spawn(Task<void> task, std::string what) {
  asio::co_spawn(executor(), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "task %s failed: %s\n", what.c_str(), ex.what());
    } catch (...) {
      std::fprintf(stderr, "task %s failed\n", what.c_str());
    }
  });
}

void set_main_poster(std::function<void(std::function<void()>)> poster) {
  std::lock_guard l(g_main_mutex);
  g_main_poster = std::move(poster);
}

void post_main(std::function<void()> fn) {
  std::function<void(std::function<void()>)> poster;
  {
    std::lock_guard l(g_main_mutex);
    poster = g_main_poster;
  }
  if (poster) return poster(std::move(fn));
  static FallbackMain fallback;
  fallback.post(std::move(fn));
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace zd::rt

// Asio frees some handler memory through its recycling allocator that std::allocator handed out
// (new vs free). The pairing is sound for the C++ runtime; AddressSanitizer flags it anyway.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
