#include "screen/encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace zd::screen {

namespace {

struct Level {
  int idc;
  std::int64_t max_fs;    // macroblocks per frame
  std::int64_t max_mbps;  // macroblocks per second
  std::int64_t max_br;    // kbit/s, baseline
};
// Table A-1 of H.264.
constexpr std::array<Level, 16> LEVELS{{{10, 99, 1485, 64},
                                        {11, 396, 3000, 192},
                                        {12, 396, 6000, 384},
                                        {13, 396, 11880, 768},
                                        {20, 396, 11880, 2000},
                                        {21, 792, 19800, 4000},
                                        {22, 1620, 20250, 4000},
                                        {30, 1620, 40500, 10000},
                                        {31, 3600, 108000, 14000},
                                        {32, 5120, 216000, 20000},
                                        {40, 8192, 245760, 20000},
                                        {41, 8192, 245760, 50000},
                                        {42, 8704, 522240, 50000},
                                        {50, 22080, 589824, 135000},
                                        {51, 36864, 983040, 240000},
                                        {52, 36864, 2073600, 240000}}};

int kbps(std::int64_t bitrate) { return static_cast<int>(std::clamp<std::int64_t>((bitrate + 999) / 1000, 1, 240000)); }

}  // namespace

int h264_level(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::int64_t bitrate) {
  std::int64_t wmb = (width + 15) / 16, hmb = (height + 15) / 16, fs = wmb * hmb;
  std::int64_t mbps = fs * std::max<std::uint32_t>(fps, 1);
  std::int64_t br = (std::max<std::int64_t>(bitrate, 0) + 999) / 1000;
  for (const Level& l : LEVELS) {
    // Neither side may be longer than sqrt(8 * MaxFS) macroblocks (A.3.1 h, i).
    std::int64_t side = static_cast<std::int64_t>(std::sqrt(8.0 * static_cast<double>(l.max_fs)));
    if (fs <= l.max_fs && mbps <= l.max_mbps && br <= l.max_br && wmb <= side && hmb <= side) return l.idc;
  }
  return 0;
}

// Shares of the machine the encoder may take; the machine is shared with the rest of the desktop.
constexpr int ENCODER_THREADS = 4;
// The finest quantiser. Without it the rate control spends the bits a small change leaves over on
// coding the unchanged desktop finer and finer, frame after frame: every small change re-sends
// (and the viewer redraws) much of the picture. At 20 (a desktop reaches about 48 dB luma PSNR)
// the unchanged part is soon done and then skipped.
constexpr int QP_MIN = 20;

struct Encoder::Impl {
  x264_t* enc = nullptr;
  x264_param_t param{};
  std::vector<Bytes> param_sets;
  EncodedSink sink;
  std::int64_t frames = 0;

  ~Impl() {
    if (enc) x264_encoder_close(enc);
  }

  // SPS and PPS without their length fields.
  bool read_headers() {
    x264_nal_t* nals = nullptr;
    int n = 0;
    if (x264_encoder_headers(enc, &nals, &n) < 0) return false;
    param_sets.clear();
    for (int i = 0; i < n; ++i) {
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
      if (nals[i].i_payload <= 4) continue;
      param_sets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
    return param_sets.size() == 2;
  }

  void set_rate(int k) {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = k;
    param.rc.i_vbv_max_bitrate = k;
    // Half a second of buffer: a short burst after a key frame, but no long stall behind it.
    param.rc.i_vbv_buffer_size = std::max(k / 2, 1);
  }
};

std::expected<std::unique_ptr<Encoder>, std::string> Encoder::create(std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t fps, std::int32_t bitrate,
                                                                     EncodedSink sink) {
  if (width < 2 || height < 2 || width % 2 || height % 2)
    return std::unexpected("the video encoder could not start (odd or empty frame size)");
  fps = std::max<std::uint32_t>(fps, 1);
  std::unique_ptr<Encoder> e(new Encoder());
  e->impl_ = std::make_unique<Impl>();
  Impl& im = *e->impl_;
  im.sink = std::move(sink);
  x264_param_t& p = im.param;
  if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
    return std::unexpected("the video encoder could not start (preset)");
  p.i_csp = X264_CSP_NV12;
  p.i_width = static_cast<int>(width);
  p.i_height = static_cast<int>(height);
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000000;
  p.b_vfr_input = 0;
  p.i_keyint_max = static_cast<int>(2 * fps);
  p.i_keyint_min = 1;
  p.b_intra_refresh = 0;
  p.b_repeat_headers = 0;  // the parameter sets go in front of each IDR below
  p.b_annexb = 0;          // length-prefixed units, converted below
  p.i_log_level = X264_LOG_NONE;
  // The picture is converted with BT.601's matrix in limited range (capture): said in the stream,
  // since a decoder left to guess takes BT.709 for a picture of this size and shifts every colour.
  p.vui.i_colmatrix = 6;  // smpte170m
  p.vui.i_colorprim = 1;  // bt709: the primaries of an sRGB screen
  p.vui.i_transfer = 13;  // iec61966-2-1: sRGB
  p.vui.b_fullrange = 0;
  // Slices of one frame encoded side by side: a busy 1080p desktop fits its frame time, and sliced
  // threads hold no frame back (frame threads would add a frame of delay each).
  p.i_threads = ENCODER_THREADS;
  p.b_sliced_threads = 1;
  im.set_rate(kbps(bitrate));
  p.rc.i_qp_min = QP_MIN;
  int level = h264_level(width, height, fps, bitrate);
  if (level == 0) return std::unexpected("the video encoder could not start (frame size or rate beyond H.264 levels)");
  p.i_level_idc = level;
  if (x264_param_apply_profile(&p, "baseline") < 0)
    return std::unexpected("the video encoder refused a setting (profile)");
  im.enc = x264_encoder_open(&p);
  if (!im.enc) return std::unexpected("the video encoder could not start");
  x264_encoder_parameters(im.enc, &p);
  if (!im.read_headers()) return std::unexpected("the video encoder could not start (no parameter sets)");
  e->width_ = width;
  e->height_ = height;
  e->level_ = level;
  return e;
}

Encoder::~Encoder() = default;

std::expected<void, std::string> Encoder::encode(const Frame& f, bool force_key) {
  Impl& im = *impl_;
  if (f.width != width_ || f.height != height_ || f.nv12.size() < std::size_t(width_) * height_ * 3 / 2)
    return std::unexpected("a frame could not be encoded (wrong size)");
  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  pic.img.i_stride[0] = static_cast<int>(width_);
  pic.img.i_stride[1] = static_cast<int>(width_);
  pic.img.plane[0] = const_cast<std::uint8_t*>(f.nv12.data());
  pic.img.plane[1] = const_cast<std::uint8_t*>(f.nv12.data()) + std::size_t(width_) * height_;
  pic.i_pts = im.frames++;
  pic.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int n = 0;
  int size = x264_encoder_encode(im.enc, &nals, &n, &pic, &out);
  if (size < 0) return std::unexpected("a frame could not be encoded");
  if (size == 0 || n <= 0) return {};
  // With b_annexb off the payloads of one picture are contiguous, each behind its 4-byte length.
  std::span<const std::uint8_t> avcc(nals[0].p_payload, static_cast<std::size_t>(size));
  AnnexB unit = to_annexb(avcc, 4, im.param_sets);
  if (im.sink) im.sink(std::move(unit.bytes));
  return {};
}

std::expected<void, std::string> Encoder::set_bitrate(std::int32_t bitrate) {
  Impl& im = *impl_;
  x264_param_t p = im.param;
  int k = kbps(bitrate);
  p.rc.i_bitrate = k;
  p.rc.i_vbv_max_bitrate = k;
  p.rc.i_vbv_buffer_size = std::max(k / 2, 1);
  if (x264_encoder_reconfig(im.enc, &p) < 0) return std::unexpected("the video encoder refused a setting (bit rate)");
  x264_encoder_parameters(im.enc, &im.param);
  im.read_headers();
  return {};
}

}  // namespace zd::screen
