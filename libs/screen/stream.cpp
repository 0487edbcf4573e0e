#include "screen/stream.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace zd::screen {

namespace {

// Encoding times kept for stats(): about two minutes at 30 frames per second.
constexpr std::size_t ENCODE_SAMPLES = 4096;

}  // namespace

bool Handover::put(const Frame& f) {
  const std::uint32_t top = std::min(f.changed_top, f.height);
  history_.push_back({++seq_, top, std::max(top, std::min(f.changed_bottom, f.height))});
  if (history_.size() > HISTORY) history_.pop_front();
  const bool replaced = next_.has_value();
  if (!replaced) next_.emplace(std::exchange(spare_, {}));
  Buffer& b = *next_;
  Frame& n = b.frame;
  // The rows changed since the buffer's capture, when every capture since then is remembered.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rows;
  if (b.seq != 0 && history_.front().seq <= b.seq + 1 && n.width == f.width && n.height == f.height &&
      n.nv12.size() == f.nv12.size()) {
    std::uint32_t lo = f.height, hi = 0;
    for (const Change& c : history_) {
      if (c.seq <= b.seq || c.top == c.bottom) continue;
      lo = std::min(lo, c.top);
      hi = std::max(hi, c.bottom);
    }
    rows.emplace(lo, std::max(lo, hi));
  }
  if (!rows) {
    n.nv12.assign(f.nv12.begin(), f.nv12.end());
    rows_ += f.height;
  } else if (auto [lo, hi] = *rows; lo < hi) {
    const std::size_t w = f.width, luma = w * f.height;
    std::copy(f.nv12.begin() + lo * w, f.nv12.begin() + hi * w, n.nv12.begin() + lo * w);
    // A chroma row serves two luma rows.
    const std::size_t clo = luma + lo / 2 * w, chi = std::min(f.nv12.size(), luma + (hi + 1) / 2 * w);
    std::copy(f.nv12.begin() + clo, f.nv12.begin() + chi, n.nv12.begin() + clo);
    rows_ += hi - lo;
  }
  n.width = f.width;
  n.height = f.height;
  n.pts_us = f.pts_us;
  n.changed_top = f.changed_top;
  n.changed_bottom = f.changed_bottom;
  b.seq = seq_;
  return replaced;
}

std::optional<Handover::Buffer> Handover::take() {
  std::optional<Buffer> b = std::move(next_);
  next_.reset();
  return b;
}

std::expected<std::unique_ptr<Stream>, std::string> Stream::start(std::optional<std::uint32_t> display,
                                                                  std::uint32_t max_w, std::uint32_t max_h,
                                                                  std::uint32_t fps, std::int32_t bitrate,
                                                                  std::shared_ptr<std::atomic<bool>> keyframe,
                                                                  EncodedSink sink, EndCallback on_end) {
  std::unique_ptr<Stream> s(new Stream());
  s->core_ = std::make_shared<Core>();
  s->keyframe_ = keyframe ? std::move(keyframe) : std::make_shared<std::atomic<bool>>(false);
  auto on_frame = [core = s->core_](const Frame& f) {
    std::lock_guard l(core->m);
    if (core->stop) return;
    ++core->stats.captured;
    // The encoder is still busy with an older one: the newer wins.
    if (core->frames.put(f)) ++core->stats.dropped;
    core->cv.notify_one();
  };
  auto ended = [core = s->core_, on_end = std::move(on_end)](std::string_view why) {
    {
      // A frame the encoder already took is encoded and sent before the end is told, or not at all.
      std::lock_guard e(core->enc_m);
      std::lock_guard l(core->m);
      core->ended.emplace(why);
      core->frames.clear();
    }
    if (on_end) on_end(why);
  };
  auto cap = Capture::start(display, max_w, max_h, fps, on_frame, ended);
  if (!cap) return std::unexpected(cap.error());
  auto enc = Encoder::create((*cap)->width(), (*cap)->height(), fps, bitrate, std::move(sink));
  if (!enc) return std::unexpected(enc.error());
  s->width_ = (*cap)->width();
  s->height_ = (*cap)->height();
  s->display_id_ = (*cap)->display().id;
  s->capture_ = std::move(*cap);
  {
    std::lock_guard l(s->core_->enc_m);
    s->core_->enc = std::move(*enc);
  }
  {
    std::lock_guard l(s->core_->m);
    s->core_->capture = s->capture_.get();
  }
  s->keyframe_->store(true);
  s->encoder_ = std::thread([p = s.get()] { p->encode_loop(); });
  return s;
}

void Stream::encode_loop() {
  Core& c = *core_;
  Handover::Buffer b;
  bool settling = false;  // the screen changed since the last settling frame
  bool settler = false;   // the next frame is the settling one
  bool last_key = false;
  auto settle = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock l(c.m);
      auto ready = [&] { return c.stop || c.frames.waiting(); };
      if (!settling) {
        c.cv.wait(l, ready);
      } else if (!c.cv.wait_until(l, settle, ready)) {
        settling = false;
        settler = true;
        if (!last_key) keyframe_->store(true);
        if (c.capture) c.capture->refresh();
        continue;
      }
      if (c.stop) return;
      b = *c.frames.take();
    }
    bool key = keyframe_->exchange(false);
    auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard l(c.enc_m);
      if (ended()) return;  // told already: the frame taken before it is not sent after it
      (void)c.enc->encode(b.frame, key);  // a refused frame is only that frame lost
    }
    auto done = std::chrono::steady_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(done - t0).count();
    settling = !std::exchange(settler, false);
    settle = done + SETTLE;
    last_key = key;
    std::lock_guard l(c.m);
    // The sink dropped a unit (or someone asked meanwhile): the key frame must not wait for a change.
    if (keyframe_->load() && c.capture) c.capture->refresh();
    ++c.stats.encoded;
    if (c.stats.encode_us.size() >= ENCODE_SAMPLES) c.stats.encode_us.erase(c.stats.encode_us.begin());
    c.stats.encode_us.push_back(static_cast<std::uint32_t>(us));
    c.frames.give_back(std::move(b));  // its buffer serves a later capture
  }
}

Stream::~Stream() {
  {
    std::lock_guard l(core_->m);
    core_->capture = nullptr;
  }
  capture_.reset();
  {
    std::lock_guard l(core_->m);
    core_->stop = true;
  }
  core_->cv.notify_all();
  if (encoder_.joinable()) encoder_.join();
  std::lock_guard l(core_->enc_m);
  core_->enc.reset();
}

std::expected<void, std::string> Stream::set_bitrate(std::int32_t bitrate) {
  std::lock_guard l(core_->enc_m);
  if (!core_->enc) return {};
  return core_->enc->set_bitrate(bitrate);
}

void Stream::refresh() { capture_->refresh(); }

std::optional<std::string> Stream::ended() const {
  std::lock_guard l(core_->m);
  return core_->ended;
}

Stream::Stats Stream::stats() const {
  std::lock_guard l(core_->m);
  return core_->stats;
}

}  // namespace zd::screen
