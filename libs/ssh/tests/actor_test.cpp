// The I/O thread's loop: wake-ups that libssh's own polling swallows are not lost.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ssh/actor.h"

using namespace zd;
using namespace zd::ssh::detail;
using namespace std::chrono_literals;

namespace {

// A waiter whose check runs `first` once and is never satisfied.
rt::Task<void> wait_forever(Actor& a, std::function<void()> first) {
  bool done = false;
  std::function<bool()> ready = [first = std::move(first), done]() mutable {
    if (!std::exchange(done, true)) first();
    return false;
  };
  co_await a.until(std::move(ready));
}

// What a libssh call inside a waiter's check does to the thread's poll set: it polls it, and the
// wake descriptor is read empty on the way.
void libssh_polls(Actor& a) { ssh_event_dopoll(a.event(), 0); }

TEST(Actor, AJobPostedWhileLibsshDrainsTheWakeStillRuns) {
  auto a = *Actor::start();
  auto ran = std::make_shared<std::promise<void>>();
  auto ran_f = ran->get_future();
  Actor* raw = a.get();
  a->post([raw, ran] {
    raw->spawn(wait_forever(*raw,
                            [raw, ran] {
                              raw->post([ran] { ran->set_value(); });
                              libssh_polls(*raw);
                            }),
               "waiter");
  });
  EXPECT_EQ(ran_f.wait_for(10s), std::future_status::ready);
  a->stop();
}

TEST(Actor, AStopRequestedWhileLibsshDrainsTheWakeIsHonoured) {
  auto a = *Actor::start();
  Actor* raw = a.get();
  auto checking = std::make_shared<std::promise<void>>();
  auto requested = std::make_shared<std::promise<void>>();
  auto requested_f = requested->get_future().share();
  a->post([raw, checking, requested_f] {
    raw->spawn(wait_forever(*raw,
                            [raw, checking, requested_f] {
                              checking->set_value();
                              // The stop request lands, then libssh drains its wake.
                              requested_f.wait_for(10s);
                              std::this_thread::sleep_for(200ms);
                              libssh_polls(*raw);
                            }),
               "waiter");
  });
  ASSERT_EQ(checking->get_future().wait_for(10s), std::future_status::ready);
  auto stopped = std::make_shared<std::promise<void>>();
  auto stopped_f = stopped->get_future();
  std::thread stopper([a, stopped, requested] {
    requested->set_value();
    a->stop();
    stopped->set_value();
  });
  EXPECT_EQ(stopped_f.wait_for(10s), std::future_status::ready);
  if (stopped_f.wait_for(0s) != std::future_status::ready) a->wake();  // unstick it for the join
  stopper.join();
}

}  // namespace
