// One display being captured and encoded: what a hosted session starts for the display it shows and
// drops when the session ends or another display is chosen.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "screen/capture.h"
#include "screen/encoder.h"

namespace zd::screen {

class Stream {
 public:
  // The key-frame flag is shared with the caller's sink: whoever sets it asks for the next frame
  // to be an IDR; the capture thread consumes it.
  static std::expected<std::unique_ptr<Stream>, std::string> start(std::optional<std::uint32_t> display,
                                                                   std::uint32_t max_w, std::uint32_t max_h,
                                                                   std::uint32_t fps, std::int32_t bitrate,
                                                                   std::shared_ptr<std::atomic<bool>> keyframe,
                                                                   EncodedSink sink);
  // Stops capture, then drops the encoder; the sink is not called after this returns.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::expected<void, std::string> set_bitrate(std::int32_t bitrate);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t display_id() const { return display_id_; }

 private:
  struct Slot {
    std::mutex m;
    std::unique_ptr<Encoder> enc;
  };
  Stream() = default;
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<Capture> capture_;
  std::uint32_t width_ = 0, height_ = 0, display_id_ = 0;
};

}  // namespace zd::screen
