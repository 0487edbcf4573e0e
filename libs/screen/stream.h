// One display being captured and encoded: what a hosted session starts for the display it shows and
// drops when the session ends or another display is chosen. Capture and encoding run on threads of
// their own, so a slow frame to encode does not hold back the next capture: the encoder always
// takes the newest frame, and a frame it had no time for is dropped. Frames come when the screen
// changes; once it has been still for a second its picture goes once more (a key frame unless the
// last one was), and a key frame asked for while it is still comes from a refresh.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// The newest captured frame waiting for the encoder, and the buffer the encoder gave back for the
// next one. Each buffer knows which capture it holds, so a new capture copies into it only the rows
// changed since then; a buffer too far behind is copied whole. Not locked: its owner locks.
class Handover {
 public:
  struct Buffer {
    Frame frame;
    std::uint64_t seq = 0;  // the capture it holds; 0 for none
  };
  // The capture's frame becomes the waiting one, in place of an older one still waiting (true then).
  bool put(const Frame& f);
  bool waiting() const { return next_.has_value(); }
  std::optional<Buffer> take();
  // A taken buffer the encoder is done with.
  void give_back(Buffer b) { spare_ = std::move(b); }
  void clear() { next_.reset(); }
  // Luma rows copied so far, for measuring it.
  std::uint64_t rows_copied() const { return rows_; }

 private:
  struct Change {
    std::uint64_t seq;
    std::uint32_t top, bottom;
  };
  static constexpr std::size_t HISTORY = 8;
  std::deque<Change> history_;  // the changed rows of the latest captures, oldest first
  std::uint64_t seq_ = 0;
  std::optional<Buffer> next_;
  Buffer spare_;
  std::uint64_t rows_ = 0;
};

class Stream {
 public:
  // Once the screen has been still this long after a change, its picture goes once more: as a key
  // frame when the last one was not, so that a viewer that lost part of the last frames, or got
  // them coarse while much changed at once, has it whole. It also closes the last frame for
  // receivers that hand a frame on only when the next one begins. Then a still screen sends nothing.
  static constexpr auto SETTLE = std::chrono::seconds(1);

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
  // Shared by the capture thread (writer of `next`) and the encoder thread. Whoever needs both
  // locks takes enc_m first.
  struct Core {
    mutable std::mutex m;
    std::condition_variable cv;
    std::unique_ptr<Encoder> enc;  // guarded by enc_m
    std::mutex enc_m;
    Handover frames;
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
