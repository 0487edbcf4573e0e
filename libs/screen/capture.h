// Screen capture on X11: the RandR monitors of the X screen are the displays; one of them is read
// with MIT-SHM, the pointer's image composited in with XFixes, scaled to fit and converted to NV12
// with libyuv. Capture follows the screen: a frame comes when the display's pixels (DAMAGE) or the
// pointer (XFixes cursor notices, XInput raw motion) changed, at once after a quiet spell and then
// at most at the frame rate; a still screen costs nothing. Only the rows that changed are read, and
// only the part that changed converted, into the frame kept between grabs.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "screen/encoder.h"

namespace zd::screen {

struct Display {
  std::uint32_t id = 0;  // the monitor's name atom, stable while the monitor exists
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  std::string name;
};

constexpr std::string_view NO_DISPLAY = "that display is not there any more";
// Why capture ends when its X server goes (a login screen's display does at login).
constexpr std::string_view LOST_DISPLAY = "the screen's X display went away";

// The displays of $DISPLAY, primary first, then in RandR's order.
std::expected<std::vector<Display>, std::string> displays();
// The display with this id, or the first one.
std::expected<Display, std::string> find_display(std::optional<std::uint32_t> id);

struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
// Scaled down (never up) to fit max_w x max_h, each side even and at least 2.
Size fit_size(std::int64_t w, std::int64_t h, std::uint32_t max_w, std::uint32_t max_h);

using FrameCallback = std::function<void(const Frame&)>;
// Called once, from the capture thread, with the sentence of why capture ended by itself.
using EndCallback = std::function<void(std::string_view why)>;

class Capture {
 public:
  static std::expected<std::unique_ptr<Capture>, std::string> start(std::optional<std::uint32_t> display,
                                                                    std::uint32_t max_w, std::uint32_t max_h,
                                                                    std::uint32_t fps, FrameCallback cb,
                                                                    EndCallback on_end = {});
  // Stops the thread; no callback runs after this returns.
  ~Capture();
  // Asks for a frame at the next allowed moment even when nothing changed (a key frame needs a
  // picture on a still screen). Any thread.
  void refresh();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::uint32_t width() const { return out_.width; }
  std::uint32_t height() const { return out_.height; }
  const Display& display() const { return display_; }

  struct Impl;

 private:
  Capture() = default;
  void run();
  std::unique_ptr<Impl> impl_;
  Display display_;
  Size out_;
  std::uint32_t fps_ = 30;
  FrameCallback cb_;
  EndCallback on_end_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refresh_{false};
  std::thread thread_;
};

}  // namespace zd::screen
