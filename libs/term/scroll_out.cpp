#include "term/scroll_out.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zd::term {

namespace {
constexpr std::uint32_t NON_ASCII = 0x100;  // any printable character above U+009F
constexpr std::size_t MAX_PARAMS = 64;
// A queue that has sent this much of its buffer moves the rest to the front.
constexpr std::size_t COMPACT_BYTES = 64 << 10;
// Line ends looked at, at most, when a slice is cut back to the last CR LF.
constexpr int MAX_CUT_STEPS = 256;
// A colour sequence longer than this is not taken for one.
constexpr std::size_t MAX_SGR = 48;
// Colour sequences kept in place of a dropped stretch, at most (beyond, nothing is dropped).
constexpr std::size_t MAX_KEPT = 1024;

bool csi_params_ok(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return (c >= '0' && c <= '9') || c == ';' || c == ':'; });
}

// The modes of "1;1049" (sub-parameters after a colon are ignored).
template <class F>
void each_param(std::string_view p, F f) {
  while (true) {
    std::size_t semi = p.find(';');
    std::string_view one = p.substr(0, semi);
    one = one.substr(0, one.find(':'));
    int v = 0;
    for (char c : one) v = std::min(v * 10 + (c - '0'), 100000);
    f(v);
    if (semi == std::string_view::npos) break;
    p.remove_prefix(semi + 1);
  }
}
}  // namespace

void SentState::feed(ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    std::uint8_t b = *p;
    if (st_ == St::Ground && utf8_left_ == 0 && b >= 0x20 && b < 0x7f) {
      while (p < end && *p >= 0x20 && *p < 0x7f) ++p;  // the common case: printable ASCII
      crlf_ = cr_ = false;
      continue;
    }
    ++p;
    if (utf8_left_) {
      if ((b & 0xC0) == 0x80) {
        if (--utf8_left_ == 0) code(c2_ ? b : NON_ASCII);  // C2 80..C2 BF is U+0080..U+00BF
        continue;
      }
      utf8_left_ = 0;  // a broken character shows as a replacement; this byte starts afresh
      code(NON_ASCII);
    }
    if (b < 0x80) {
      code(b);
    } else if (b >= 0xC2 && b <= 0xDF) {
      utf8_left_ = 1;
      c2_ = b == 0xC2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      utf8_left_ = 2;
      c2_ = false;
    } else if (b >= 0xF0 && b <= 0xF4) {
      utf8_left_ = 3;
      c2_ = false;
    } else {
      code(NON_ASCII);
    }
  }
}

void SentState::code(std::uint32_t c) {
  if (st_ == St::Ground && (c == '\r' || c == '\n' || c == 0x0B || c == 0x0C)) {
    crlf_ = c != '\r' && cr_;  // VT and FF move down like LF
    cr_ = c == '\r';
    return;
  }
  crlf_ = cr_ = false;
  // From any state.
  if (c == 0x18 || c == 0x1A) {
    st_ = St::Ground;
    return;
  }
  if (c == 0x1B) {
    st_ = St::Esc;
    return;
  }
  if (c >= 0x80 && c <= 0x9F) {
    if (c == 0x90) {
      st_ = St::Dcs;
      params_.clear();
    } else if (c == 0x9B) {
      st_ = St::Csi;
      params_.clear();
    } else if (c == 0x9D) {
      st_ = St::Osc;
    } else if (c == 0x98 || c == 0x9E || c == 0x9F) {
      st_ = St::Str;
    } else {
      st_ = St::Ground;  // ST ends a string; the other C1 controls act at once
    }
    return;
  }
  switch (st_) {
    case St::Ground:
      return;  // printable, or a control that moves nothing we follow
    case St::Esc:
      if (c >= 0x20 && c <= 0x2F) {
        st_ = St::EscInter;
      } else if (c == '[') {
        st_ = St::Csi;
        params_.clear();
      } else if (c == ']') {
        st_ = St::Osc;
      } else if (c == 'P') {
        st_ = St::Dcs;
        params_.clear();
      } else if (c == 'X' || c == '^' || c == '_') {
        st_ = St::Str;
      } else if (c >= 0x30 && c <= 0x7E) {
        if (c == 'c') alt_ = margins_ = false;  // full reset
        st_ = St::Ground;
      }
      return;  // controls act inside; DEL and other characters are ignored
    case St::EscInter:
      if (c >= 0x30 && c <= 0x7E) st_ = St::Ground;
      return;
    case St::Csi:
      if (c >= 0x20 && c <= 0x3F) {
        if (params_.size() <= MAX_PARAMS) params_.push_back(static_cast<char>(c));
      } else if (c >= 0x40 && c <= 0x7E) {
        dispatch_csi(static_cast<char>(c));
        st_ = St::Ground;
      }
      return;
    case St::Dcs:
      if (c >= 0x40 && c <= 0x7E) st_ = St::DcsPass;
      return;
    case St::Osc:
      if (c == 0x07) st_ = St::Ground;
      return;
    case St::DcsPass:
    case St::Str:
      return;
  }
}

void SentState::dispatch_csi(char final) {
  std::string_view p = params_;
  if ((final == 'h' || final == 'l') && !p.empty() && p[0] == '?') {
    p.remove_prefix(1);
    if (!csi_params_ok(p) || params_.size() > MAX_PARAMS) {
      if (final == 'h') alt_ = true;  // cannot tell which modes: assume the worst
      return;
    }
    each_param(p, [&](int m) {
      if (m == 47 || m == 1047 || m == 1049) alt_ = final == 'h';
    });
  } else if (final == 'r' && (p.empty() || (p[0] >= '0' && p[0] <= ';'))) {
    if (!csi_params_ok(p)) return;  // an intermediate: another sequence
    margins_ = !p.empty();
  } else if (final == 'p' && p == "!") {
    margins_ = false;  // soft reset
  }
}

void ScrollOutQueue::push(ByteView chunk) {
  if (chunk.empty()) return;
  if (head_ >= COMPACT_BYTES && head_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    base_ += head_;
    head_ = 0;
  }
  buf_.insert(buf_.end(), chunk.begin(), chunk.end());
  scan();
}

void ScrollOutQueue::scan() {
  const std::uint64_t end = base_ + buf_.size();
  std::uint64_t i = plain_end_;
  const std::uint8_t* b = buf_.data() - base_;  // indexed by stream offset
  pending_ = false;
  while (i < end) {
    const std::uint8_t c = b[i];
    if (c >= 0x20) {
      if (c == 0x7f) break;
      // U+0080..U+009F (C2 80..C2 9F) are C1 controls; a C2 at the end may start one
      if (c == 0xc2 && i + 1 >= end) {
        pending_ = true;
        break;
      }
      if (c == 0xc2 && b[i + 1] >= 0x80 && b[i + 1] <= 0x9f) break;
    } else if (c == '\n') {
      lfs_.push_back(i);
    } else if (c == 0x1b) {
      // ESC [ digits ; : m, whole (one cut short stops here until the rest arrives)
      if (i + 1 < end && b[i + 1] != '[') break;
      std::uint64_t j = i + 2;
      while (j < end && j - i <= MAX_SGR && b[j] >= '0' && b[j] <= ';') ++j;
      if (j >= end && j - i <= MAX_SGR) {
        pending_ = true;
        break;
      }
      if (j >= end || b[j] != 'm') break;
      const std::string_view params(reinterpret_cast<const char*>(b + i + 2), static_cast<std::size_t>(j - i - 2));
      const std::string_view first = params.substr(0, params.find(';'));
      sgrs_.push_back({i, static_cast<std::uint32_t>(j + 1 - i), first.empty() || first == "0"});
      i = j + 1;
      continue;
    } else if (c != '\r' && c != '\t') {
      break;
    }
    ++i;
  }
  plain_end_ = i;
}

ScrollOutQueue::Dropped ScrollOutQueue::drop(std::size_t lines, const SentState& sent) {
  if (!lines || !sent.line_start() || lfs_.size() <= lines) return {};
  std::size_t j = lfs_.size() - lines;  // line feeds that may go; the cut is after the last CR LF
  while (j > bare_ && !crlf_at(lfs_[j - 1])) --j;
  if (j == bare_) {
    bare_ = lfs_.size() - lines;  // bare line feeds: no cut among them, now or later
    return {};
  }
  const std::uint64_t from = base_ + head_, cut = lfs_[j - 1] + 1;
  // The colour sequences of the stretch from the last one that resets everything go back in.
  std::size_t last = 0, n = 0;
  for (; n < sgrs_.size() && sgrs_[n].at < cut; ++n)
    if (sgrs_[n].resets) last = n;
  Bytes kept;
  std::vector<Sgr> kept_sgrs;
  const std::uint8_t* prev = nullptr;
  std::uint32_t prev_size = 0;
  for (std::size_t k = last; k < n; ++k) {
    const auto* p = buf_.data() + (sgrs_[k].at - base_);
    // the same sequence twice in a row sets nothing new
    if (prev && prev_size == sgrs_[k].size && std::equal(p, p + prev_size, prev)) continue;
    kept_sgrs.push_back({kept.size(), sgrs_[k].size, sgrs_[k].resets});
    kept.insert(kept.end(), p, p + sgrs_[k].size);
    if (kept.size() > MAX_KEPT) return {};
    prev = p;
    prev_size = sgrs_[k].size;
  }
  const std::uint64_t start = cut - kept.size();
  std::copy(kept.begin(), kept.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start - base_));
  head_ = static_cast<std::size_t>(start - base_);
  lfs_.erase(lfs_.begin(), lfs_.begin() + static_cast<std::ptrdiff_t>(j));
  sgrs_.erase(sgrs_.begin(), sgrs_.begin() + static_cast<std::ptrdiff_t>(n));
  for (auto it = kept_sgrs.rbegin(); it != kept_sgrs.rend(); ++it) sgrs_.push_front({start + it->at, it->size, it->resets});
  bare_ = 0;
  const Dropped d{static_cast<std::size_t>(cut - from), kept.size()};
  if (empty()) clear();
  return d;
}

Bytes ScrollOutQueue::take(std::size_t max, bool at_line_end) {
  std::size_t n = std::min(max, size());
  const std::uint64_t from = base_ + head_;
  if (at_line_end && pending_) n = std::min(n, static_cast<std::size_t>(plain_end_ - from));
  if (at_line_end && n < size()) {
    auto it = std::lower_bound(lfs_.begin(), lfs_.end(), from + n);
    for (int steps = 0; it != lfs_.begin() && steps < MAX_CUT_STEPS; ++steps) {
      --it;
      if (crlf_at(*it)) {
        n = static_cast<std::size_t>(*it + 1 - from);
        break;
      }
    }
  }
  Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.begin() + static_cast<std::ptrdiff_t>(head_ + n));
  head_ += n;
  const std::uint64_t now = base_ + head_;
  std::size_t gone = 0;
  while (gone < lfs_.size() && lfs_[gone] < now) ++gone;
  lfs_.erase(lfs_.begin(), lfs_.begin() + static_cast<std::ptrdiff_t>(gone));
  bare_ -= std::min(bare_, gone);
  while (!sgrs_.empty() && sgrs_.front().at < now) sgrs_.pop_front();
  if (plain_end_ < now) {
    plain_end_ = now;  // the control that stopped the plain text has gone: look on from here
    scan();
  }
  if (empty()) clear();
  return out;
}

Bytes ScrollOutQueue::take_line() {
  const std::size_t limit = std::min<std::size_t>(lfs_.size(), MAX_CUT_STEPS);
  for (std::size_t i = 0; i < limit; ++i)
    if (crlf_at(lfs_[i])) return take(static_cast<std::size_t>(lfs_[i] + 1 - (base_ + head_)), false);
  return {};
}

void ScrollOutQueue::clear() {
  base_ += buf_.size();
  buf_.clear();
  head_ = 0;
  plain_end_ = base_;
  lfs_.clear();
  sgrs_.clear();
  bare_ = 0;
}

}  // namespace zd::term
