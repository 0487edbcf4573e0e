// One display being captured and encoded: what a hosted session starts for the display it shows and
// drops when the session ends or another display is chosen. Capture and encoding run on threads of
// their own, so a slow frame to encode does not hold back the next capture: the encoder always
// takes the newest frame, and a frame it had no time for is dropped. Frames come when the screen
// changes; once it has been still for a second its picture goes once more (a key frame unless the
// last one was), and a key frame asked for while it is still comes from a refresh.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen/capture.h"
#include "screen/encoder.h"

namespace zd::screen {

class Stream {
 public:
  // The key-frame flag is shared with the caller's sink: whoever sets it asks for the next frame
  // to be an IDR; the encoder thread consumes it. `on_end` hears once, from the capture thread, why
  // the stream ended by itself (its X display went away); the stream then sends nothing more.
  static std::expected<std::unique_ptr<Stream>, std::string> start(
      std::optional<std::uint32_t> display, std::uint32_t max_w, std::uint32_t max_h, std::uint32_t fps,
      std::int32_t bitrate, std::shared_ptr<std::atomic<bool>> keyframe, EncodedSink sink,
      EndCallback on_end = {});
  // Stops capture, then the encoder; the sink is not called after this returns.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::expected<void, std::string> set_bitrate(std::int32_t bitrate);
  // A frame of the whole display at the next allowed moment, changed or not: what a key frame the
  // flag asks for needs while the screen is still.
  void refresh();
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t display_id() const { return display_id_; }
  // The sentence of why the stream ended by itself, once it has.
  std::optional<std::string> ended() const;

  // What the stream did so far, for measuring it: frames captured, encoded and dropped unencoded,
  // and the encoding time of the most recent frames.
  struct Stats {
    std::uint64_t captured = 0, encoded = 0, dropped = 0;
    std::vector<std::uint32_t> encode_us;
  };
  Stats stats() const;

 private:
  // Shared by the capture thread (writer of `next`) and the encoder thread.
  struct Core {
    mutable std::mutex m;
    std::condition_variable cv;
    std::unique_ptr<Encoder> enc;  // guarded by enc_m
    std::mutex enc_m;
    std::optional<Frame> next;  // the newest captured frame not yet encoded
    Frame spare;                // a taken frame's buffer, reused for the next capture
    bool stop = false;
    Capture* capture = nullptr;  // while it runs
    std::optional<std::string> ended;
    Stats stats;
  };
  Stream() = default;
  void encode_loop();
  std::shared_ptr<Core> core_;
  std::shared_ptr<std::atomic<bool>> keyframe_;
  std::unique_ptr<Capture> capture_;
  std::thread encoder_;
  std::uint32_t width_ = 0, height_ = 0, display_id_ = 0;
};

}  // namespace zd::screen
