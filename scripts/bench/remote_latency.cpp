// Glass-to-glass latency of the remote-desktop host on loopback, run by hand:
//   build/<preset>/libs/remote/remote_latency_bench [rounds]
// A private X server at 1920x1080 shows a pattern; a painter changes a patch of it, the host
// captures, encodes and sends through its WebRTC peer, and the independent viewer (aiortc with
// FFmpeg's decoder) reports the time it decoded the first frame showing the change. Both use the
// monotonic clock. Prints the median and 95th percentile, the frames per second the viewer
// received, the bit rate sent and the host's CPU time per encoded frame.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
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
  std::uint64_t sent = units - units0;
  stream->reset();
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
  std::printf("  bit rate %.0f kbit/s\n", double(bytes - bytes0) * 8 / secs / 1000);
  std::printf("  host CPU %.2f ms per encoded frame (capture, conversion, encoding, sending)\n",
              sent ? cpu * 1000 / double(sent) : 0.0);
  rt::shutdown();
  return 0;
}
