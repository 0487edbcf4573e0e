// Capture of a private X server's screen: the displays it lists, the painted pattern scaled to
// fit and converted to NV12, the pointer drawn in, frames only when the screen changes, and a
// stream's key frames and ending.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "screen/capture.h"
#include "screen/input.h"
#include "screen/stream.h"
#include "xvfb.h"

namespace zd::screen {
namespace {

using namespace std::chrono_literals;
using zd::testing::Painter;
using zd::testing::Rgb;
using zd::testing::Scribbler;
using zd::testing::Xvfb;
using Clock = std::chrono::steady_clock;

// BT.601 video range, as a decoder expects it.
struct Yuv {
  int y, u, v;
};
Yuv yuv(Rgb c) {
  double r = c.r, g = c.g, b = c.b;
  return {int(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255 + 0.5),
          int(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255 + 0.5),
          int(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255 + 0.5)};
}
Yuv at(const Frame& f, double fx, double fy) {
  std::uint32_t x = std::uint32_t(fx * f.width) & ~1u, y = std::uint32_t(fy * f.height) & ~1u;
  const std::uint8_t* uv = f.nv12.data() + std::size_t(f.width) * f.height + std::size_t(y / 2) * f.width + x;
  return {f.nv12[std::size_t(y) * f.width + x], uv[0], uv[1]};
}

// Frames as the capture thread hands them over, waited on by condition.
struct Frames {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Frame> got;
  std::vector<Clock::time_point> when;  // each frame's arrival, before it is stored
  // Copying a whole frame into fresh memory runs on the capture thread and, on a loaded machine,
  // can take longer than the capture itself: tests of timing keep only the rest once they have
  // the picture they need.
  bool keep_pixels = true;
  FrameCallback callback() {
    return [this](const Frame& f) {
      auto came = Clock::now();
      {
        std::lock_guard l(m);
        if (keep_pixels)
          got.push_back(f);
        else
          got.push_back(Frame{f.width, f.height, {}, f.pts_us, f.changed_top, f.changed_bottom});
        when.push_back(came);
      }
      cv.notify_all();
    };
  }
  // The first frame after `after` frames that satisfies `pred`.
  std::optional<Frame> wait(std::size_t after, const std::function<bool(const Frame&)>& pred,
                            std::chrono::seconds limit = 20s) {
    std::unique_lock l(m);
    std::size_t i = after;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; i < got.size(); ++i)
        if (pred(got[i])) return got[i];
      if (cv.wait_until(l, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::size_t count() {
    std::lock_guard l(m);
    return got.size();
  }
  Frame last() {
    std::lock_guard l(m);
    return got.back();
  }
};

bool close_to(Yuv a, Yuv b, int tol = 6) {
  return std::abs(a.y - b.y) <= tol && std::abs(a.u - b.u) <= tol && std::abs(a.v - b.v) <= tol;
}

bool shows_pattern(const Frame& f) {
  const double xs[4] = {0.25, 0.75, 0.75, 0.25}, ys[4] = {0.25, 0.25, 0.75, 0.75};
  for (int q = 0; q < 4; ++q)
    if (!close_to(at(f, xs[q], ys[q]), yuv(Painter::QUARTERS[q]))) return false;
  return true;
}

class CaptureTest : public ::testing::Test {
 protected:
  Xvfb x;
};

TEST_F(CaptureTest, TheScreenIsOneDisplayAndMissingDisplaysAreNamed) {
  auto all = displays();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].width, 2560);
  EXPECT_EQ((*all)[0].height, 1440);
  auto same = find_display((*all)[0].id);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->width, 2560);
  auto none = Capture::start((*all)[0].id + 12345, 1920, 1080, 30, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), NO_DISPLAY);
  EXPECT_EQ(find_display((*all)[0].id + 1).error(), NO_DISPLAY);
}

TEST_F(CaptureTest, ThePaintedPatternArrivesScaledToFitAsNv12) {
  Painter painter;
  Frames frames;
  auto cap = Capture::start(std::nullopt, 1920, 1080, 30, frames.callback());
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ((*cap)->width(), 1920u);
  EXPECT_EQ((*cap)->height(), 1080u);
  auto f = frames.wait(0, shows_pattern);
  ASSERT_TRUE(f) << "no frame showed the four quarters";
  EXPECT_EQ(f->width, 1920u);
  EXPECT_EQ(f->nv12.size(), 1920u * 1080 * 3 / 2);
  // A change on the screen reaches the next frames.
  Rgb marker{250, 200, 0};
  std::size_t before = frames.count();
  painter.paint(&marker);
  // Sampled beside the centre, where the pointer sits at start.
  auto changed = frames.wait(before, [&](const Frame& fr) { return close_to(at(fr, 0.45, 0.45), yuv(marker)); });
  ASSERT_TRUE(changed);
  // Unscaled when the display fits.
  Frames full;
  auto big = Capture::start(std::nullopt, 4000, 4000, 30, full.callback());
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->width(), 2560u);
  EXPECT_EQ((*big)->height(), 1440u);
  ASSERT_TRUE(full.wait(0, [](const Frame& fr) { return fr.width == 2560 && fr.height == 1440; }));
}

TEST_F(CaptureTest, ThePointerIsDrawnIntoTheFrames) {
  Painter painter;
  ::Display* d = painter.dpy();
  // The root window's default pointer image, at a known place inside the red quarter.
  XTestFakeMotionEvent(d, DefaultScreen(d), 600, 300, CurrentTime);
  XSync(d, False);
  Frames frames;
  auto cap = Capture::start(std::nullopt, 2560, 1440, 30, frames.callback());
  ASSERT_TRUE(cap);
  auto differs_near = [](const Frame& f, int px, int py) {
    Yuv red = yuv(Painter::QUARTERS[0]);
    int n = 0;
    for (int y = py - 12; y <= py + 12; ++y)
      for (int x = px - 12; x <= px + 12; ++x)
        if (!close_to(at(f, double(x) / f.width, double(y) / f.height), red, 20)) ++n;
    return n;
  };
  auto with = frames.wait(0, [&](const Frame& f) { return shows_pattern(f) && differs_near(f, 600, 300) > 10; });
  ASSERT_TRUE(with) << "no pointer drawn at (600, 300)";
  EXPECT_EQ(differs_near(*with, 300, 150), 0) << "nothing drawn where the pointer is not";
  // It follows the pointer. Counted before the move: the frame it brings may come before the move
  // call returns, and a still screen brings no other.
  std::size_t before = frames.count();
  XTestFakeMotionEvent(d, DefaultScreen(d), 300, 150, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(frames.wait(before, [&](const Frame& f) { return differs_near(f, 300, 150) > 10 && differs_near(f, 600, 300) == 0; }));
}

// Frames follow the screen: none while it is still, one at once for a change after a quiet spell
// (even at one frame per second), and a steady stream of changes no faster than the frame rate.
// Timed by what the capture controls: a change from when the server has drawn it (on a loaded
// machine the drawing request alone can wait longer than the capture takes to answer it), and the
// stream's pace by the moments the capture read its frames, not by when they reached us.
TEST_F(CaptureTest, FramesComeWhenTheScreenChangesAtMostAtTheFrameRate) {
  Painter painter;
  // A capture whose first picture has come, after `quiet` more with nothing changing.
  auto settled = [&](Frames& frames, std::uint32_t fps, std::chrono::milliseconds quiet) {
    painter.paint();
    auto cap = Capture::start(std::nullopt, 1920, 1080, fps, frames.callback());
    if (!cap) {
      ADD_FAILURE() << cap.error();
      return std::unique_ptr<Capture>();
    }
    if (!frames.wait(0, shows_pattern)) {
      ADD_FAILURE() << "no first picture";
      return std::unique_ptr<Capture>();
    }
    {
      std::lock_guard l(frames.m);
      frames.keep_pixels = false;
    }
    std::this_thread::sleep_for(quiet);
    return std::move(*cap);
  };
  auto any = [](const Frame&) { return true; };
  {
    SCOPED_TRACE("a still screen");
    Frames frames;
    auto cap = settled(frames, 30, 300ms);
    ASSERT_TRUE(cap);
    std::size_t before = frames.count();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(frames.count(), before);
  }
  {
    SCOPED_TRACE("a change after a quiet spell");
    Frames frames;
    // Over a second since the last frame each time: a capture that waited for a period to pass
    // would bring each change up to a second late. A loaded machine can hold the capture thread
    // back a few hundred ms as well, but not every time: the quickest answer is the capture's own.
    auto cap = settled(frames, 1, 1200ms);
    ASSERT_TRUE(cap);
    const Rgb colours[] = {{250, 200, 0}, {0, 200, 250}, {120, 20, 160}};
    std::vector<std::chrono::milliseconds> late;
    for (std::size_t i = 0; i < std::size(colours); ++i) {
      if (i > 0) std::this_thread::sleep_for(1200ms);
      std::size_t before = frames.count();
      painter.fill(colours[i], 100, 100, 50, 50);  // back once the server has drawn it
      auto drawn = Clock::now();
      ASSERT_TRUE(frames.wait(before, any)) << "no frame for change " << i;
      {
        std::lock_guard l(frames.m);
        late.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(frames.when[before] - drawn));
      }
      std::this_thread::sleep_until(std::max(Clock::now(), drawn + 600ms));
      EXPECT_EQ(frames.count(), before + 1) << "change " << i;
    }
    EXPECT_LE(*std::min_element(late.begin(), late.end()), 300ms)
        << "ms late: " << late[0].count() << ", " << late[1].count() << ", " << late[2].count();
  }
  {
    SCOPED_TRACE("a burst of changes");
    Frames frames;
    auto cap = settled(frames, 10, 300ms);
    ASSERT_TRUE(cap);
    std::size_t before = frames.count();
    const std::size_t n = 10;
    {
      Scribbler changes(painter, 5ms);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(frames.wait(before + i, any)) << "frames stopped after " << i << " while the screen kept changing";
    }
    std::vector<std::int64_t> read_us;
    {
      std::lock_guard l(frames.m);
      for (std::size_t i = before; i < before + n; ++i) read_us.push_back(frames.got[i].pts_us);
    }
    // Never faster than the rate, and at it whenever the machine lets the capture run on time: a
    // capture that skipped a period between reads would have no gap under one and a half.
    std::int64_t fastest = INT64_MAX;
    for (std::size_t i = 1; i < n; ++i) {
      std::int64_t gap = read_us[i] - read_us[i - 1];
      EXPECT_GE(gap, 100'000) << i;
      fastest = std::min(fastest, gap);
    }
    EXPECT_LT(fastest, 150'000) << "no two frames of the stream were read a period apart";
  }
}

// Only the rows that changed (and those the pointer left or reached) are read into the kept frame;
// after changes here and there and a moving pointer it still equals a whole new read, scaled or not.
TEST_F(CaptureTest, AFrameMadeOfChangedRowsEqualsAWholeRead) {
  Painter painter;
  ::Display* d = painter.dpy();
  for (std::uint32_t max_w : {1920u, 2560u}) {
    SCOPED_TRACE(max_w);
    painter.paint();
    Frames kept;
    auto cap = Capture::start(std::nullopt, max_w, 1440, 30, kept.callback());
    ASSERT_TRUE(cap) << cap.error();
    ASSERT_TRUE(kept.wait(0, shows_pattern));
    const Rgb colours[] = {{250, 200, 0}, {0, 200, 250}, {120, 20, 160}};
    for (int i = 0; i < 9; ++i) {
      // Rows that are odd, at the edges, and beside the pointer.
      painter.fill(colours[i % 3], 37 * i, 157 * i + 1, 301, 3 + 13 * i);
      XTestFakeMotionEvent(d, DefaultScreen(d), 200 + 211 * i, 100 + 139 * i, CurrentTime);
      XSync(d, False);
      std::this_thread::sleep_for(50ms);
    }
    painter.fill(colours[0], 2560 - 40, 1440 - 3, 40, 3);
    std::this_thread::sleep_for(400ms);
    Frame a = kept.last();
    {
      // Each frame differs from the one before only in the rows it names.
      std::lock_guard l(kept.m);
      for (std::size_t i = 1; i < kept.got.size(); ++i) {
        const Frame& p = kept.got[i - 1];
        const Frame& f = kept.got[i];
        ASSERT_LE(f.changed_top, f.changed_bottom);
        ASSERT_LE(f.changed_bottom, f.height);
        std::size_t outside = 0;
        for (std::uint32_t y = 0; y < f.height; ++y) {
          if (y >= f.changed_top && y < f.changed_bottom) continue;
          for (std::uint32_t x = 0; x < f.width; ++x) outside += p.nv12[std::size_t(y) * f.width + x] != f.nv12[std::size_t(y) * f.width + x];
        }
        const std::size_t luma = std::size_t(f.width) * f.height;
        for (std::uint32_t y = 0; y < f.height / 2; ++y) {
          if (y >= f.changed_top / 2 && y < (f.changed_bottom + 1) / 2) continue;
          for (std::uint32_t x = 0; x < f.width; ++x)
            outside += p.nv12[luma + std::size_t(y) * f.width + x] != f.nv12[luma + std::size_t(y) * f.width + x];
        }
        EXPECT_EQ(outside, 0u) << "frame " << i << " rows " << f.changed_top << ".." << f.changed_bottom;
      }
    }
    Frames fresh;
    auto whole = Capture::start(std::nullopt, max_w, 1440, 30, fresh.callback());
    ASSERT_TRUE(whole);
    auto b = fresh.wait(0, [](const Frame&) { return true; });
    ASSERT_TRUE(b);
    ASSERT_EQ(a.nv12.size(), b->nv12.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < a.nv12.size(); ++i) off += std::abs(int(a.nv12[i]) - int(b->nv12[i])) > 1;
    EXPECT_EQ(off, 0u) << "bytes that differ from a whole read";
  }
}

TEST_F(CaptureTest, AStreamStartsWithAKeyFrameHonoursTheFlagAndStopsCallingItsSink) {
  Painter painter;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Bytes> units;
  std::vector<Clock::time_point> came;
  auto keyframe = std::make_shared<std::atomic<bool>>(false);
  auto sink = [&](Bytes b) {
    {
      std::lock_guard l(m);
      units.push_back(std::move(b));
      came.push_back(Clock::now());
    }
    cv.notify_all();
  };
  auto is_idr = [](const Bytes& b) { return b.size() > 4 && (b[4] & 0x1F) == 7; };
  // A key frame that nobody asked for is right only as the settling picture, after a second without
  // one: a loaded machine can hold the scribbler back that long.
  auto settling = [&](std::size_t i) { return i > 0 && came[i] - came[i - 1] >= Stream::SETTLE; };
  auto wait_units = [&](std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return units.size() >= n; });
  };
  auto s = Stream::start(std::nullopt, 1920, 1080, 30, 2'000'000, keyframe, sink);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->width(), 1920u);
  {
    Scribbler changes(painter);
    ASSERT_TRUE(wait_units(5));
  }
  {
    std::lock_guard l(m);
    EXPECT_TRUE(is_idr(units[0]));
    for (std::size_t i = 1; i < 5; ++i) EXPECT_FALSE(is_idr(units[i]) && !settling(i)) << i;
  }
  ASSERT_TRUE((*s)->set_bitrate(500'000));
  std::size_t before;
  {
    std::lock_guard l(m);
    before = units.size();
  }
  {
    Scribbler changes(painter);
    keyframe->store(true);
    ASSERT_TRUE(wait_units(before + 3));
  }
  {
    std::lock_guard l(m);
    // Exactly one key frame answers the flag, and the flag is consumed.
    std::size_t idrs = 0, settled = 0;
    for (std::size_t i = before; i < units.size(); ++i) {
      idrs += is_idr(units[i]);
      settled += is_idr(units[i]) && settling(i);
    }
    EXPECT_GE(idrs, 1u);
    EXPECT_LE(idrs - settled, 1u);
    EXPECT_FALSE(keyframe->load());
  }
  // Once the changes stop, the still picture goes once more as a key frame, and then nothing; a key
  // frame asked for meanwhile comes at once, and the picture once more after it (not a key frame).
  auto count = [&] {
    std::lock_guard l(m);
    return units.size();
  };
  auto quiet = [&] {  // the number of units once none came for longer than the settling takes
    for (int i = 0; i < 10; ++i) {
      std::size_t n = count();
      std::this_thread::sleep_for(1500ms);
      if (count() == n) return n;
    }
    return std::size_t(0);
  };
  before = quiet();
  ASSERT_GT(before, 0u) << "units keep coming from a still screen";
  {
    std::lock_guard l(m);
    EXPECT_TRUE(is_idr(units.back())) << "the still picture did not go again as a key frame";
  }
  keyframe->store(true);
  (*s)->refresh();
  ASSERT_TRUE(wait_units(before + 1));
  EXPECT_EQ(quiet(), before + 2);
  {
    std::lock_guard l(m);
    EXPECT_TRUE(is_idr(units[before]));
    EXPECT_FALSE(is_idr(units.back()));
  }
  s->reset();
  std::size_t after;
  {
    std::lock_guard l(m);
    after = units.size();
  }
  std::this_thread::sleep_for(200ms);
  std::lock_guard l(m);
  EXPECT_EQ(units.size(), after) << "no unit after the stream was dropped";
}

// A sink that takes 200 ms per unit (a slow encoder or a full send queue) does not slow capture of
// a changing screen down: capture goes on at its rate, the encoder takes the newest frame each
// time, and the frames it had no time for are dropped, not queued.
TEST_F(CaptureTest, ASlowEncoderDoesNotHoldCaptureBack) {
  Painter painter;
  std::atomic<int> units{0};
  auto slow = [&](Bytes) {
    ++units;
    std::this_thread::sleep_for(200ms);
  };
  auto s = Stream::start(std::nullopt, 640, 360, 30, 500'000, nullptr, slow);
  ASSERT_TRUE(s) << s.error();
  {
    Scribbler changes(painter);
    std::this_thread::sleep_for(2s);
  }
  auto st = (*s)->stats();
  s->reset();
  EXPECT_LE(st.encoded, 12u);
  // A capture that waited for the encoder would be at most two frames ahead of it; a busy machine
  // captures fewer than 60 frames in two seconds, but still far more than the encoder takes.
  EXPECT_GE(st.captured, st.encoded + 10) << "capture waited for the encoder";
  // Beside those encoded and dropped, at most one waits and one is being encoded.
  EXPECT_GE(st.dropped + 2, st.captured - st.encoded);
  EXPECT_EQ(st.encode_us.size(), st.encoded);
}

// The X server goes away under a running stream and an injector (the login screen's display does so
// at login): Xlib would end the process; instead the stream ends with its sentence, once, and
// everything of ours keeps working. No other X connection may be open here, as the toolkit's
// handler would still end the process for one of those.
TEST(XServerLoss, TheStreamEndsWithASentenceAndTheProcessLivesOn) {
  Xvfb x("1280x720x24");
  // A toolkit's handler, set before the stream starts, ends the process on a broken connection.
  XSetIOErrorHandler([](::Display*) -> int { _exit(3); });
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> ends;
  std::atomic<int> units{0};
  auto on_end = [&](std::string_view why) {
    {
      std::lock_guard l(m);
      ends.emplace_back(why);
    }
    cv.notify_all();
  };
  // A slow sink (a congested link) keeps the encoder busy with a frame it took before the server
  // goes: that unit must reach the sink before the end is told, or never.
  auto slow_sink = [&](Bytes) {
    std::this_thread::sleep_for(100ms);
    ++units;
  };
  auto s = Stream::start(std::nullopt, 1280, 720, 30, 1'000'000, nullptr, slow_sink, on_end);
  ASSERT_TRUE(s) << s.error();
  auto inj = Injector::create(std::nullopt);
  ASSERT_TRUE(inj) << inj.error();
  // Nothing here changes the screen (no other connection): each refresh is one frame. The last
  // refreshes leave a frame waiting, which the encoder takes as soon as it is free.
  for (int i = 0; i < 1000 && units.load() < 3; ++i) {
    (*s)->refresh();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(units.load(), 3);
  EXPECT_FALSE((*s)->ended());

  x.kill_now();
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return !ends.empty(); })) << "the stream did not report its end";
  }
  EXPECT_EQ((*s)->ended(), std::string(LOST_DISPLAY));
  // Input on the lost server does nothing and returns.
  (*inj)->apply(remote_proto::input::Key{"KeyA", true, 1});
  (*inj)->apply(remote_proto::input::Move{0.5, 0.5, 0});
  int after = units.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(units.load(), after) << "nothing is sent after the end";
  inj->reset();
  s->reset();
  std::lock_guard l(m);
  EXPECT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], LOST_DISPLAY);
}

}  // namespace
}  // namespace zd::screen
