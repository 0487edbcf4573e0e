// What the session engine needs of the world, as narrow interfaces: the data channel, the video
// track, the screen (displays, capture and encoding, input, staying awake) and the clipboard. The
// application and the login-window agent hand in the real ones (media.h, gtk/pasteboard.h); tests
// hand in fakes.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "remote-proto/control.h"
#include "rt/runtime.h"

namespace zd::remote_host {

using remote_proto::DisplayInfo;

// The session's reliable data channel "rc".
class Channel {
 public:
  virtual ~Channel() = default;
  // The next message, or none once the channel has ended. One receiver at a time. May be
  // cancelled (asio cancellation) where the channel allows it; the engine does not rely on it.
  virtual rt::Task<std::optional<Bytes>> recv() = 0;
  virtual rt::Task<std::expected<void, std::string>> send(Bytes msg) = 0;
  // Bytes queued for sending.
  virtual std::expected<std::uint64_t, std::string> buffered_amount() const = 0;
  // Once it has ended: why, when the viewer's own conduct ended it (empty otherwise).
  virtual std::string misconduct() const { return {}; }
};

// The session's H.264 track.
class VideoOut {
 public:
  virtual ~VideoOut() = default;
  // One Annex B access unit; a failure does not affect later calls.
  virtual rt::Task<std::expected<void, std::string>> write(Bytes unit,
                                                           std::chrono::milliseconds duration) = 0;
  // `asked` runs, from any thread, when the viewer asks the track itself for a key frame; it must
  // be quick. An empty one stops it; once that call returns the old one runs no more.
  virtual void on_key_request(std::function<void()> asked) { (void)asked; }
};

// One display being captured and encoded; dropping it stops both.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, std::string> set_bitrate(std::int32_t bits_per_second) = 0;
  // A picture now even when the screen is still, for the key frame the flag asks for; frames
  // otherwise come only when the screen changes.
  virtual void refresh() {}
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

// The viewer's pointer and keys on one display; dropping it lets go of everything it holds down.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void apply(const remote_proto::Input& in) = 0;
};

using UnitSink = std::function<void(Bytes unit)>;

class Screen {
 public:
  virtual ~Screen() = default;
  virtual std::expected<std::vector<DisplayInfo>, std::string> displays() = 0;
  // Capture of `display` (the first display when none) scaled to fit max_w x max_h, encoded at the
  // given rate. The key-frame flag is shared: set by anyone, consumed by the encoder. `sink` runs on
  // the encoder's thread and must not wait.
  virtual std::expected<std::unique_ptr<Stream>, std::string> start(
      std::optional<std::uint32_t> display, std::uint32_t max_w, std::uint32_t max_h, std::uint32_t fps,
      std::int32_t bits_per_second, std::shared_ptr<std::atomic<bool>> keyframe, UnitSink sink) = 0;
  virtual std::expected<std::unique_ptr<Injector>, std::string> injector(
      std::optional<std::uint32_t> display) = 0;
  // Tells the desktop a person is active, so the screen neither blanks nor sleeps.
  virtual void user_active() = 0;
};

// The desktop's clipboard. Calls may block (they run on the blocking pool, never on the runtime).
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // A clipboard of other programs stops reading past the session's limits (a longer text, a larger
  // image read as none) and waits a few seconds at most for their owner.
  virtual std::optional<std::string> read() = 0;
  // As read(), and why a text that was there was not read: too long, not valid UTF-8, or with a
  // NUL inside. None of it is sent, and the person who copied it is told.
  enum class Unread { Nothing, TooLong, NotUtf8, Nul };
  struct Text {
    std::optional<std::string> text;
    Unread unread = Unread::Nothing;
  };
  virtual Text read_text() { return {read(), Unread::Nothing}; }
  virtual void write(const std::string& text) = 0;
  // The image as PNG, converted from another image format when need be.
  virtual std::optional<Bytes> read_image() = 0;
  // As read_image(), and whether an image was there past the session's limit: it is not read, not
  // sent, and the person who copied it is told.
  struct Picture {
    std::optional<Bytes> png;
    bool too_large = false;
  };
  virtual Picture read_picture() { return {read_image(), false}; }
  virtual void write_image(const Bytes& png, const std::optional<std::string>& text) = 0;
  // Grows whenever someone else changes the clipboard; after write() or write_image() returns it
  // already includes that write, so the change the engine made itself is not seen as new.
  virtual std::int64_t change_count() = 0;
};

// The engine's pace. Tests shorten it; the defaults are the session's.
struct Timing {
  std::chrono::milliseconds tick{1'000};            // a set stop flag is noticed within this
  std::chrono::milliseconds clipboard_watch{700};   // clipboard change count polled this often
  std::chrono::milliseconds keep_awake{30'000};     // user activity declared this often
  std::chrono::milliseconds backpressure_poll{15};  // recheck of a full send queue
};

struct Desktop {
  std::shared_ptr<Screen> screen;
  // None: the clipboard is not shared in this session.
  std::shared_ptr<Pasteboard> pasteboard;
  // Where incoming files go; none refuses them with "no Downloads folder".
  std::function<std::optional<std::filesystem::path>()> downloads;
  Timing timing;
};

}  // namespace zd::remote_host
