// The encoder's output read back by OpenH264, a decoder that takes constrained baseline only: the
// picture survives, IDRs bring their parameter sets, forced key frames and bit-rate changes are
// honoured, and the level is the one that fits.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <random>
#include <stdexcept>

#include "screen/capture.h"
#include "screen/encoder.h"

namespace zd::screen {
namespace {

// NAL unit types of an Annex B unit, in order.
std::vector<int> nal_types(const Bytes& b) {
  std::vector<int> t;
  for (std::size_t i = 0; i + 4 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
      t.push_back(b[i + 4] & 0x1F);
      i += 3;
    }
  return t;
}

// Four flat quarters of luma 40, 100, 160, 220 with neutral chroma.
Frame quarters(std::uint32_t w, std::uint32_t h) {
  Frame f;
  f.width = w;
  f.height = h;
  f.nv12.assign(std::size_t(w) * h * 3 / 2, 128);
  const std::uint8_t ys[4] = {40, 100, 160, 220};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) f.nv12[std::size_t(y) * w + x] = ys[(y >= h / 2) * 2 + (x >= w / 2)];
  return f;
}

Frame noise(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
  Frame f;
  f.width = w;
  f.height = h;
  f.nv12.resize(std::size_t(w) * h * 3 / 2);
  for (auto& b : f.nv12) b = static_cast<std::uint8_t>(rng());
  return f;
}

// A desktop-like picture: a side panel, and lines of small dark glyphs with soft edges on a light
// page, as text is drawn.
Frame desktop(std::uint32_t w, std::uint32_t h) {
  Frame f;
  f.width = w;
  f.height = h;
  f.nv12.assign(std::size_t(w) * h * 3 / 2, 128);
  std::vector<int> px(std::size_t(w) * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) px[std::size_t(y) * w + x] = x < w / 4 ? 200 : 235;
  std::mt19937 rng(3);
  for (std::uint32_t line = 8; line + 16 < h; line += 20)
    for (std::uint32_t x = w / 4 + 8; x + 12 < w - 8; x += 12) {
      std::uint32_t glyph = rng();
      for (std::uint32_t gy = 0; gy < 14; ++gy)
        for (std::uint32_t gx = 0; gx < 10; ++gx)
          if (glyph >> ((gy / 2) * 5 + gx / 2) % 32 & 1) px[std::size_t(line + gy) * w + x + gx] = 90;
    }
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      int sum = 0, n = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          std::int64_t yy = std::int64_t(y) + dy, xx = std::int64_t(x) + dx;
          if (yy < 0 || xx < 0 || yy >= h || xx >= w) continue;
          sum += px[std::size_t(yy) * w + std::size_t(xx)];
          ++n;
        }
      f.nv12[std::size_t(y) * w + x] = std::uint8_t(sum / n);
    }
  return f;
}

class Decoder {
 public:
  Decoder() {
    EXPECT_EQ(WelsCreateDecoder(&d_), 0);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    EXPECT_EQ(d_->Initialize(&p), 0);
  }
  ~Decoder() {
    d_->Uninitialize();
    WelsDestroyDecoder(d_);
  }
  // Decodes one access unit; the picture's luma at (x, y) fractions when one came out.
  struct Out {
    bool ok = false;
    int w = 0, h = 0;
    std::vector<int> luma;
  };
  Out decode(const Bytes& unit, const std::vector<std::pair<double, double>>& at) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    Out o;
    DECODING_STATE st = d_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    if (st != dsErrorFree || info.iBufferStatus != 1) return o;
    o.ok = true;
    o.w = info.UsrData.sSystemBuffer.iWidth;
    o.h = info.UsrData.sSystemBuffer.iHeight;
    int stride = info.UsrData.sSystemBuffer.iStride[0];
    for (auto [fx, fy] : at) o.luma.push_back(planes[0][int(fy * o.h) * stride + int(fx * o.w)]);
    return o;
  }

 private:
  ISVCDecoder* d_ = nullptr;
};

TEST(H264Level, TheSmallestLevelThatHoldsSizeRateAndBitRate) {
  struct Case {
    std::uint32_t w, h, fps;
    std::int64_t bitrate;
    int level;
  };
  const Case cases[] = {
      {1920, 1080, 30, 0, 40},         {1280, 720, 30, 0, 31},        {1670, 1080, 30, 0, 40},
      {640, 480, 30, 0, 30},           {320, 240, 30, 0, 13},         {1920, 1080, 60, 0, 42},
      {1280, 720, 30, 16'000'000, 32}, {3840, 2160, 30, 0, 51},       {7680, 4320, 60, 0, 0},
      // A 16 x 2048 strip has few macroblocks but a side longer than level 3.0 allows.
      {16, 2048, 30, 0, 31},
  };
  for (const Case& c : cases) EXPECT_EQ(h264_level(c.w, c.h, c.fps, c.bitrate), c.level) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(Encoder, ABaselineOnlyDecoderReadsThePictureAndEveryIdrBringsItsParameterSets) {
  std::vector<Bytes> units;
  auto enc = Encoder::create(640, 360, 30, 1'000'000, [&](Bytes b) { units.push_back(std::move(b)); });
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ((*enc)->level(), 30);
  Frame f = quarters(640, 360);
  for (int i = 0; i < 75; ++i) {
    f.pts_us = i * 33333;
    ASSERT_TRUE((*enc)->encode(f, i == 0 || i == 10));
    ASSERT_EQ(units.size(), std::size_t(i + 1)) << "no frame is held back";
  }
  // The stream's own sequence parameter set: constrained baseline at the chosen level.
  const Bytes& first = units[0];
  ASSERT_GE(first.size(), 8u);
  EXPECT_EQ(first[4] & 0x1F, 7);
  EXPECT_EQ(first[5], 66) << "profile_idc baseline";
  EXPECT_TRUE(first[6] & 0x40) << "constraint_set1: constrained baseline";
  EXPECT_EQ(first[7], 30) << "level_idc";

  Decoder dec;
  std::vector<std::pair<double, double>> at{{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto types = nal_types(units[i]);
    bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    bool sets = types.size() >= 2 && types[0] == 7 && types[1] == 8;
    EXPECT_EQ(idr, sets) << "unit " << i;
    EXPECT_EQ(std::count(types.begin(), types.end(), 7), idr ? 1 : 0) << "unit " << i;
    // Forced at 0 and 10; the interval (60) counts from the last one.
    if (i == 0 || i == 10) {
      EXPECT_TRUE(idr) << "unit " << i;
    } else if (i < 60) {
      EXPECT_FALSE(idr) << "unit " << i;
    }
    auto out = dec.decode(units[i], at);
    ASSERT_TRUE(out.ok) << "unit " << i;
    ASSERT_EQ(out.w, 640);
    ASSERT_EQ(out.h, 360);
    const int want[4] = {40, 100, 160, 220};
    for (int q = 0; q < 4; ++q) EXPECT_NEAR(out.luma[q], want[q], 6) << "unit " << i << " quarter " << q;
  }
  bool later_idr = false;
  for (std::size_t i = 11; i <= 70; ++i) {
    auto t = nal_types(units[i]);
    later_idr |= std::find(t.begin(), t.end(), 5) != t.end();
  }
  EXPECT_TRUE(later_idr) << "a key frame at least every 2 x frame rate";
}

// Bits of a sequence parameter set, emulation prevention bytes taken out.
class SpsBits {
 public:
  explicit SpsBits(const Bytes& nal) {
    for (std::size_t i = 0; i < nal.size(); ++i) {
      if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      b_.push_back(nal[i]);
    }
  }
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      if (pos_ / 8 >= b_.size()) throw std::out_of_range("past the end of the parameter set");
      v = v << 1 | (b_[pos_ / 8] >> (7 - pos_ % 8) & 1);
    }
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  }

 private:
  std::vector<std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// The stream says how its colours were made (BT.601's matrix, limited range, as capture converts),
// so that a decoder does not guess BT.709 for a picture this size and shift every colour.
TEST(Encoder, TheStreamSaysWhichMatrixItsColoursWereConvertedWith) {
  std::vector<Bytes> units;
  auto enc = Encoder::create(1920, 1080, 30, 4'000'000, [&](Bytes b) { units.push_back(std::move(b)); });
  ASSERT_TRUE(enc) << enc.error();
  Frame f = quarters(1920, 1080);
  ASSERT_TRUE((*enc)->encode(f, true));
  ASSERT_FALSE(units.empty());
  const Bytes& u0 = units[0];
  ASSERT_EQ(u0[4] & 0x1F, 7);
  std::size_t end = 5;
  while (end + 3 < u0.size() && !(u0[end] == 0 && u0[end + 1] == 0 && u0[end + 2] <= 1)) ++end;
  SpsBits r(Bytes(u0.begin() + 5, u0.begin() + std::ptrdiff_t(end)));
  ASSERT_EQ(r.u(8), 66u);  // baseline: no chroma format or scaling lists follow
  r.u(16);                 // constraints, level
  r.ue();                  // sps id
  r.ue();                  // log2 max frame num - 4
  auto poc = r.ue();
  if (poc == 0) r.ue();
  ASSERT_NE(poc, 1u);
  r.ue();   // reference frames
  r.u(1);   // gaps allowed
  r.ue();   // width in macroblocks - 1
  r.ue();   // height in map units - 1
  if (!r.u(1)) r.u(1);  // frame macroblocks only, else adaptive
  r.u(1);   // direct 8x8 inference
  if (r.u(1))
    for (int i = 0; i < 4; ++i) r.ue();  // cropping
  ASSERT_EQ(r.u(1), 1u) << "usability information present";
  if (r.u(1) && r.u(8) == 255) r.u(32);  // aspect ratio
  if (r.u(1)) r.u(1);                    // overscan
  ASSERT_EQ(r.u(1), 1u) << "video signal type present";
  r.u(3);  // video format
  EXPECT_EQ(r.u(1), 0u) << "limited range";
  ASSERT_EQ(r.u(1), 1u) << "colour description present";
  EXPECT_EQ(r.u(8), 1u) << "primaries: BT.709, those of an sRGB screen";
  EXPECT_EQ(r.u(8), 13u) << "transfer: sRGB";
  EXPECT_EQ(r.u(8), 6u) << "matrix: BT.601 (SMPTE 170M)";
}

TEST(Encoder, ABitRateChangeIsHonouredWhileRunning) {
  std::size_t bytes = 0;
  auto enc = Encoder::create(320, 240, 30, 2'000'000, [&](Bytes b) { bytes += b.size(); });
  ASSERT_TRUE(enc) << enc.error();
  std::mt19937 rng(7);
  auto second = [&] {
    bytes = 0;
    for (int i = 0; i < 30; ++i) EXPECT_TRUE((*enc)->encode(noise(320, 240, rng), false));
    return bytes * 8;
  };
  second();
  std::size_t high = second();
  ASSERT_TRUE((*enc)->set_bitrate(200'000));
  second();
  std::size_t low = second();
  // Noise needs every bit it gets: each second lands near its budget.
  EXPECT_GT(high, 1'000'000u);
  EXPECT_LT(high, 3'000'000u);
  EXPECT_LT(low, 400'000u);
}

TEST(Encoder, RefusesOddAndEmptySizesAndFramesOfAnotherSize) {
  for (auto [w, h] : {std::pair{0u, 0u}, {641u, 360u}, {640u, 1u}})
    EXPECT_FALSE(Encoder::create(w, h, 30, 1'000'000, nullptr)) << w << "x" << h;
  auto enc = Encoder::create(64, 64, 0, 100'000, nullptr);
  ASSERT_TRUE(enc) << "frame rate 0 counts as 1";
  EXPECT_FALSE((*enc)->encode(quarters(32, 32), false));
}

TEST(FitSize, ScaledDownToFitNeverUpEvenAndAtLeastTwo) {
  struct Case {
    std::int64_t w, h;
    std::uint32_t mw, mh;
    Size out;
  };
  const Case cases[] = {
      {1512, 982, 1920, 1080, {1512, 982}}, {2560, 1440, 1920, 1080, {1920, 1080}},
      {1728, 1117, 1920, 1080, {1670, 1080}}, {1281, 721, 1920, 1080, {1280, 720}},
      {3, 3000, 1920, 1080, {2, 1080}},      {5000, 1, 1920, 1080, {1920, 2}},
      {2560, 1440, 1, 1, {2, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_size(c.w, c.h, c.mw, c.mh), c.out) << c.w << "x" << c.h;
}

// A still picture is not coded finer and finer with every frame that carries a change: once it
// has settled, a small change costs about what the change itself does, and the rest is left alone.
TEST(Encoder, OnceThePictureSettledASmallChangeSendsOnlyItself) {
  std::vector<Bytes> units;
  // The bit rate per pixel of 4 Mbit/s at 1920 x 1080.
  auto enc = Encoder::create(1920, 1080, 30, 4'000'000, [&](Bytes b) { units.push_back(std::move(b)); });
  ASSERT_TRUE(enc) << enc.error();
  Frame f = desktop(1920, 1080);
  // 60 frames: the next one would be the interval's key frame, coarse again.
  for (int i = 0; i < 60; ++i) {
    // A 32 x 32 patch that changes its shade in each frame, like a cursor that blinks.
    for (std::uint32_t y = 96; y < 128; ++y)
      std::fill_n(f.nv12.begin() + std::ptrdiff_t(y) * 1920 + 1200, 32, std::uint8_t(i % 2 ? 60 : 180));
    f.pts_us = i * 33333;
    ASSERT_TRUE((*enc)->encode(f, i == 0));
  }
  ASSERT_EQ(units.size(), 60u);
  std::size_t most = 0;
  for (std::size_t i = 48; i < units.size(); ++i) most = std::max(most, units[i].size());
  EXPECT_LE(most, 600u) << "the largest of the last 12 units";
}

}  // namespace
}  // namespace zd::screen
