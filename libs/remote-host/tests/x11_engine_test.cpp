// The session engine with the real X11 media on a private X server split into two monitors: the
// viewer's channel and the video track are fakes, capture, encoding and input are not. What the
// engine sends and what the X server shows (pointer, buttons, keys) are read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "fakes.h"
#include "real_screen.h"
#include "xvfb.h"  // brings Xlib, whose macros clash with the headers above

namespace zd::remote_host::testing {
namespace {

struct XState {
  int x = 0, y = 0;
  unsigned buttons = 0;
  int keys_down = 0;
};

XState query(::Display* d) {
  XState s;
  Window r, c;
  int wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &s.x, &s.y, &wx, &wy, &mask);
  s.buttons = mask & (Button1Mask | Button2Mask | Button3Mask);
  char map[32];
  XQueryKeymap(d, map);
  for (unsigned k = 8; k < 256; ++k)
    if ((map[k / 8] >> (k % 8)) & 1) ++s.keys_down;
  return s;
}

// An H.264 access unit with an IDR slice (NAL type 5).
bool has_idr(const Bytes& unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5) return true;
  return false;
}

TEST(X11Engine, StreamsTakesInputSwitchesDisplaysAndLetsGoOfEverythingAtTheEnd) {
  zd::testing::Xvfb x("2560x720x24");
  zd::testing::Painter painter;
  ASSERT_EQ(std::system("xrandr --setmonitor left 1280/338x720/190+0+0 screen >/dev/null 2>&1 && "
                        "xrandr --setmonitor right 1280/338x720/190+1280+0 none >/dev/null 2>&1"),
            0);
  ::Display* d = painter.dpy();

  Harness h;
  h.pasteboard = nullptr;
  auto screen = std::make_shared<CountingAwake>();
  Desktop desk{screen, nullptr, [] { return std::nullopt; }, h.timing};
  auto done = std::make_shared<std::promise<std::string>>();
  auto reason = done->get_future();
  asio::co_spawn(rt::executor(), run(h.session, h.channel, h.video, h.stop, true, std::move(desk)),
                 [done](std::exception_ptr, std::string r) { done->set_value(std::move(r)); });

  auto sent = h.channel->wait_sent(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"({"t":"hello","os":"linux"})");
  EXPECT_EQ(sent[2], R"({"t":"screen","w":1280,"h":720})");
  auto displays = nlohmann::json::parse(sent[3]);
  ASSERT_EQ(displays["list"].size(), 2u);
  std::uint32_t left = displays["list"][0]["id"], right = displays["list"][1]["id"];
  EXPECT_EQ(displays["current"], left);

  EXPECT_TRUE(eventually([&] { return screen->awake.load() == 1; }));
  // Frames of a changing screen reach the track, the first with a key frame.
  {
    zd::testing::Scribbler changes(painter);
    ASSERT_TRUE(eventually([&] { return h.video->count() >= 5; }, 10s));
  }
  {
    std::lock_guard l(h.video->m);
    EXPECT_TRUE(has_idr(h.video->units[0]));
  }
  // Once the changes stop the still picture goes once more as a key frame, then nothing until the
  // viewer asks for a key frame: then that one, and the picture once more after it.
  auto quiet = [&] {
    for (int i = 0; i < 10; ++i) {
      std::size_t n = h.video->count();
      std::this_thread::sleep_for(1500ms);
      if (h.video->count() == n) return n;
    }
    return std::size_t(0);
  };
  std::size_t still = quiet();
  ASSERT_GT(still, 0u) << "units keep coming from a still screen";
  h.channel->push(R"({"t":"keyframe"})");
  ASSERT_TRUE(eventually([&] { return h.video->count() > still; }));
  EXPECT_EQ(quiet(), still + 2);
  {
    std::lock_guard l(h.video->m);
    EXPECT_TRUE(has_idr(h.video->units[still - 1]));
    EXPECT_TRUE(has_idr(h.video->units[still]));
    EXPECT_FALSE(has_idr(h.video->units[still + 1]));
  }

  // Fractions of the shown display land on it.
  h.channel->push(R"({"t":"move","x":0.25,"y":0.5,"m":0})");
  ASSERT_TRUE(eventually([&] { return query(d).x == 320 && query(d).y == 360; }));
  h.channel->push(nlohmann::json{{"t", "display"}, {"id", right}}.dump());
  sent = h.channel->wait_sent(2, 4);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"t":"screen","w":1280,"h":720})");
  EXPECT_EQ(nlohmann::json::parse(sent[1])["current"], right);
  h.channel->push(R"({"t":"move","x":0.5,"y":0.5,"m":0})");
  ASSERT_TRUE(eventually([&] { return query(d).x == 1920 && query(d).y == 360; }));

  // Held when the session ends: a button and a key, which the end lets go of.
  h.channel->push(R"({"t":"down","x":0.5,"y":0.5,"b":0,"n":1,"m":0})");
  h.channel->push(R"({"t":"key","code":"KeyQ","down":true,"m":0})");
  ASSERT_TRUE(eventually([&] { return query(d).buttons != 0 && query(d).keys_down == 1; }));
  h.channel->close();
  ASSERT_EQ(reason.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "the session ended");
  XState after = query(d);
  EXPECT_EQ(after.buttons, 0u);
  EXPECT_EQ(after.keys_down, 0);
  // The stream is gone with the session: no frame arrives afterwards.
  std::size_t units = h.video->count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.video->count(), units);
}

}  // namespace
}  // namespace zd::remote_host::testing
