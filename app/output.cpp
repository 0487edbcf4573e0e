#include "app/output.h"

#include <cstring>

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

void Output::emit(Bytes chunk) {
  std::lock_guard l(m_);
  scrollback_.push(chunk);
  if (stripper_ != EscapeStripper::NOT_LOGGING) {
    Bytes text;
    text.reserve(chunk.size());
    EscapeStripper::run(stripper_, chunk, text);
    if (!text.empty() && (std::fwrite(text.data(), 1, text.size(), log_) != text.size() || std::fflush(log_) != 0))
      close_log_locked();  // a failing log ends logging; the terminal goes on
  }
  if (channel_) channel_->send(std::move(chunk));
}

void Output::attach(shell::ChannelPtr channel) {
  std::lock_guard l(m_);
  Bytes replay = scrollback_.copy();
  if (!replay.empty() && channel) channel->send(std::move(replay));
  channel_ = std::move(channel);
}

namespace {
// Waits are cut into slices so that a channel replaced by attach() is noticed.
constexpr auto ROOM_SLICE = std::chrono::milliseconds{250};
}  // namespace

shell::ChannelPtr Output::full_channel(std::chrono::steady_clock::time_point deadline) const {
  shell::ChannelPtr ch;
  {
    std::lock_guard l(m_);
    ch = channel_;
  }
  if (!ch || ch->has_room() || std::chrono::steady_clock::now() >= deadline) return nullptr;
  return ch;
}

void Output::wait_room() const {
  const auto deadline = std::chrono::steady_clock::now() + OUTPUT_ROOM_WAIT;
  while (auto ch = full_channel(deadline)) ch->wait_room(ROOM_SLICE);
}

rt::Task<void> Output::room() const {
  const auto deadline = std::chrono::steady_clock::now() + OUTPUT_ROOM_WAIT;
  while (auto ch = full_channel(deadline)) co_await shell::room(*ch, ROOM_SLICE);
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
