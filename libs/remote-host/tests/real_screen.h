// The real X11 screen for tests on a private X server.
#pragma once
#include <atomic>

#include "remote-host/media.h"

namespace zd::remote_host::testing {

// The real screen, except that staying awake is only counted: the X connection it keeps for the
// process would outlive this test's X server and Xlib ends a process whose server went away.
class CountingAwake final : public Screen {
 public:
  std::expected<std::vector<DisplayInfo>, std::string> displays() override { return real_->displays(); }
  std::expected<std::unique_ptr<Stream>, std::string> start(std::optional<std::uint32_t> display,
                                                            std::uint32_t max_w, std::uint32_t max_h,
                                                            std::uint32_t fps, std::int32_t bps,
                                                            std::shared_ptr<std::atomic<bool>> keyframe,
                                                            UnitSink sink) override {
    return real_->start(display, max_w, max_h, fps, bps, std::move(keyframe), std::move(sink));
  }
  std::expected<std::unique_ptr<Injector>, std::string> injector(
      std::optional<std::uint32_t> display) override {
    return real_->injector(display);
  }
  void user_active() override { ++awake; }
  std::atomic<int> awake{0};

 private:
  std::shared_ptr<Screen> real_ = x11_screen();
};

}  // namespace zd::remote_host::testing
