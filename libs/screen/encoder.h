// Real-time H.264 for the screen: libx264 without frame reordering or look-ahead, constrained
// baseline at the lowest level that holds the size, rate and bit rate, so any viewer's decoder takes
// it. Each access unit leaves as Annex B bytes, parameter sets in front of every IDR.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "screen/annexb.h"

namespace zd::screen {

// One 4:2:0 bi-planar frame: a full-size luma plane, then interleaved Cb/Cr at half size.
struct Frame {
  std::uint32_t width = 0, height = 0;
  Bytes nv12;  // width*height luma bytes, then width*height/2 chroma bytes
  std::int64_t pts_us = 0;
  // The luma rows [changed_top, changed_bottom) hold all that differs from the previous frame of
  // the same capture; the whole frame unless the capture says less.
  std::uint32_t changed_top = 0, changed_bottom = UINT32_MAX;
};

using EncodedSink = std::function<void(Bytes)>;

// The H.264 level_idc (10 = 1.0 ... 52 = 5.2) of the smallest level whose frame size, macroblock
// rate and (baseline) bit rate hold these; 0 when none does.
int h264_level(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::int64_t bitrate);

class Encoder {
 public:
  static std::expected<std::unique_ptr<Encoder>, std::string> create(std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t fps, std::int32_t bitrate,
                                                                     EncodedSink sink);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes at once (no frame is held back); the unit reaches the sink before this returns.
  std::expected<void, std::string> encode(const Frame& f, bool force_key);
  std::expected<void, std::string> set_bitrate(std::int32_t bitrate);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  int level() const { return level_; }

 private:
  Encoder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint32_t width_ = 0, height_ = 0;
  int level_ = 0;
};

}  // namespace zd::screen
