#include "remote-host/media.h"

#include "screen/capture.h"
#include "screen/input.h"
#include "screen/power.h"
#include "screen/stream.h"

namespace zd::remote_host {
namespace {

constexpr auto RECV_SLICE = std::chrono::milliseconds(250);

class PeerChannel final : public Channel {
 public:
  explicit PeerChannel(std::shared_ptr<remote::Channel> c) : c_(std::move(c)) {}
  // In slices, so that the engine's cancellation at the end of a session is seen within one: the
  // channel's own receive does not answer to asio cancellation.
  rt::Task<std::optional<Bytes>> recv() override {
    for (;;) {
      remote::Received r = co_await c_->recv_until(std::chrono::steady_clock::now() + RECV_SLICE);
      if (r.status == remote::RecvStatus::Message) co_return std::move(r.msg);
      if (r.status == remote::RecvStatus::Ended) co_return std::nullopt;
    }
  }
  rt::Task<std::expected<void, std::string>> send(Bytes msg) override {
    auto r = co_await c_->send(std::move(msg));
    if (!r) co_return std::unexpected(r.error().text());
    co_return std::expected<void, std::string>{};
  }
  std::expected<std::uint64_t, std::string> buffered_amount() const override {
    auto r = c_->buffered_amount();
    if (!r) return std::unexpected(r.error().text());
    return *r;
  }
  std::string misconduct() const override { return c_->misconduct(); }

 private:
  std::shared_ptr<remote::Channel> c_;
};

class PeerVideo final : public VideoOut {
 public:
  explicit PeerVideo(std::shared_ptr<remote::VideoOut> v) : v_(std::move(v)) {}
  rt::Task<std::expected<void, std::string>> write(Bytes unit, std::chrono::milliseconds duration) override {
    auto r = co_await v_->write(std::move(unit), duration);
    if (!r) co_return std::unexpected(r.error().text());
    co_return std::expected<void, std::string>{};
  }
  void on_key_request(std::function<void()> asked) override { v_->on_key_request(std::move(asked)); }

 private:
  std::shared_ptr<remote::VideoOut> v_;
};

class X11Stream final : public Stream {
 public:
  explicit X11Stream(std::unique_ptr<screen::Stream> s) : s_(std::move(s)) {}
  std::expected<void, std::string> set_bitrate(std::int32_t bps) override { return s_->set_bitrate(bps); }
  void refresh() override { s_->refresh(); }
  std::uint32_t width() const override { return s_->width(); }
  std::uint32_t height() const override { return s_->height(); }

 private:
  std::unique_ptr<screen::Stream> s_;
};

class X11Injector final : public Injector {
 public:
  explicit X11Injector(std::unique_ptr<screen::Injector> i) : i_(std::move(i)) {}
  void apply(const remote_proto::Input& in) override { i_->apply(in); }

 private:
  std::unique_ptr<screen::Injector> i_;
};

class X11Screen final : public Screen {
 public:
  std::expected<std::vector<DisplayInfo>, std::string> displays() override {
    auto list = screen::displays();
    if (!list) return std::unexpected(list.error());
    std::vector<DisplayInfo> out;
    for (const auto& d : *list)
      out.push_back({d.id, static_cast<std::uint32_t>(d.width), static_cast<std::uint32_t>(d.height)});
    return out;
  }
  std::expected<std::unique_ptr<Stream>, std::string> start(std::optional<std::uint32_t> display,
                                                            std::uint32_t max_w, std::uint32_t max_h,
                                                            std::uint32_t fps, std::int32_t bps,
                                                            std::shared_ptr<std::atomic<bool>> keyframe,
                                                            UnitSink sink) override {
    auto s = screen::Stream::start(display, max_w, max_h, fps, bps, std::move(keyframe), std::move(sink));
    if (!s) return std::unexpected(s.error());
    return std::make_unique<X11Stream>(std::move(*s));
  }
  std::expected<std::unique_ptr<Injector>, std::string> injector(
      std::optional<std::uint32_t> display) override {
    auto i = screen::Injector::create(display);
    if (!i) return std::unexpected(i.error());
    return std::make_unique<X11Injector>(std::move(*i));
  }
  void user_active() override { screen::power::user_active(); }
};

}  // namespace

std::shared_ptr<Channel> channel_of(std::shared_ptr<remote::Channel> channel) {
  return std::make_shared<PeerChannel>(std::move(channel));
}
std::shared_ptr<VideoOut> video_of(std::shared_ptr<remote::VideoOut> video) {
  return std::make_shared<PeerVideo>(std::move(video));
}
std::shared_ptr<Screen> x11_screen() { return std::make_shared<X11Screen>(); }

}  // namespace zd::remote_host
