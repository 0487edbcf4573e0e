// The host peer against an independent viewer (aiortc with FFmpeg's decoder) on loopback: the offer
// and answer travel sealed through the fake meeting point, the screen of a private X server is
// captured, encoded and sent, and the viewer decodes what was painted.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <filesystem>
#ifdef __SANITIZE_ADDRESS__
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "remote/host.h"
#include "remote/peer.h"
#include "remote-proto/control.h"
#include "screen/input.h"
#include "screen/stream.h"
#include "support.h"
#include "viewer.h"
#include "xvfb.h"

// GLib allocates a buffer in its load-time constructor and keeps it for the life of the process
// (GLib has no frame pointers, so only the slow unwinder sees that it comes from there); OpenSSL
// keeps an error queue and a random generator per thread, which GStreamer's DTLS threads leave
// behind when they end.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:CRYPTO_zalloc\n"; }
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zd::remote {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;
using zd::testing::Painter;
using zd::testing::Rgb;
using zd::testing::Xvfb;

PeerOptions loopback(std::chrono::seconds timeout = 20s) {
  PeerOptions o;
  o.bind = {"127.0.0.1:0"};
  o.timeout = timeout;
  return o;
}

bool near(const json& sample, Rgb c, int tol = 40) {
  return std::abs(sample[0].get<int>() - int(c.r)) <= tol && std::abs(sample[1].get<int>() - int(c.g)) <= tol &&
         std::abs(sample[2].get<int>() - int(c.b)) <= tol;
}

// A hosted session's video path: capture, encode, write each unit to the track.
struct Streaming {
  Streaming(std::shared_ptr<VideoOut> video, std::int32_t bitrate = 4'000'000) : video_(video) {
    keyframe = std::make_shared<std::atomic<bool>>(false);
    auto sink = [this](screen::Bytes unit) {
      units.fetch_add(1);
      auto r = video_->write_now(unit, 33ms);
      if (!r) {
        std::lock_guard l(m);
        last_error = r.error().text();
      }
    };
    auto s = screen::Stream::start(std::nullopt, 1920, 1080, 30, bitrate, keyframe, sink);
    if (!s) throw std::runtime_error(s.error());
    stream = std::move(*s);
  }
  std::string error() {
    std::lock_guard l(m);
    return last_error;
  }
  std::shared_ptr<VideoOut> video_;
  std::shared_ptr<std::atomic<bool>> keyframe;
  std::unique_ptr<screen::Stream> stream;
  std::atomic<int> units{0};
  std::mutex m;
  std::string last_error;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_env(); }

  // Offer from the viewer, through the meeting point to the host, answered by the host peer.
  Result<Session> connect(Viewer& viewer, PeerOptions opts = loopback()) {
    json offer = viewer.wait_key("offer", 30s);
    if (offer.is_null()) throw std::runtime_error("the viewer made no offer");
    Device host(mp.url()), me(mp.url());
    auto h = run_sync(Host::start(host.signal, quick_timings()));
    if (!h) throw std::runtime_error(h.error().text());
    auto hosting = std::async(std::launch::async, [&]() -> Result<Session> {
      auto req = run_sync((*h)->next_request());
      if (!req) return fail(req.error());
      return run_sync((*h)->accept_with_video_trust(*req, opts, 1234));
    });
    auto answer = run_sync(exchange(me.signal, host.sign_pk(), host.seal_pk(), std::nullopt, "Viewer",
                                    offer["offer"].dump(), std::nullopt, quick_timings()));
    if (!answer) throw std::runtime_error(answer.error().text());
    EXPECT_EQ(answer->trusted_until, 1234);
    answer_sdp = json::parse(answer->sdp);
    viewer.command({{"answer", answer_sdp}});
    return hosting.get();
  }

  MeetingPoint mp;
  json answer_sdp;
};

TEST_F(PeerTest, TheViewerDecodesThePaintedScreenAndTheChannelCarriesBothWays) {
  Xvfb x;
  Painter painter;
  Viewer viewer;
  auto s = connect(viewer);
  ASSERT_TRUE(s) << s.error().text();
  // The answer names constrained baseline at level 4.0, which holds 1920 x 1080 at 30 per second.
  std::string sdp = answer_sdp["sdp"];
  EXPECT_NE(sdp.find("profile-level-id=42e028"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("a=candidate") == std::string::npos, false) << "the answer carries its candidates";
  EXPECT_EQ(s->channel->label(), "rc");

  Streaming video(s->video);
  EXPECT_EQ(video.stream->width(), 1920u);
  EXPECT_EQ(video.stream->height(), 1080u);
  std::size_t at = 0;
  json f = viewer.wait(
      [](const json& j) {
        if (!j.contains("frame")) return false;
        const json& s = j["frame"]["samples"];
        return near(s[0], Painter::QUARTERS[0]) && near(s[1], Painter::QUARTERS[1]) &&
               near(s[2], Painter::QUARTERS[2]) && near(s[3], Painter::QUARTERS[3]);
      },
      60s, &at);
  ASSERT_FALSE(f.is_null()) << "no decoded frame showed the pattern; last error: " << video.error();
  EXPECT_EQ(f["frame"]["w"], 1920);
  EXPECT_EQ(f["frame"]["h"], 1080);

  // The first unit the viewer decoded is an IDR with SPS and PPS in front, constrained baseline.
  json first = viewer.wait([](const json& j) { return j.contains("frame"); }, 1s);
  ASSERT_FALSE(first["frame"]["units"].empty());
  json u0 = first["frame"]["units"][0];
  ASSERT_GE(u0["types"].size(), 3u);
  EXPECT_EQ(u0["types"][0], 7);
  EXPECT_EQ(u0["types"][1], 8);
  EXPECT_EQ(u0["types"][2], 5);
  EXPECT_EQ(u0["sps"]["profile"], 66);
  EXPECT_TRUE(u0["sps"]["constraints"].get<int>() & 0x40) << "constraint_set1: constrained baseline";
  EXPECT_EQ(u0["sps"]["level"], 40);

  // Data channel, host to viewer and back.
  auto sent = run_sync(s->channel->send(Bytes{'h', 'i'}));
  ASSERT_TRUE(sent) << sent.error().text();
  json m = viewer.wait_key("msg", 20s);
  ASSERT_FALSE(m.is_null());
  EXPECT_EQ(m["msg"], "hi");
  EXPECT_TRUE(m["binary"].get<bool>());
  viewer.command({{"send", R"({"t":"keyframe"})"}});
  auto got = run_sync(s->channel->recv(), 30s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), R"({"t":"keyframe"})");
  auto buffered = s->channel->buffered_amount();
  ASSERT_TRUE(buffered);
}

// The answer goes straight to the viewer: for the cases that need no meeting point.
Result<Session> answer_directly(Viewer& viewer, PeerOptions opts, int* answers = nullptr) {
  json offer = viewer.wait_key("offer", 30s);
  if (offer.is_null()) throw std::runtime_error("the viewer made no offer");
  std::function<rt::Task<Result<void>>(std::string)> send = [&viewer, answers](std::string a) -> rt::Task<Result<void>> {
    if (answers) ++*answers;
    viewer.command({{"answer", json::parse(a)}});
    co_return Result<void>{};
  };
  return run_sync(answer_offer(offer["offer"].dump(), opts, send));
}

TEST_F(PeerTest, AnOfferThatIsNotJsonFailsBeforeAnythingIsSent) {
  int answers = 0;
  std::function<rt::Task<Result<void>>(std::string)> send = [&answers](std::string) -> rt::Task<Result<void>> {
    ++answers;
    co_return Result<void>{};
  };
  for (const char* offer : {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", R"({"sdp":"v=0"})", R"({"type":"answer","sdp":"v=0"})", "[1]"}) {
    auto r = run_sync(answer_offer(offer, loopback(), send));
    ASSERT_FALSE(r) << offer;
    EXPECT_EQ(r.error().kind(), Error::Kind::Channel) << offer;
    EXPECT_TRUE(r.error().text().starts_with("channel: ")) << r.error().text();
  }
  EXPECT_EQ(answers, 0);
  auto plain = run_sync(answer_offer("v=0\r\n", loopback(), send));
  // The JSON reader's own message.
  EXPECT_NE(plain.error().text().find("parse error"), std::string::npos) << plain.error().text();
}

// GLib criticals (a library's check of its caller failing) counted while a test looks.
struct CriticalCounter {
  CriticalCounter() {
    prev_ = g_log_set_default_handler(
        [](const gchar*, GLogLevelFlags level, const gchar* msg, gpointer self) {
          if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
            auto* c = static_cast<CriticalCounter*>(self);
            std::lock_guard l(c->m);
            c->seen.emplace_back(msg ? msg : "");
          }
        },
        this);
  }
  ~CriticalCounter() { g_log_set_default_handler(prev_, nullptr); }
  std::vector<std::string> taken() {
    std::lock_guard l(m);
    return std::exchange(seen, {});
  }
  GLogFunc prev_;
  std::mutex m;
  std::vector<std::string> seen;
};

TEST_F(PeerTest, AnOfferWhoseSdpIsEmptyOrNotSdpIsRefusedWithoutACritical) {
  CriticalCounter criticals;
  int answers = 0;
  std::function<rt::Task<Result<void>>(std::string)> send = [&answers](std::string) -> rt::Task<Result<void>> {
    ++answers;
    co_return Result<void>{};
  };
  for (const char* sdp : {"", " ", "x", "\r\n", "o=- 1 1 IN IP4 0.0.0.0\r\n", "v=0\r\n", "v=0\r\ns=-\r\nt=0 0\r\n"}) {
    std::string offer = json{{"type", "offer"}, {"sdp", sdp}}.dump();
    auto r = run_sync(answer_offer(offer, loopback(), send));
    ASSERT_FALSE(r) << json(sdp);
    EXPECT_EQ(r.error().text(), "channel: the offer's SDP could not be read") << json(sdp);
    EXPECT_EQ(criticals.taken(), std::vector<std::string>{}) << json(sdp);
  }
  EXPECT_EQ(answers, 0);
}

// TURN credentials with the characters an address gives meaning to (":", "@", "/", "#", "?", "%")
// reach the TURN server as they are: a server of our own checks the name and the message's
// integrity under the password.
TEST_F(PeerTest, TurnCredentialsReachTheServerIntactWhateverTheyHoldIn) {
  const std::string user = "desk:one@example/x", password = "p@ss:w/rd#?%41";
  Viewer turn({password}, "turn_server.py");
  json port = turn.wait_key("port", 10s);
  ASSERT_FALSE(port.is_null());
  Viewer viewer({"--no-channel"});
  PeerOptions opts = loopback(3s);
  opts.ice_servers.push_back(IceServer{{"turn:127.0.0.1:" + std::to_string(port["port"].get<int>())}, user, password});
  auto r = answer_directly(viewer, opts);
  json got = turn.wait_key("username", 10s);
  ASSERT_FALSE(got.is_null()) << "no authenticated request reached the TURN server";
  EXPECT_EQ(got["username"], user);
  EXPECT_TRUE(got["integrity"].get<bool>()) << "the password arrived changed";
}

TEST_F(PeerTest, AViewerThatNeverOpensAChannelTimesOut) {
  Viewer viewer({"--no-channel"});
  int answers = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto r = answer_directly(viewer, loopback(3s), &answers);
  ASSERT_FALSE(r);
  EXPECT_EQ(answers, 1) << "the answer went out before the wait";
  EXPECT_EQ(r.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(r.error().text(), "the other computer did not answer in time");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
}

void close_now(const std::shared_ptr<Channel>& ch) {
  auto task = [](std::shared_ptr<Channel> c) -> rt::Task<bool> {
    co_await c->close();
    co_return true;
  };
  run_sync(task(ch));
}

// The threads GStreamer names after the pad whose stream they run ("element:pad").
std::vector<std::string> streaming_threads() {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.find(":src") != std::string::npos || name.find(":sink") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST_F(PeerTest, ClosingTheChannelEndsThePeerAndFreesItsSockets) {
  Viewer viewer;
  // One session first, so that GStreamer's own process-wide state exists before counting.
  {
    auto warm = answer_directly(viewer, loopback());
    ASSERT_TRUE(warm) << warm.error().text();
    close_now(warm->channel);
  }
  Viewer second;
  std::size_t before = open_fds();
  auto s = answer_directly(second, loopback());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_GT(open_fds(), before) << "the peer holds sockets while it runs";
  close_now(s->channel);
  EXPECT_EQ(s->peer->state(), PeerState::Closed);
  EXPECT_FALSE(run_sync(s->channel->recv())) << "the incoming stream ends with the channel";
  EXPECT_FALSE(run_sync(s->channel->send(Bytes{'x'})));
  EXPECT_FALSE(s->channel->buffered_amount());
  EXPECT_FALSE(run_sync(s->video->write(Bytes{0, 0, 0, 1, 0x65})));
  *s = Session{};
  // At once, not eventually: a streaming thread still ending after its peer is gone runs its
  // libraries' per-thread destructors whenever it gets to them, even while the process exits.
  EXPECT_EQ(streaming_threads(), std::vector<std::string>{}) << "threads of the ended peers still run";
  for (int i = 0; i < 400 && open_fds() > before; ++i) std::this_thread::sleep_for(50ms);
  // At most as many: what an earlier test left behind may close meanwhile.
  EXPECT_LE(open_fds(), before) << "the pipeline's sockets and threads are gone";
}

// The session loop waits for a message or its next tick, and is woken for other work: a long wait
// ends at once on an interrupt or a close, and a message still comes first.
TEST_F(PeerTest, AWaitForAMessageEndsAtItsDeadlineOrAtOnceOnInterruptOrClose) {
  using Clock = std::chrono::steady_clock;
  Viewer viewer;
  auto s = answer_directly(viewer, loopback());
  ASSERT_TRUE(s) << s.error().text();
  auto ch = s->channel;
  auto timed = [&](auto&& start_other) {
    auto waiting = std::async(std::launch::async, [&] {
      auto got = run_sync(ch->recv_until(Clock::now() + 5s), 10s);
      return std::pair{got, Clock::now()};
    });
    std::this_thread::sleep_for(200ms);
    auto t0 = Clock::now();
    start_other();
    auto [r, at] = waiting.get();
    return std::pair{r, at - t0};
  };

  auto t0 = Clock::now();
  auto r = run_sync(ch->recv_until(Clock::now() + 300ms));
  EXPECT_EQ(r.status, RecvStatus::Deadline);
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_LT(Clock::now() - t0, 1500ms);

  auto [woken, took] = timed([&] { ch->interrupt(); });
  EXPECT_EQ(woken.status, RecvStatus::Interrupted);
  EXPECT_LT(took, 200ms) << "the interrupt ends a 5 s wait at once";

  // An interrupt with nobody waiting is kept for the next wait, once.
  ch->interrupt();
  ch->interrupt();
  EXPECT_EQ(run_sync(ch->recv_until(Clock::now() + 5s)).status, RecvStatus::Interrupted);
  EXPECT_EQ(run_sync(ch->recv_until(Clock::now() + 100ms)).status, RecvStatus::Deadline);

  viewer.command({{"send", "first"}});
  auto m = run_sync(ch->recv_until(Clock::now() + 20s), 30s);
  ASSERT_EQ(m.status, RecvStatus::Message);
  EXPECT_EQ(std::string(m.msg.begin(), m.msg.end()), "first");

  auto [ended, took_close] = timed([&] { close_now(ch); });
  EXPECT_EQ(ended.status, RecvStatus::Ended);
  EXPECT_LT(took_close, 200ms) << "closing ends a 5 s wait at once";
  EXPECT_FALSE(run_sync(ch->recv()));
}

// A viewer whose signed offer names another certificate than the one it shows in the handshake
// gets neither the channel nor the screen: the peer ends before the session exists.
TEST_F(PeerTest, AViewerWhoseCertificateIsNotTheOneItsOfferNamesIsTurnedAway) {
  Viewer viewer({"--swap-fingerprint"});
  int answers = 0;
  auto r = answer_directly(viewer, loopback(10s), &answers);
  EXPECT_EQ(answers, 1);
  ASSERT_FALSE(r) << "the session was handed out over an unbound certificate";
  EXPECT_EQ(r.error().text(), "channel: the other computer's certificate does not match its signed description");
}

// Bytes of the heap in use now (the sanitizer's own count when it runs: its quarantine of freed
// blocks would make the resident size grow whatever is held).
std::size_t heap_bytes() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A viewer that sends 1,500 messages of 60 kB while the session reads none: what the host holds for
// it stays bounded, and the channel ends, telling why, instead of growing with the flood.
TEST_F(PeerTest, AViewerThatFloodsTheChannelIsCutOffAtTheLimit) {
  Viewer viewer({"--flood", "1500,60000"});
  auto s = answer_directly(viewer, loopback());
  ASSERT_TRUE(s) << s.error().text();
  std::size_t before = heap_bytes();
  std::size_t at = 0;
  ASSERT_FALSE(viewer.wait_key("flooded", 60s, &at).is_null());
  // The flood leaves the viewer only as fast as its transport goes, which load slows: the wait lasts
  // until the channel ends, or until 20 s pass in which the viewer's unsent bytes did not fall (the
  // last of them having left, this is the time the host has to take them in).
  std::size_t peak = before;
  auto moved = std::chrono::steady_clock::now();
  std::int64_t left = std::numeric_limits<std::int64_t>::max();
  while (!s->channel->overflowed() && std::chrono::steady_clock::now() - moved < 20s) {
    peak = std::max(peak, heap_bytes());
    json line = viewer.wait([](const json& j) { return j.contains("flood_left") || j.contains("flood_out"); }, 100ms, &at);
    std::int64_t now_left = line.is_null() ? left : line.contains("flood_out") ? 0 : line["flood_left"].get<std::int64_t>();
    if (now_left < left) {
      left = now_left;
      moved = std::chrono::steady_clock::now();
    }
  }
  peak = std::max(peak, heap_bytes());
  EXPECT_TRUE(s->channel->overflowed()) << "90 MB unread and the channel goes on";
  EXPECT_LT(peak - std::min(peak, before), std::size_t(48) << 20)
      << "held " << (peak - before) / 1048576 << " MiB for the flood";
  auto r = run_sync(s->channel->recv_until(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(r.status, RecvStatus::Ended) << "the unread messages went with the end";
}

// A viewer that opens eight channels beside the session's and fills each with up to 8 MB: the host
// closes them unheard, so what it holds stays small, and the session's own channel goes on.
TEST_F(PeerTest, ChannelsBesideTheSessionsAreClosedUnheard) {
  constexpr int EXTRA = 8;
  Viewer viewer({"--extra-channels", std::to_string(EXTRA) + ",8000000"});
  auto s = answer_directly(viewer, loopback());
  ASSERT_TRUE(s) << s.error().text();
  std::size_t before = heap_bytes(), peak = before;
  std::set<std::string> closed, sent;
  std::size_t at = 0;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  // Until every extra channel is closed or has sent all it had, and a moment for that to arrive.
  std::optional<std::chrono::steady_clock::time_point> settled;
  while (std::chrono::steady_clock::now() < (settled ? *settled : deadline)) {
    peak = std::max(peak, heap_bytes());
    json line = viewer.wait([](const json& j) { return j.contains("extra_closed") || j.contains("extra_sent"); },
                            100ms, &at);
    if (line.is_null()) continue;
    if (line.contains("extra_closed")) closed.insert(line["extra_closed"].get<std::string>());
    if (line.contains("extra_sent")) sent.insert(line["extra_sent"].get<std::string>());
    std::set<std::string> over = closed;
    over.insert(sent.begin(), sent.end());
    if (over.size() == EXTRA && !settled) settled = std::chrono::steady_clock::now() + 2s;
  }
  peak = std::max(peak, heap_bytes());
  EXPECT_EQ(closed.size(), std::size_t(EXTRA)) << "the extra channels stay open";
  EXPECT_LT(peak - std::min(peak, before), std::size_t(16) << 20)
      << "held " << (peak - before) / 1048576 << " MiB for channels the session never reads";
  viewer.command({{"send", "still here"}});
  auto m = run_sync(s->channel->recv_until(std::chrono::steady_clock::now() + 20s), 30s);
  ASSERT_EQ(m.status, RecvStatus::Message);
  EXPECT_EQ(std::string(m.msg.begin(), m.msg.end()), "still here");
  close_now(s->channel);
}

// Threads of the process, less GLib's shared workers ("pool-" and the program's name): GLib keeps
// idle ones a while for anyone's later work, and none of them ran a stream (a thread that runs a
// stream is named after its pad, and the peer joins those when it ends).
std::size_t threads() {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (!name.starts_with("pool-")) ++n;
  }
  return n;
}

// The stack keeps threads for every stream a viewer opens until the peer ends, closed or not: a
// viewer that opens hundreds of channels beside the session's is ended as misbehaving once it is
// past a few, the session's channel says why, and what the channels cost goes with the peer.
TEST_F(PeerTest, AViewerOpeningHundredsOfChannelsIsEndedBeforeTheyCostThreads) {
  // One session first, so that GStreamer's own process-wide threads exist before counting.
  {
    Viewer warm_viewer;
    auto warm = answer_directly(warm_viewer, loopback());
    ASSERT_TRUE(warm) << warm.error().text();
    close_now(warm->channel);
  }
  Viewer viewer({"--extra-channels", "300,1"});
  std::size_t before = threads();
  std::atomic<std::size_t> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), threads());
      std::this_thread::sleep_for(5ms);
    }
  });
  auto s = answer_directly(viewer, loopback());
  Received r;
  if (s) r = run_sync(s->channel->recv_until(std::chrono::steady_clock::now() + 30s), 40s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(r.status, RecvStatus::Ended) << "the session goes on beside 300 channels";
  EXPECT_EQ(s->channel->misconduct(), "the viewer opened more data channels than a session uses");
  EXPECT_FALSE(s->channel->overflowed());
  // One peer with its few channels, not a thread or two for each of 300.
  EXPECT_LT(peak - before, std::size_t(150)) << "threads went from " << before << " to " << peak;
  for (int i = 0; i < 200 && s->peer->state() != PeerState::Closed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s->peer->state(), PeerState::Closed) << "the misbehaving viewer's peer goes on";
  *s = Session{};
  for (int i = 0; i < 200 && threads() > before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LE(threads(), before) << "threads left behind by the ended peer";
}

// Video written faster than it can be packetised and sent: the writer waits for room instead of the
// queue growing with everything written.
TEST_F(PeerTest, VideoWrittenFasterThanItLeavesIsHeldToTheQueuesLimit) {
  Viewer viewer;
  auto s = answer_directly(viewer, loopback());
  ASSERT_TRUE(s) << s.error().text();
  // Filler units (NAL type 12) of 1 MiB each: 64 MiB written as fast as the writer may.
  Bytes unit(1 << 20, 0xff);
  unit[0] = unit[1] = unit[2] = 0;
  unit[3] = 1;
  unit[4] = 12;
  std::size_t before = heap_bytes(), peak = before;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, heap_bytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(s->video->write_now(unit, 33ms)) << i;
  done = true;
  watch.join();
  EXPECT_LT(peak - std::min(peak, before), std::size_t(32) << 20)
      << "held " << (peak - before) / 1048576 << " MiB of written video";
  close_now(s->channel);
}

TEST_F(PeerTest, AnOfferWithoutH264LeavesTheTrackWithoutACodec) {
  Viewer viewer({"--codec", "VP8"});
  auto s = answer_directly(viewer, loopback());
  ASSERT_TRUE(s) << s.error().text();
  auto w = run_sync(s->video->write(Bytes{0, 0, 0, 1, 0x65, 0x88}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "channel: the viewer accepted no H.264");
  // It stays so, and the channel still works.
  EXPECT_FALSE(run_sync(s->video->write(Bytes{0, 0, 0, 1, 0x65, 0x88})));
  ASSERT_TRUE(run_sync(s->channel->send(Bytes{'o', 'k'})));
  EXPECT_FALSE(viewer.wait_key("msg", 20s).is_null());
}

TEST_F(PeerTest, KeyFramesOnRequestAndABitRateChangeWhileStreaming) {
  Xvfb x;
  Painter painter;
  Viewer viewer;
  auto s = answer_directly(viewer, loopback());
  ASSERT_TRUE(s) << s.error().text();
  Streaming video(s->video, 1'000'000);
  std::size_t at = 0;
  ASSERT_FALSE(viewer.wait_key("frame", 60s, &at).is_null()) << video.error();
  // Ask for a key frame once frames flow: a later unit brings SPS, PPS and an IDR again.
  ASSERT_TRUE(video.stream->set_bitrate(300'000));
  // As the session asks: the flag, and a picture even if the screen stays still.
  video.keyframe->store(true);
  video.stream->refresh();
  auto idr_again = viewer.wait(
      [](const json& j) {
        if (!j.contains("frame") || j["frame"]["n"] == 0) return false;
        for (const json& u : j["frame"]["units"])
          if (u["types"].size() >= 3 && u["types"][0] == 7 && u["types"][1] == 8 && u["types"][2] == 5) return true;
        return false;
      },
      30s);
  ASSERT_FALSE(idr_again.is_null());
  EXPECT_EQ(video.error(), "");
}

TEST_F(PeerTest, InputFromTheViewerActsOnTheScreenAndALeavingViewerLeavesNothingPressed) {
  Xvfb x;
  Painter painter;
  Viewer viewer;
  // The viewer checks consent every 5 s; 8 s of silence is a viewer gone.
  PeerOptions opts = loopback();
  opts.silence = 8s;
  auto s = answer_directly(viewer, opts);
  ASSERT_TRUE(s) << s.error().text();
  auto inj = screen::Injector::create(std::nullopt);
  ASSERT_TRUE(inj) << inj.error();
  // The session's input loop: every message from the channel through the injector, until the
  // channel ends; the injector goes with the session.
  auto channel = s->channel;
  std::atomic<int> applied{0};
  auto loop = std::async(std::launch::async, [&, injector = std::move(*inj)]() mutable {
    for (;;) {
      auto m = run_sync(channel->recv(), 40s);
      if (!m) break;
      auto in = remote_proto::read_input(std::string_view(reinterpret_cast<const char*>(m->data()), m->size()));
      if (in) injector->apply(*in);
      applied.fetch_add(1);
    }
    injector.reset();
  });
  auto wait_applied = [&](int n) {
    for (int i = 0; i < 2000 && applied.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return applied.load() >= n;
  };
  ::Display* d = painter.dpy();
  auto keys_down = [&] {
    char map[32];
    XQueryKeymap(d, map);
    int n = 0;
    for (int k = 8; k < 256; ++k) n += (map[k / 8] >> (k % 8)) & 1;
    return n;
  };
  viewer.command({{"send", R"({"t":"move","x":0.25,"y":0.5,"m":0})"}});
  viewer.command({{"send", R"({"t":"down","x":0.25,"y":0.5,"b":0,"n":1,"m":0})"}});
  viewer.command({{"send", R"({"t":"key","code":"KeyK","down":true,"m":1})"}});
  ASSERT_TRUE(wait_applied(3));
  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 640);
  EXPECT_EQ(ry, 720);
  EXPECT_TRUE(mask & Button1Mask);
  EXPECT_EQ(keys_down(), 2) << "K and shift";
  // The viewer goes away with all of it held; its connection falls silent.
  EXPECT_EQ(s->peer->state(), PeerState::Connected);
  viewer.command({{"close", true}});
  ASSERT_EQ(loop.wait_for(40s), std::future_status::ready) << "the channel's end reached the session";
  EXPECT_EQ(s->peer->state(), PeerState::Failed);
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
  EXPECT_FALSE(mask & Button1Mask);
  EXPECT_EQ(keys_down(), 0);
}

}  // namespace
}  // namespace zd::remote
