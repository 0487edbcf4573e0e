#include "app/core/output.h"

#include <cstring>

#include "rt/sync.h"
#include "shell/flow.h"

namespace zd {

void EscapeStripper::run(std::uint8_t& s, ByteView in, Bytes& out) {
  const std::size_t chunk_start = out.size();
  for (std::uint8_t b : in) {
    switch (s) {
      case 0:
        if (b == 0x07 || b == 0x0D) break;
        if (b == 0x08) {
          // Only bytes written from this chunk can be taken back, and never a line end.
          if (out.size() > chunk_start && out.back() != 0x0A) out.pop_back();
          break;
        }
        if (b == 0x1B) {
          s = 1;
          break;
        }
        out.push_back(b);
        break;
      case 1:
        if (b == '[')
          s = 2;
        else if (b == 'P' || b == ']' || b == '^' || b == '_')
          s = 3;
        else if (b == '#' || (b >= 0x28 && b <= 0x2B))
          s = 5;
        else
          s = 0;
        break;
      case 2:
        if (b >= 0x40 && b <= 0x7E) s = 0;
        break;
      case 3:
        if (b == 0x07)
          s = 0;
        else if (b == 0x1B)
          s = 4;
        break;
      case 4:
        s = b == '\\' ? 0 : 3;
        break;
      case 5:
        s = 0;
        break;
      default:
        return;  // not logging
    }
  }
}

void ByteRing::push(ByteView data) {
  const std::size_t cap = buf_.size();
  if (data.empty()) return;
  if (data.size() >= cap) {
    std::memcpy(buf_.data(), data.data() + data.size() - cap, cap);
    head_ = 0;
    size_ = cap;
    return;
  }
  std::size_t tail = (head_ + size_) % cap;
  std::size_t first = std::min(data.size(), cap - tail);
  std::memcpy(buf_.data() + tail, data.data(), first);
  std::memcpy(buf_.data(), data.data() + first, data.size() - first);
  std::size_t total = size_ + data.size();
  if (total > cap) {
    head_ = (head_ + total - cap) % cap;
    size_ = cap;
  } else {
    size_ = total;
  }
}

Bytes ByteRing::copy() const {
  Bytes out(size_);
  std::size_t first = std::min(size_, buf_.size() - head_);
  if (size_ == 0) return out;
  std::memcpy(out.data(), buf_.data() + head_, first);
  std::memcpy(out.data() + first, buf_.data(), size_ - first);
  return out;
}

Output::~Output() {
  std::lock_guard l(m_);
  close_log_locked();
}

namespace {
// Waits are cut into slices so that a change nobody reported (a window without a listener) is
// noticed too.
constexpr auto ROOM_SLICE = std::chrono::milliseconds{250};
}  // namespace

void Output::emit(Bytes chunk) {
  std::unique_lock l(m_);
  scrollback_.push(chunk);
  emitted_ += chunk.size();
  if (stripper_ != EscapeStripper::NOT_LOGGING) {
    Bytes text;
    text.reserve(chunk.size());
    EscapeStripper::run(stripper_, chunk, text);
    if (!text.empty() && (std::fwrite(text.data(), 1, text.size(), log_) != text.size() || std::fflush(log_) != 0))
      close_log_locked();  // a failing log ends logging; the terminal goes on
  }
  if (!channel_) return;
  if (held_.empty() && !holding_locked()) {
    send_locked(std::move(chunk));
    return;
  }
  held_.push(chunk);
  pump_locked();
  wake(l);
}

bool Output::holding_locked() const {
  if (!channel_) return false;
  const auto& w = channel_->send_window();
  return w && w->scroll_out_lines() > 0 && sent_.at_rest() && held_.plain();
}

bool Output::accepting_locked() const {
  if (!channel_) return true;
  const auto& w = channel_->send_window();
  if (!w || w->closed()) return true;
  // Held output that stays beyond the lines the page keeps could not be dropped (colours that are
  // never reset, bare line feeds): then the page's pace holds the source back, as without holding.
  if (holding_locked())
    return held_.size() < HELD_OUTPUT_LIMIT_BYTES && held_.lines() <= w->scroll_out_lines() * 5 / 4;
  return held_.empty() && w->has_room();
}

void Output::send_locked(Bytes bytes) {
  if (bytes.empty() || !channel_) return;
  channel_sent_ += bytes.size();
  passed_ = emitted_ - held_.size();
  sent_.feed(bytes);
  channel_->send(std::move(bytes));
}

void Output::send_held_locked() {
  if (!held_.empty()) send_locked(held_.take(held_.size(), false));
}

void Output::pump_locked() {
  if (held_.empty() || !channel_) return;
  if (!holding_locked()) {
    send_held_locked();
    return;
  }
  const auto& w = channel_->send_window();
  const std::size_t lines = w->scroll_out_lines();
  const auto now = std::chrono::steady_clock::now();
  auto drop = [&] {
    // The line under way goes out whole (past the window by at most a line), so that dropping can
    // start right behind it.
    if (!sent_.line_start() && held_.lines() > lines) send_locked(held_.take_line());
    if (auto d = held_.drop(lines, sent_); d.stretch) {
      dropped_ += d.stretch - d.kept;
      last_drop_ = now;
    }
  };
  drop();
  while (!held_.empty()) {
    // While dropping goes on the page gets small slices; once it has stopped, everything left.
    const bool flood = now - last_drop_ < FLOOD_QUIET;
    const std::size_t limit = flood ? std::min(FLOOD_WINDOW_BYTES, w->limit()) : w->limit();
    const std::size_t out = w->outstanding();
    if (out >= limit) break;
    // A small top-up would cost the page a parse and a frame of its own for a few lines; while
    // dropping, the next slice waits until at least half the window is free.
    if (flood && out > 0 && limit - out < limit / 2) break;
    Bytes part = held_.take(flood ? limit - out : held_.size(), true);
    if (part.empty()) break;  // only the start of a sequence: it waits for the rest
    send_locked(std::move(part));
    drop();
  }
}

std::shared_ptr<Output> Output::create(shell::ChannelPtr channel) {
  auto out = std::make_shared<Output>(std::move(channel));
  std::lock_guard l(out->m_);
  out->listen_locked();
  return out;
}

void Output::listen_locked() {
  if (!channel_) return;
  const auto& w = channel_->send_window();
  if (!w) return;
  w->listen([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::unique_lock l(self->m_);
      self->pump_locked();
      self->wake(l);
    }
  });
}

void Output::wake(std::unique_lock<std::mutex>& l) {
  auto wakers = std::exchange(wakers_, {});
  l.unlock();
  room_cv_.notify_all();
  for (auto& w : wakers) w();
}

void Output::attach(shell::ChannelPtr channel) {
  std::unique_lock l(m_);
  // What is held is in the scrollback too: the replay brings it.
  held_.clear();
  sent_.reset();
  const std::uint64_t before = channel_ ? channel_sent_ : 0;
  const std::uint64_t unsent = std::min<std::uint64_t>(emitted_ - passed_, scrollback_.size());
  channel_ = std::move(channel);
  channel_sent_ = 0;
  send_locked(scrollback_.copy());
  // The page answers nothing of what the replay asked that a page took in before: those queries
  // are history. What came while no page took it in asks now.
  OJson note;
  note["before"] = before;
  note["unsent"] = unsent;
  if (channel_) channel_->mark(note);
  listen_locked();
  wake(l);
}

void Output::wait_room() {
  const auto deadline = std::chrono::steady_clock::now() + OUTPUT_ROOM_WAIT;
  std::unique_lock l(m_);
  while (!accepting_locked()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      send_held_locked();  // the page has stopped answering: the source reads on
      return;
    }
    room_cv_.wait_for(l, ROOM_SLICE);
  }
}

rt::Task<void> Output::room() {
  auto self = shared_from_this();  // the task may outlive its caller's reference
  const auto deadline = std::chrono::steady_clock::now() + OUTPUT_ROOM_WAIT;
  for (;;) {
    {
      std::lock_guard l(m_);
      if (accepting_locked()) co_return;
      if (std::chrono::steady_clock::now() >= deadline) {
        send_held_locked();
        co_return;
      }
    }
    co_await rt::detail::wait_until_woken(ROOM_SLICE, [this](std::function<void()> wake) {
      std::lock_guard l(m_);
      if (accepting_locked()) return false;
      wakers_.push_back(std::move(wake));
      return true;
    });
  }
}

std::uint64_t Output::dropped() const {
  std::lock_guard l(m_);
  return dropped_;
}

void Output::start_log(std::FILE* file) {
  std::lock_guard l(m_);
  close_log_locked();
  log_ = file;
  stripper_ = 0;
}

bool Output::stop_log() {
  std::lock_guard l(m_);
  bool was = stripper_ != EscapeStripper::NOT_LOGGING;
  close_log_locked();
  return was;
}

bool Output::is_logging() const {
  std::lock_guard l(m_);
  return stripper_ != EscapeStripper::NOT_LOGGING;
}

Bytes Output::scrollback() const {
  std::lock_guard l(m_);
  return scrollback_.copy();
}

void Output::close_log_locked() {
  if (log_) std::fclose(log_);
  log_ = nullptr;
  stripper_ = EscapeStripper::NOT_LOGGING;
}

}  // namespace zd
