// Dropping terminal output that could never be seen. Under a flood (`cat` of a large log, `yes`)
// nearly everything scrolls out of the widget's scrollback before any frame could show it; text
// that is followed by enough plain line feeds to push it out leaves no trace in the widget but its
// colours, so it need not travel to the page at all. Only printable text, tabs, CR LF line ends and
// colour sequences (SGR) go, from right after a CR LF to right after a CR LF, and the colour
// sequences among them are kept (from the last one that resets all attributes, without repeats in
// a row), so the colours in force afterwards are the same. Only while what the widget was sent stands outside any sequence,
// on its normal screen, without scroll margins: every other control and sequence (modes, titles,
// cursor moves, screen changes) stops it and reaches the widget.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "base/bytes.h"

namespace zd::term {

// Follows the byte stream a terminal widget has been sent as far as dropping depends on it:
// the state of its sequence parser (a VT500-style machine reading UTF-8), the alternate screen,
// scroll margins, and whether the stream ends with CR LF.
class SentState {
 public:
  void feed(ByteView bytes);
  // A new widget: nothing sent yet.
  void reset() { *this = SentState(); }
  // Outside any sequence, on the normal screen, without scroll margins.
  bool at_rest() const { return st_ == St::Ground && utf8_left_ == 0 && !alt_ && !margins_; }
  // At rest, and the last bytes were CR LF: the cursor stands at the start of a line.
  bool line_start() const { return at_rest() && crlf_; }

 private:
  enum class St : std::uint8_t { Ground, Esc, EscInter, Csi, Osc, Dcs, DcsPass, Str };
  void code(std::uint32_t c);  // one decoded character
  void dispatch_csi(char final);

  St st_ = St::Ground;
  std::uint8_t utf8_left_ = 0;  // continuation bytes still to come
  bool c2_ = false;             // the character being read started with C2 (U+0080..U+00BF)
  bool alt_ = false;
  bool margins_ = false;
  bool crlf_ = true;
  bool cr_ = false;             // the previous byte was a CR read outside any sequence
  std::string params_;          // of the CSI being read
};

// Output on its way to a widget, from which plain text that would scroll out unseen is dropped.
class ScrollOutQueue {
 public:
  void push(ByteView chunk);
  std::size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  // Every byte queued is plain text or colour (a control or other sequence would have to be sent
  // before the text behind it could go).
  bool plain() const { return pending_ || plain_end_ == base_ + buf_.size(); }
  struct Dropped {
    std::size_t stretch = 0;  // bytes taken from the head
    std::size_t kept = 0;     // of which the colour sequences put back in their place
  };
  // Drops the head's text that `lines` plain line feeds after it scroll out of a widget in the
  // state `sent`, up to a CR LF, keeping its colour sequences at the head. `lines`: line feeds
  // after which nothing earlier is left in the widget (scrollback + twice its rows); 0 drops
  // nothing.
  Dropped drop(std::size_t lines, const SentState& sent);
  // Takes at most `max` bytes from the head; with `at_line_end`, up to the last CR LF within them
  // when there is one, so that dropping can go on right behind them, and never a sequence or
  // character whose end has not arrived yet.
  Bytes take(std::size_t max, bool at_line_end);
  // Takes the head up to its first CR LF in plain text (nothing when there is none): the line under
  // way goes whole so that dropping can start behind it.
  Bytes take_line();
  // Plain line feeds queued (before the first byte that is not plain).
  std::size_t lines() const { return lfs_.size(); }
  void clear();

 private:
  void scan();
  bool crlf_at(std::uint64_t lf) const { return lf > base_ + head_ && buf_[lf - 1 - base_] == '\r'; }

  Bytes buf_;
  std::size_t head_ = 0;     // the queue is buf_[head_..]
  std::uint64_t base_ = 0;   // stream offset of buf_[0]
  std::uint64_t plain_end_ = 0;  // stream offset of the first byte not known to be plain
  std::deque<std::uint64_t> lfs_;  // stream offsets of the line feeds before plain_end_
  struct Sgr {
    std::uint64_t at;
    std::uint32_t size;
    bool resets;  // starts by resetting every attribute (CSI m, CSI 0;... m)
  };
  std::deque<Sgr> sgrs_;  // the colour sequences before plain_end_
  std::size_t bare_ = 0;           // leading lfs_ known not to end a CR LF
  bool pending_ = false;           // at plain_end_: a colour sequence or C1 lead cut short by the end
};

}  // namespace zd::term
