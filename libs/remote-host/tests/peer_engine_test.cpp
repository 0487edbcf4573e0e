// The session engine on the host peer's real data channel and video track, against the independent
// viewer (aiortc and PyAV) on loopback, with a private X server's screen: the greeting, decoded
// frames, a chat line and a file from the viewer, and an end by the stop flag after which the
// engine no longer reads the channel that is still open.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fakes.h"
#include "real_screen.h"
#include "remote/peer.h"
#include "support.h"
#include "viewer.h"
#include "xvfb.h"  // brings Xlib, whose macros clash with the headers above

// As in the peer's own tests: GLib's load-time buffer and OpenSSL's per-thread state of GStreamer's
// DTLS threads stay for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:CRYPTO_zalloc\n"; }
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zd::remote_host::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using remote::testing::run_sync;
using remote::testing::Viewer;
using Clock = std::chrono::steady_clock;

remote::Result<remote::Session> answer_directly(Viewer& viewer) {
  json offer = viewer.wait_key("offer", 30s);
  if (offer.is_null()) throw std::runtime_error("the viewer made no offer");
  remote::PeerOptions opts;
  opts.bind = {"127.0.0.1:0"};
  std::function<rt::Task<remote::Result<void>>(std::string)> send =
      [&viewer](std::string a) -> rt::Task<remote::Result<void>> {
    viewer.command({{"answer", json::parse(a)}});
    co_return remote::Result<void>{};
  };
  return run_sync(remote::answer_offer(offer["offer"].dump(), opts, send));
}

json msg_from_host(Viewer& v, const std::string& t, std::size_t* from) {
  return v.wait(
      [&](const json& j) { return j.contains("msg") && json::parse(j["msg"].get<std::string>())["t"] == t; },
      20s, from);
}

TEST(PeerEngine, ViewerSeesTheScreenChatsSendsAFileAndTheEndedEngineLetsGoOfTheChannel) {
  remote::testing::clear_proxy_env();
  zd::testing::Xvfb x("1280x720x24");
  zd::testing::Painter painter;
  char tmpl[] = "/tmp/zd-peer-engine-XXXXXX";
  fs::path downloads = mkdtemp(tmpl);

  Viewer viewer;
  auto s = answer_directly(viewer);
  ASSERT_TRUE(s) << s.error().text();

  Harness h;  // its sink, stop flag and timing; the channel and track are the peer's
  auto screen = std::make_shared<CountingAwake>();
  Desktop desk{screen, nullptr, [downloads] { return std::optional<fs::path>(downloads); }, h.timing};
  desk.timing.tick = std::chrono::milliseconds(1'000);
  auto done = std::make_shared<std::promise<std::string>>();
  auto reason = done->get_future();
  asio::co_spawn(rt::executor(),
                 run(h.session, channel_of(s->channel), video_of(s->video), h.stop, true, std::move(desk)),
                 [done](std::exception_ptr, std::string r) { done->set_value(std::move(r)); });

  std::size_t at = 0;
  auto hello = msg_from_host(viewer, "hello", &at);
  ASSERT_FALSE(hello.is_null());
  EXPECT_EQ(hello["msg"], R"({"t":"hello","os":"linux"})");
  auto screen_msg = msg_from_host(viewer, "screen", &at);
  ASSERT_FALSE(screen_msg.is_null());
  EXPECT_EQ(screen_msg["msg"], R"({"t":"screen","w":1280,"h":720})");
  auto frame = viewer.wait([](const json& j) { return j.contains("frame") && j["frame"]["w"] == 1280; }, 30s);
  ASSERT_FALSE(frame.is_null()) << "the viewer decoded no frame";

  viewer.command({{"send", R"({"t":"chat","text":"  hello from the viewer "})"}});
  const std::string body = "the file's bytes\n";
  viewer.command(
      {{"send", json{{"t", "file"}, {"id", 3}, {"name", "note.txt"}, {"size", body.size()}}.dump()}});
  viewer.command({{"send", json{{"t", "chunk"}, {"id", 3}, {"data", b64_encode(as_bytes(body))}}.dump()}});
  viewer.command({{"send", R"({"t":"filedone","id":3})"}});
  auto saved = msg_from_host(viewer, "filesaved", &at);
  ASSERT_FALSE(saved.is_null());
  EXPECT_EQ(saved["msg"], R"({"t":"filesaved","id":3,"name":"note.txt"})");
  auto ev = h.wait_events(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<sink::Chat>(ev[0]).text, "hello from the viewer");
  EXPECT_EQ(std::get<sink::Received>(ev[1]).path, downloads / "note.txt");
  std::ifstream f(downloads / "note.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), body);

  // Ended by the stop flag while the viewer stays: the engine answers within its tick and leaves
  // the channel to whoever owns it, without a reader of its own still waiting on it.
  auto t0 = Clock::now();
  h.stop->store(true);
  ASSERT_EQ(reason.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "the session ended");
  EXPECT_LT(Clock::now() - t0, 1500ms);
  std::this_thread::sleep_for(500ms);  // longer than the adapter's receive slice
  viewer.command({{"send", "after the end"}});
  auto r = run_sync(s->channel->recv_until(Clock::now() + 10s), std::chrono::seconds(20));
  ASSERT_EQ(r.status, remote::RecvStatus::Message);
  EXPECT_EQ(std::string(r.msg.begin(), r.msg.end()), "after the end");
  run_sync(s->channel->close());
  fs::remove_all(downloads);
}

// Key frames asked for over RTCP rather than on the channel, on a still screen so that nothing else
// sends a picture: each request brings an IDR soon, and a viewer that keeps asking gets at most one
// per interval however fast it asks.
TEST(PeerEngine, KeyFramesAskedOverRtcpComeAtOnceAndAtMostOncePerInterval) {
  remote::testing::clear_proxy_env();
  zd::testing::Xvfb x("1280x720x24");
  zd::testing::Painter painter;
  Viewer viewer;
  auto s = answer_directly(viewer);
  ASSERT_TRUE(s) << s.error().text();
  Harness h;
  auto screen = std::make_shared<CountingAwake>();
  Desktop desk{screen, nullptr, {}, h.timing};
  auto done = std::make_shared<std::promise<std::string>>();
  auto reason = done->get_future();
  asio::co_spawn(rt::executor(), run(h.session, channel_of(s->channel), video_of(s->video), h.stop, true, std::move(desk)),
                 [done](std::exception_ptr, std::string r) { done->set_value(std::move(r)); });
  ASSERT_FALSE(viewer.wait_key("frame", 30s).is_null()) << "the viewer decoded no frame";

  struct Row {
    const char* what;
    int pli, fir;
    double every;  // seconds between requests
  };
  const Row rows[] = {
      {"one PLI", 1, 0, 0},
      {"one FIR", 0, 1, 0},
      {"PLIs every 20 ms for 2 s", 100, 0, 0.02},
      {"FIRs every 40 ms for 2 s", 0, 50, 0.04},
  };
  std::size_t at = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Still: no picture for longer than the stream's settling second.
    while (!viewer.wait_key("frame", 1500ms, &at).is_null()) {
    }
    std::size_t from = at;
    viewer.command({{"pli", row.pli}, {"fir", row.fir}, {"every", row.every}});
    json asked = viewer.wait_key("asked", 30s, &at);
    ASSERT_FALSE(asked.is_null());
    ASSERT_EQ(asked["asked"], row.pli + row.fir);
    // The last picture reaches the decoder with the stream's settling picture a second later.
    std::this_thread::sleep_for(2500ms);
    int idrs = 0;
    viewer.wait(
        [&](const json& j) {
          if (j.contains("frame"))
            for (const json& u : j["frame"]["units"])
              idrs += std::ranges::any_of(u["types"], [](const json& t) { return t == 5; });  // of any slices
          return false;
        },
        0ms, &from);
    double secs = asked["secs"];
    // One request served per interval of the time the requests took; one more for the edges.
    int bound = static_cast<int>(secs / std::chrono::duration<double>(KEY_ASK_INTERVAL).count()) + 2;
    EXPECT_GE(idrs, 1) << "no key frame after the request";
    EXPECT_LE(idrs, bound) << "over " << secs << " s";
    at = std::max(at, from);
  }
  h.stop->store(true);
  ASSERT_EQ(reason.wait_for(5s), std::future_status::ready);
  run_sync(s->channel->close());
}

}  // namespace
}  // namespace zd::remote_host::testing
