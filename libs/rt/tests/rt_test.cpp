#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/tests/run_sync.h"

using namespace zd::rt;
using namespace std::chrono_literals;

using zd::rt::testing::run_sync;

TEST(Runtime, BlockingRunsOffTheWorkersAndReturnsValuesAndErrors) {
  auto caller = std::this_thread::get_id();
  auto v = run_sync([]() -> Task<std::string> {
    auto id = co_await blocking([] {
      std::ostringstream s;
      s << std::this_thread::get_id();
      return s.str();
    });
    co_return id;
  }());
  std::ostringstream me;
  me << caller;
  EXPECT_NE(v, me.str());
  // A move-only result without a default constructor.
  auto u = run_sync([]() -> Task<int> {
    auto p = co_await blocking([] { return std::make_unique<int>(7); });
    co_return *p;
  }());
  EXPECT_EQ(u, 7);
  EXPECT_THROW(run_sync([]() -> Task<int> {
                 co_await blocking([] { throw std::runtime_error("x"); });
                 co_return 1;
               }()),
               std::runtime_error);
}

TEST(Runtime, PostMainRunsInOrderOnOneThread) {
  std::promise<void> done;
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 100; ++i)
    post_main([&, i] {
      seen.push_back(i);
      threads.insert(std::this_thread::get_id());
      if (i == 99) done.set_value();
    });
  done.get_future().wait();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(threads.size(), 1u);
}

struct MutexCtx {
  AsyncMutex m;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  std::promise<void> all;
};

// Coroutine lambdas must not capture: the lambda object dies before the coroutine finishes.
Task<void> hold_briefly(MutexCtx* c) {
  auto g = co_await c->m.lock();
  int n = ++c->inside;
  c->max_inside = std::max(c->max_inside.load(), n);
  co_await sleep_for(1ms);
  --c->inside;
  g.release();
  if (++c->done == 20) c->all.set_value();
}

TEST(AsyncMutex, SerialisesHoldersAcrossAwaits) {
  MutexCtx c;
  for (int i = 0; i < 20; ++i) spawn(hold_briefly(&c), "mutex test");
  c.all.get_future().wait();
  EXPECT_EQ(c.max_inside.load(), 1);
  EXPECT_TRUE(c.m.try_lock().has_value());
}

TEST(Notify, KeepsOnePermitAndWakesOneWaiter) {
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  EXPECT_TRUE(run_sync(n.notified_for(10ms)));
  EXPECT_FALSE(run_sync(n.notified_for(20ms)));
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    n.notify_one();
  });
  EXPECT_TRUE(run_sync(n.notified_for(5s)));
  t.join();
}

TEST(OneShot, AnswerTimeoutAndClose) {
  OneShot<int> a;
  std::thread t([a] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(a.send(5));
  });
  EXPECT_EQ(run_sync(a.wait(5s)), 5);
  t.join();
  EXPECT_FALSE(a.send(6));  // answered once

  OneShot<int> b;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_sync(b.wait(30ms)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(b.send(1));  // a late answer finds nobody

  OneShot<int> c;
  c.send(9);  // sent before anyone waits
  EXPECT_EQ(c.wait_blocking(1s), 9);

  OneShot<int> d;
  std::thread closer([d] {
    std::this_thread::sleep_for(20ms);
    d.close();
  });
  EXPECT_EQ(run_sync(d.wait(5s)), std::nullopt);
  closer.join();
}
