// The viewer's peer against the host's peer of this library on loopback (host candidates only):
// the screen of a private X server arrives as access units, the channel carries both ways, and a
// host whose DTLS certificate is not the one its answer names is cut off.
#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "remote/fingerprint.h"
#include "remote/peer.h"
#include "remote/viewer_peer.h"
#include "screen/stream.h"
#include "support.h"
#include "viewer.h"
#include "xvfb.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:CRYPTO_zalloc\n"; }
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zd::remote {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using zd::testing::Painter;
using zd::testing::Xvfb;
using zd::remote::testing::Viewer;

// What the viewer's callbacks saw, waited on by condition.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Bytes> units;
  std::vector<bool> keys;
  std::vector<std::string> messages;
  std::vector<PeerState> states;
  std::vector<bool> channel;

  ViewerCallbacks callbacks() {
    ViewerCallbacks cb;
    cb.video = [this](Bytes u, bool key) { add([&] { units.push_back(std::move(u)), keys.push_back(key); }); };
    cb.message = [this](Bytes b) { add([&] { messages.emplace_back(b.begin(), b.end()); }); };
    cb.state = [this](PeerState s) { add([&] { states.push_back(s); }); };
    cb.channel = [this](bool open) { add([&] { channel.push_back(open); }); };
    return cb;
  }
  template <class F>
  void add(F f) {
    {
      std::lock_guard l(m);
      f();
    }
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, pred);
  }
};

ViewerOptions loopback_viewer() {
  ViewerOptions o;
  o.bind = {"127.0.0.1:0"};
  return o;
}

PeerOptions loopback_host(std::chrono::seconds timeout = 20s) {
  PeerOptions o;
  o.bind = {"127.0.0.1:0"};
  o.timeout = timeout;
  return o;
}

// The host answers the viewer's offer; `tamper` may change the answer on its way.
Result<Session> host_answers(ViewerPeer& viewer, PeerOptions opts = loopback_host(),
                             std::function<std::string(std::string)> tamper = nullptr) {
  std::function<rt::Task<Result<void>>(std::string)> send = [&viewer, tamper](std::string a) -> rt::Task<Result<void>> {
    if (tamper) a = tamper(std::move(a));
    auto r = viewer.set_answer(a);
    if (!r) throw std::runtime_error(r.error().text());
    co_return Result<void>{};
  };
  return run_sync(answer_offer(viewer.offer(), std::move(opts), send));
}

std::vector<int> nal_types(const Bytes& au) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      out.push_back(au[i + 3] & 0x1f);
      i += 2;
    }
  return out;
}

class ViewerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_env(); }
};

TEST_F(ViewerPeerTest, TheOfferAsksForH264OnlyAndCarriesItsCandidates) {
  Seen seen;
  auto v = ViewerPeer::create(loopback_viewer(), seen.callbacks());
  ASSERT_TRUE(v) << v.error().text();
  auto offer = nlohmann::json::parse((*v)->offer());
  EXPECT_EQ(offer["type"], "offer");
  std::string sdp = offer["sdp"];
  EXPECT_NE(sdp.find("a=recvonly"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("H264/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("packetization-mode=1"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("webrtc-datachannel"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=candidate"), std::string::npos) << "nothing is trickled";
  EXPECT_EQ(sdp.find("a=sendrecv"), std::string::npos) << sdp;
  ASSERT_FALSE(sdp_fingerprints(sdp).empty());
  EXPECT_EQ(sdp_fingerprints(sdp)[0].digest.size(), 32u);
}

TEST_F(ViewerPeerTest, ThePaintedScreenArrivesAsAccessUnitsAndTheChannelCarriesBothWays) {
  Xvfb x;
  Painter painter;
  Seen seen;
  auto v = ViewerPeer::create(loopback_viewer(), seen.callbacks());
  ASSERT_TRUE(v) << v.error().text();
  auto s = host_answers(**v);
  ASSERT_TRUE(s) << s.error().text();
  // The host greets at once, before the viewer may have seen its channel open: nothing is lost,
  // and the opening is reported first.
  ASSERT_TRUE(run_sync(s->channel->send(Bytes{'h', 'e', 'l', 'l', 'o'})));
  ASSERT_TRUE(seen.wait([&] { return !seen.messages.empty(); })) << "the greeting arrived";
  ASSERT_TRUE(seen.wait([&] { return !seen.channel.empty(); })) << "the channel opened";
  EXPECT_EQ(seen.channel, std::vector<bool>{true});
  EXPECT_EQ(s->channel->label(), "rc");

  // Pictures come as the screen changes: keep it changing while they are counted.
  std::optional<zd::testing::Scribbler> scribbling(std::in_place, painter);
  auto keyframe = std::make_shared<std::atomic<bool>>(false);
  auto video = s->video;
  auto stream = screen::Stream::start(std::nullopt, 1920, 1080, 30, 2'000'000, keyframe,
                                      [video](screen::Bytes unit) { (void)video->write_now(unit, 33ms); });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(seen.wait([&] { return seen.units.size() >= 10; }, 60s)) << "access units arrived";
  {
    std::lock_guard l(seen.m);
    // The first unit starts a picture: SPS, PPS, then the IDR slice, in Annex B.
    ASSERT_TRUE(seen.keys.front());
    auto t = nal_types(seen.units.front());
    auto at = [&](int want) { return std::find(t.begin(), t.end(), want) - t.begin(); };
    ASSERT_LT(at(7), at(8)) << "SPS before PPS";
    ASSERT_LT(at(8), at(5)) << "PPS before the IDR";
    EXPECT_LT(static_cast<std::size_t>(at(5)), t.size());
    EXPECT_EQ(std::count(seen.keys.begin(), seen.keys.end(), true), 1) << "later units are deltas";
  }
  // A key frame asked of the host arrives with its parameter sets again.
  keyframe->store(true);
  ASSERT_TRUE(seen.wait([&] { return std::count(seen.keys.begin(), seen.keys.end(), true) >= 2; }, 30s));
  {
    std::lock_guard l(seen.m);
    for (std::size_t i = 0; i < seen.units.size(); ++i)
      if (seen.keys[i]) {
        auto t = nal_types(seen.units[i]);
        EXPECT_NE(std::find(t.begin(), t.end(), 7), t.end()) << "SPS with every key unit";
      }
  }
  stream->reset();
  scribbling.reset();

  // Viewer to host, text and binary.
  ASSERT_TRUE((*v)->send_text(R"({"t":"keyframe"})"));
  ASSERT_TRUE((*v)->send(Bytes{'b', 'i', 'n'}));
  auto got = run_sync(s->channel->recv(), 20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), R"({"t":"keyframe"})");
  got = run_sync(s->channel->recv(), 20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "bin");
  // Host to viewer.
  ASSERT_TRUE(run_sync(s->channel->send(Bytes{'h', 'i'})));
  ASSERT_TRUE(seen.wait([&] { return seen.messages.size() >= 2; }));
  EXPECT_EQ(seen.messages, (std::vector<std::string>{"hello", "hi"}));
  EXPECT_EQ((*v)->state(), PeerState::Connected);
  EXPECT_EQ((*v)->path(), "lan") << "host candidates on both sides";

  // The host ends: the viewer's channel reports its end once.
  auto closing = [](std::shared_ptr<Channel> c) -> rt::Task<bool> {
    co_await c->close();
    co_return true;
  };
  run_sync(closing(s->channel));
  ASSERT_TRUE(seen.wait([&] { return seen.channel.size() >= 2; }));
  EXPECT_EQ(seen.channel, (std::vector<bool>{true, false}));
  EXPECT_FALSE((*v)->send_text("late"));
}

// A meeting point or a host that answers with someone else's fingerprint: the DTLS handshake
// succeeds (GStreamer checks no fingerprint), so the check is ours.
TEST_F(ViewerPeerTest, AHostWhoseCertificateIsNotTheAnswersFingerprintIsCutOff) {
  Seen seen;
  auto v = ViewerPeer::create(loopback_viewer(), seen.callbacks());
  ASSERT_TRUE(v) << v.error().text();
  auto flip = [](std::string a) {
    auto j = nlohmann::json::parse(a);
    std::string sdp = j["sdp"];
    // Every media section names it; all of them are changed alike.
    int changed = 0;
    for (auto at = sdp.find("a=fingerprint:sha-256 "); at != std::string::npos;
         at = sdp.find("a=fingerprint:sha-256 ", at + 1), ++changed) {
      char& c = sdp[at + std::strlen("a=fingerprint:sha-256 ")];
      c = c == 'A' ? 'B' : 'A';
    }
    EXPECT_GT(changed, 0);
    j["sdp"] = sdp;
    return j.dump();
  };
  auto s = host_answers(**v, loopback_host(8s), flip);
  // The host may or may not see its channel open; the viewer never reports one and sends nothing.
  ASSERT_TRUE(seen.wait([&] { return !seen.states.empty() && seen.states.back() == PeerState::Failed; }));
  if (s) (void)run_sync(s->channel->send(Bytes{'x'}));
  std::this_thread::sleep_for(1s);
  std::lock_guard l(seen.m);
  EXPECT_TRUE(seen.channel.empty());
  EXPECT_TRUE(seen.messages.empty());
  EXPECT_TRUE(seen.units.empty());
  EXPECT_EQ((*v)->state(), PeerState::Failed);
  EXPECT_FALSE((*v)->send_text("{}"));
}

TEST_F(ViewerPeerTest, AnswersThatCannotBindTheHostAreRefused) {
  Seen seen;
  auto v = ViewerPeer::create(loopback_viewer(), seen.callbacks());
  ASSERT_TRUE(v) << v.error().text();
  std::string good_sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  std::string fp = "a=fingerprint:sha-256 " + std::string(95, 'A') + "\r\n";
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"not JSON", "v=0"},
      {"an offer", nlohmann::json{{"type", "offer"}, {"sdp", good_sdp}}.dump()},
      {"no fingerprint", nlohmann::json{{"type", "answer"}, {"sdp", good_sdp}}.dump()},
      {"a SHA-1 fingerprint only",
       nlohmann::json{{"type", "answer"}, {"sdp", good_sdp + "a=fingerprint:sha-1 AB:CD\r\n"}}.dump()},
      {"a fingerprint of bad hex", nlohmann::json{{"type", "answer"}, {"sdp", good_sdp + fp}}.dump()},
      {"repeated keys", R"({"type":"answer","type":"answer","sdp":"v=0"})"},
  };
  for (const Case& c : cases) EXPECT_FALSE((*v)->set_answer(c.answer)) << c.name;
}

// The viewer's TURN credentials reach the server as they are, like the host's: a name and password
// holding ":", "@", "/", "#", "?" and "%" once cut the address short.
TEST_F(ViewerPeerTest, TurnCredentialsReachTheServerIntact) {
  const std::string user = "desk:one@example/x", password = "p@ss:w/rd#?%41";
  Viewer turn({password}, "turn_server.py");
  nlohmann::json port = turn.wait_key("port", 10s);
  ASSERT_FALSE(port.is_null());
  Seen seen;
  ViewerOptions opts = loopback_viewer();
  opts.ice_servers.push_back(IceServer{{"turn:127.0.0.1:" + std::to_string(port["port"].get<int>())}, user, password});
  opts.gather_limit = 3s;
  auto v = ViewerPeer::create(opts, seen.callbacks());
  ASSERT_TRUE(v) << v.error().text();
  nlohmann::json got = turn.wait_key("username", 10s);
  ASSERT_FALSE(got.is_null()) << "no authenticated request reached the TURN server";
  EXPECT_EQ(got["username"], user);
  EXPECT_TRUE(got["integrity"].get<bool>()) << "the password arrived changed";
}

TEST_F(ViewerPeerTest, PathKinds) {
  struct Case {
    const char *local, *remote, *kind;
  } cases[] = {{"host", "host", "lan"},   {"relay", "host", "relay"}, {"srflx", "relay", "relay"},
               {"srflx", "host", "internet"}, {"prflx", "prflx", "internet"}, {"", "host", ""}};
  for (const Case& c : cases) EXPECT_EQ(path_kind(c.local, c.remote), c.kind) << c.local << "/" << c.remote;
}

// A viewer that leaves, by Disconnect (close) or by its window going (the peer dropped), ends its
// channel on the host at once, not when the host's silence watch gives up on it.
TEST_F(ViewerPeerTest, TheHostSeesALeavingViewerGoAtOnce) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* how;
    std::function<void(std::shared_ptr<ViewerPeer>&)> leave;
  } cases[] = {
      {"close", [](std::shared_ptr<ViewerPeer>& v) { v->close(); }},
      {"drop", [](std::shared_ptr<ViewerPeer>& v) { v.reset(); }},
  };
  for (auto& c : cases) {
    Seen seen;
    auto v = ViewerPeer::create(loopback_viewer(), seen.callbacks());
    ASSERT_TRUE(v) << v.error().text();
    auto s = host_answers(**v);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(seen.wait([&] { return !seen.channel.empty(); })) << c.how;
    ASSERT_TRUE((*v)->send_text("before"));
    auto got = run_sync(s->channel->recv(), 20s);
    ASSERT_TRUE(got) << c.how;
    auto t0 = Clock::now();
    c.leave(*v);
    auto end = run_sync(s->channel->recv_until(t0 + 20s), 30s);
    EXPECT_EQ(end.status, RecvStatus::Ended) << c.how;
    // A third of the silence watch rules that out; on a starved machine the end took up to 2 s.
    EXPECT_LT(Clock::now() - t0, loopback_host().silence / 3) << c.how << ": the host saw the viewer go after "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
                                     << " ms";
    s->peer->close();
  }
}

TEST_F(ViewerPeerTest, ClosingFreesTheSocketsAndSilencesTheCallbacks) {
  {
    Seen warm;
    auto v = ViewerPeer::create(loopback_viewer(), warm.callbacks());
    ASSERT_TRUE(v);
    auto s = host_answers(**v);
    ASSERT_TRUE(s);
    (*v)->close();
    s->peer->close();
  }
  std::size_t before = open_fds();
  Seen seen;
  auto v = ViewerPeer::create(loopback_viewer(), seen.callbacks());
  ASSERT_TRUE(v);
  auto s = host_answers(**v);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(seen.wait([&] { return !seen.channel.empty(); }));
  EXPECT_GT(open_fds(), before);
  (*v)->close();
  EXPECT_EQ((*v)->state(), PeerState::Closed);
  std::size_t reports;
  {
    std::lock_guard l(seen.m);
    reports = seen.states.size() + seen.channel.size() + seen.messages.size();
  }
  (void)run_sync(s->channel->send(Bytes{'x'}));
  s->peer->close();
  v->reset();
  *s = Session{};
  for (int i = 0; i < 400 && open_fds() > before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_fds(), before);
  std::lock_guard l(seen.m);
  EXPECT_EQ(seen.states.size() + seen.channel.size() + seen.messages.size(), reports) << "nothing after close";
}

}  // namespace
}  // namespace zd::remote
