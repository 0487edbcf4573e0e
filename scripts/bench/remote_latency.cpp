// Glass-to-glass latency of the remote-desktop host on loopback, run by hand:
//   build/<preset>/libs/remote/remote_latency_bench [rounds]
// A private X server at 1920x1080 shows a pattern; a painter changes a patch of it, the host
// captures, encodes and sends through its WebRTC peer, and the independent viewer (aiortc with
// FFmpeg's decoder) reports the time it decoded the first frame showing the change. Both use the
// monotonic clock. Prints the median and 95th percentile, the frames per second the viewer
// received, the bit rate sent and the host's CPU time per encoded frame.
// Then a moving desktop: a window of text scrolling a line per step at 60 steps per second over the
// whole screen, as a busy terminal does; prints the encoding time per frame (median, 95th
// percentile, worst), the frames encoded and dropped per second and those the viewer decoded.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "remote/peer.h"
#include "rt/tests/run_sync.h"
#include "screen/stream.h"
#include "viewer.h"
#include "xvfb.h"

using namespace zd;
using namespace std::chrono_literals;
using nlohmann::json;
using rt::testing::run_sync;

namespace {

double mono() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Text scrolling over the whole screen: each step moves the window's content up one line and
// writes a new line of random words at the bottom, on an X connection of its own.
class Scroller {
 public:
  static constexpr auto STEP = std::chrono::microseconds(1'000'000 / 60);
  Scroller() {
    dpy_ = XOpenDisplay(nullptr);
    int s = DefaultScreen(dpy_);
    w_ = DisplayWidth(dpy_, s);
    h_ = DisplayHeight(dpy_, s);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(dpy_, s);
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, s), 0, 0, w_, h_, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win_);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    font_ = XLoadQueryFont(dpy_, "fixed");
    if (font_) XSetFont(dpy_, gc_, font_->fid);
    line_h_ = font_ ? font_->ascent + font_->descent : 13;
    for (int y = 0; y < h_; y += line_h_) draw_line(y);
    XSync(dpy_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~Scroller() {
    stop_ = true;
    thread_.join();
    if (font_) XFreeFont(dpy_, font_);
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

 private:
  void draw_line(int y) {
    static const char* words[] = {"build", "ok", "warning:", "src/main.cpp:42", "linking", "0x7ffd", "tests",
                                  "passed", "[====>    ]", "compile", "libs/remote", "12.4 MB/s", "done", "--"};
    std::string line;
    while (line.size() < std::size_t(w_ / 6)) line += std::string(words[rng_() % std::size(words)]) + " ";
    XSetForeground(dpy_, gc_, BlackPixel(dpy_, DefaultScreen(dpy_)));
    XFillRectangle(dpy_, win_, gc_, 0, y, w_, line_h_);
    XSetForeground(dpy_, gc_, 0x30 + (rng_() % 4) * 0x404000 + 0xa0a0a0);
    XDrawString(dpy_, win_, gc_, 2, y + line_h_ - 3, line.data(), int(line.size()));
  }
  void run() {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      XCopyArea(dpy_, win_, win_, gc_, 0, line_h_, w_, h_ - line_h_, 0, 0);
      draw_line(h_ - line_h_);
      XSync(dpy_, False);
      next += STEP;
      std::this_thread::sleep_until(next);
    }
  }
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  GC gc_ = nullptr;
  XFontStruct* font_ = nullptr;
  int w_ = 0, h_ = 0, line_h_ = 13;
  std::mt19937 rng_{7};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool near(const json& s, testing::Rgb c) {
  return std::abs(s[0].get<int>() - int(c.r)) <= 40 && std::abs(s[1].get<int>() - int(c.g)) <= 40 &&
         std::abs(s[2].get<int>() - int(c.b)) <= 40;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
  for (const char* n : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) unsetenv(n);
  testing::Xvfb x("1920x1080x24");
  testing::Painter painter;
  remote::testing::Viewer viewer({"--samples", "0.45,0.45"});
  json offer = viewer.wait_key("offer", 30s);
  remote::PeerOptions opts;
  opts.bind = {"127.0.0.1:0"};
  std::function<rt::Task<remote::Result<void>>(std::string)> send = [&viewer](std::string a) -> rt::Task<remote::Result<void>> {
    viewer.command({{"answer", json::parse(a)}});
    co_return remote::Result<void>{};
  };
  auto s = run_sync(remote::answer_offer(offer["offer"].dump(), opts, send));
  if (!s) {
    std::fprintf(stderr, "no session: %s\n", s.error().text().c_str());
    return 1;
  }
  std::atomic<std::uint64_t> bytes{0}, units{0};
  auto video = s->video;
  auto sink = [&](screen::Bytes u) {
    bytes += u.size();
    ++units;
    (void)video->write_now(u, 33ms);
  };
  auto keyframe = std::make_shared<std::atomic<bool>>(false);
  auto stream = screen::Stream::start(std::nullopt, 1920, 1080, 30, 4'000'000, keyframe, sink);
  if (!stream) {
    std::fprintf(stderr, "no stream: %s\n", stream.error().c_str());
    return 1;
  }
  std::size_t at = 0;
  if (viewer.wait_key("frame", 60s, &at).is_null()) {
    std::fprintf(stderr, "no frame reached the viewer\n");
    return 1;
  }
  const testing::Rgb colours[2] = {{250, 200, 0}, {0, 200, 250}};
  std::vector<double> lat;
  std::mt19937 rng(1);
  double t0 = mono(), cpu0 = cpu_seconds();
  std::uint64_t bytes0 = bytes, units0 = units;
  std::size_t frames0 = at;
  for (int i = 0; i < rounds; ++i) {
    testing::Rgb c = colours[i % 2];
    painter.paint(&c);
    double painted = mono();
    json f = viewer.wait([&](const json& j) { return j.contains("frame") && near(j["frame"]["samples"][0], c); }, 3s, &at);
    if (!f.is_null()) lat.push_back((f["frame"]["t"].get<double>() - painted) * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 200));
  }
  double secs = mono() - t0, cpu = cpu_seconds() - cpu0;
  std::size_t frames = 0;
  viewer.wait([&](const json& j) { frames += j.contains("frame"); return false; }, 0ms, &frames0);
  std::uint64_t sent = units - units0, still_bytes = bytes - bytes0;

  // The moving desktop.
  constexpr auto MOVING = 15s;
  std::optional<Scroller> scroller;
  scroller.emplace();
  std::this_thread::sleep_for(1s);
  auto st0 = (*stream)->stats();
  std::uint64_t bytes_m0 = bytes;
  std::size_t mframes0 = at;
  viewer.wait([](const json&) { return false; }, 0ms, &mframes0);
  double m0 = mono();
  std::this_thread::sleep_for(MOVING);
  auto st1 = (*stream)->stats();
  double msecs = mono() - m0;
  std::size_t mframes = 0;
  viewer.wait([&](const json& j) { mframes += j.contains("frame"); return false; }, 0ms, &mframes0);
  scroller.reset();
  stream->reset();
  std::uint64_t encoded = st1.encoded - st0.encoded, moving_bytes = bytes - bytes_m0;
  std::vector<double> enc_ms;
  for (std::size_t i = st1.encode_us.size() - std::min<std::size_t>(encoded, st1.encode_us.size()); i < st1.encode_us.size(); ++i)
    enc_ms.push_back(st1.encode_us[i] / 1000.0);
  std::sort(enc_ms.begin(), enc_ms.end());
  auto pct_of = [](const std::vector<double>& v, double p) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
  };

  std::sort(lat.begin(), lat.end());
  if (lat.empty()) {
    std::fprintf(stderr, "no change was seen\n");
    return 1;
  }
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, std::size_t(p * double(lat.size() - 1) + 0.5))]; };
  std::printf("glass-to-glass at 1920x1080, %zu of %d changes seen\n", lat.size(), rounds);
  std::printf("  latency median %.1f ms, 95th percentile %.1f ms\n", pct(0.5), pct(0.95));
  std::printf("  frames decoded by the viewer %.1f per second, units sent %.1f per second\n", double(frames) / secs,
              double(sent) / secs);
  std::printf("  bit rate %.0f kbit/s\n", double(still_bytes) * 8 / secs / 1000);
  std::printf("  host CPU %.2f ms per encoded frame (capture, conversion, encoding, sending)\n",
              sent ? cpu * 1000 / double(sent) : 0.0);
  std::printf("moving desktop at 1920x1080 (text scrolling 60 lines per second), %.0f s\n", msecs);
  std::printf("  encoding median %.1f ms, 95th percentile %.1f ms, worst %.1f ms\n", pct_of(enc_ms, 0.5),
              pct_of(enc_ms, 0.95), enc_ms.empty() ? 0.0 : enc_ms.back());
  std::printf("  frames encoded %.1f per second, dropped before encoding %.1f per second, decoded by the viewer %.1f per second\n",
              double(encoded) / msecs, double(st1.dropped - st0.dropped) / msecs, double(mframes) / msecs);
  std::printf("  bit rate %.0f kbit/s\n", double(moving_bytes) * 8 / msecs / 1000);
  rt::shutdown();
  return 0;
}
