#include "screen/stream.h"

namespace zd::screen {

std::expected<std::unique_ptr<Stream>, std::string> Stream::start(std::optional<std::uint32_t> display,
                                                                  std::uint32_t max_w, std::uint32_t max_h,
                                                                  std::uint32_t fps, std::int32_t bitrate,
                                                                  std::shared_ptr<std::atomic<bool>> keyframe,
                                                                  EncodedSink sink) {
  std::unique_ptr<Stream> s(new Stream());
  s->slot_ = std::make_shared<Slot>();
  if (!keyframe) keyframe = std::make_shared<std::atomic<bool>>(false);
  auto on_frame = [slot = s->slot_, keyframe](const Frame& f) {
    std::lock_guard l(slot->m);
    if (!slot->enc) return;  // not started yet, or stopping
    bool key = keyframe->exchange(false);
    (void)slot->enc->encode(f, key);  // a refused frame is only that frame lost
  };
  auto cap = Capture::start(display, max_w, max_h, fps, on_frame);
  if (!cap) return std::unexpected(cap.error());
  auto enc = Encoder::create((*cap)->width(), (*cap)->height(), fps, bitrate, std::move(sink));
  if (!enc) return std::unexpected(enc.error());
  s->width_ = (*cap)->width();
  s->height_ = (*cap)->height();
  s->display_id_ = (*cap)->display().id;
  s->capture_ = std::move(*cap);
  {
    std::lock_guard l(s->slot_->m);
    s->slot_->enc = std::move(*enc);
    keyframe->store(true);
  }
  return s;
}

Stream::~Stream() {
  capture_.reset();
  std::lock_guard l(slot_->m);
  slot_->enc.reset();
}

std::expected<void, std::string> Stream::set_bitrate(std::int32_t bitrate) {
  std::lock_guard l(slot_->m);
  if (!slot_->enc) return {};
  return slot_->enc->set_bitrate(bitrate);
}

}  // namespace zd::screen
