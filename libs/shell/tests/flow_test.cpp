// Flow control of byte channels: a producer that asks for room never runs more than one window
// (plus the chunk in hand) ahead of what the page acknowledged, and is woken by an acknowledgement
// or by the page going away; sending itself never waits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rt/runtime.h"
#include "shell/headless/headless.h"

using namespace zd;
using namespace zd::shell;
using namespace std::chrono_literals;

namespace {
constexpr std::size_t WINDOW = 64 * 1024;
constexpr std::size_t CHUNK = 8 * 1024;

// A reader thread's loop: wait for room, then send the next chunk of a numbered byte stream.
struct Producer {
  std::shared_ptr<headless::MemoryChannel> ch;
  std::size_t total;
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> most_unacked{0};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      while (sent < total) {
        if (!ch->wait_room(10s)) return;
        Bytes b(std::min(CHUNK, total - sent));
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((sent + i) % 251);
        if (!ch->send(std::move(b))) return;
        sent += CHUNK;
        most_unacked = std::max(most_unacked.load(), ch->unacknowledged());
      }
    });
  }
};

bool settles_at(const std::atomic<std::size_t>& v, std::size_t want) {
  for (int i = 0; i < 200 && v.load() != want; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // and stays there
  return v.load() == want;
}
}  // namespace

TEST(ChannelFlow, ProducerStopsAtTheWindowAndResumesAsThePageAcknowledges) {
  headless::HeadlessApp app({}, {});
  Producer p{app.new_channel("main", WINDOW), 1 << 20};
  p.start();
  // Nothing acknowledged: exactly one window is sent, then the producer waits.
  EXPECT_TRUE(settles_at(p.sent, WINDOW));
  EXPECT_FALSE(p.ch->has_room());
  // A small send still goes through at once while the window is full.
  EXPECT_TRUE(p.ch->send(to_bytes("!")));
  p.ch->ack(1);

  // The page consumes in uneven steps; the producer follows, never more than a window ahead.
  std::size_t acked = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (acked < p.total && std::chrono::steady_clock::now() < give_up) {
    std::size_t have = p.ch->all_bytes().size() - 1;  // less the "!"
    if (have > acked) {
      std::size_t n = std::min<std::size_t>(have - acked, 3 * CHUNK / 2);
      p.ch->ack(n);
      acked += n;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  p.thread.join();
  EXPECT_LE(p.most_unacked.load(), WINDOW + CHUNK);
  Bytes all = p.ch->all_bytes();
  ASSERT_EQ(all.size(), p.total + 1);
  std::size_t bad = 0;
  for (std::size_t i = 0, k = 0; i < all.size(); ++i) {
    if (all[i] == '!' && i == WINDOW) continue;
    if (all[i] != static_cast<std::uint8_t>(k++ % 251)) ++bad;
  }
  EXPECT_EQ(bad, 0u);
}

TEST(ChannelFlow, PageGoneWakesTheProducerAndSendsFail) {
  headless::HeadlessApp app({}, {});
  Producer p{app.new_channel("main", WINDOW), 1 << 20};
  p.start();
  ASSERT_TRUE(settles_at(p.sent, WINDOW));
  p.ch->close();
  p.thread.join();  // woken: room for good, and the next send fails
  EXPECT_TRUE(p.ch->has_room());
  EXPECT_FALSE(p.ch->send(to_bytes("late")));
}

TEST(ChannelFlow, TaskWaitsForRoomUntilAcknowledgedOrTimesOut) {
  struct Case {
    const char* name;
    std::function<void(SendWindow&)> after_start;
    std::chrono::milliseconds timeout;
    bool room;
  } cases[] = {
      {"acknowledged", [](SendWindow& w) { w.acknowledged(60); }, 10'000ms, true},
      {"page gone", [](SendWindow& w) { w.close(); }, 10'000ms, true},
      {"acknowledged too little", [](SendWindow& w) { w.acknowledged(10); }, 300ms, false},
  };
  for (auto& c : cases) {
    auto w = std::make_shared<SendWindow>(100);
    w->sent(150);
    std::promise<bool> result;
    auto waiting = [](std::shared_ptr<SendWindow> w, std::chrono::milliseconds t, std::promise<bool>* out) -> rt::Task<void> {
      bool r = co_await w->room(t);
      out->set_value(r);
    };
    auto fut = result.get_future();
    rt::spawn(waiting(w, c.timeout, &result), "flow test");
    EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout) << c.name;
    c.after_start(*w);
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(fut.get(), c.room) << c.name;
  }
}

TEST(ChannelFlow, ChannelsWithoutAWindowAlwaysHaveRoom) {
  headless::HeadlessApp app({}, {});
  auto ch = app.new_channel();
  EXPECT_TRUE(ch->send(Bytes(10 * WINDOW)));
  EXPECT_TRUE(ch->has_room());
  EXPECT_TRUE(ch->wait_room(0ms));
  EXPECT_EQ(ch->unacknowledged(), 0u);
}

TEST(ChannelFlow, ThePageMayAskForASmallerWindowWithinBounds) {
  SendWindow w(1 << 20);
  w.sent(200 << 10);
  EXPECT_TRUE(w.has_room());
  w.set_limit(100 << 10);
  EXPECT_FALSE(w.has_room());
  w.set_limit(10);  // below the floor: the floor holds
  w.acknowledged(140 << 10);
  EXPECT_TRUE(w.has_room());  // 60 KiB out, under the 64 KiB floor
  w.sent(10 << 10);
  EXPECT_FALSE(w.has_room());
  // Asking for more than the window it was made with gets that window; a waiting producer wakes.
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    w.set_limit(64 << 20);
  });
  EXPECT_TRUE(w.wait_room(5s));
  waker.join();
  w.sent(1 << 20);
  EXPECT_FALSE(w.has_room());
}

TEST(ChannelFlow, TheListenerHearsEveryChangeAndAClosedWindowKeepsNoLineCount) {
  SendWindow w(WINDOW);
  int heard = 0;
  w.listen([&] {
    ++heard;
    EXPECT_FALSE(w.closed() && w.scroll_out_lines() != 0);  // callable from inside: no lock held
  });
  w.set_scroll_out_lines(10'048);
  EXPECT_EQ(w.scroll_out_lines(), 10'048u);
  w.sent(2 * WINDOW);
  w.acknowledged(CHUNK);  // still no room: heard all the same
  EXPECT_FALSE(w.has_room());
  w.set_limit(WINDOW);
  w.close();
  EXPECT_EQ(heard, 3);
  EXPECT_EQ(w.scroll_out_lines(), 0u);
}
