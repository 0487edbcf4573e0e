// The output sink of one terminal tab: a bounded scrollback, the page's byte channel, and an
// optional plain-text log with escape sequences removed.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <vector>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "rt/runtime.h"
#include "shell/flow.h"
#include "shell/shell.h"
#include "term/scroll_out.h"

namespace zd {

// The scrollback holds at most this many bytes, oldest dropped first.
constexpr std::size_t SCROLLBACK_LIMIT_BYTES = 524'288;
// A page that acknowledges nothing for this long (stalled, or its tab closed) no longer holds the
// producer back for more than one read at a time, so a killed transport's reader still ends.
constexpr auto OUTPUT_ROOM_WAIT = std::chrono::seconds{10};

// Removes terminal escape sequences, CR and BEL for logs. The state survives between chunks.
class EscapeStripper {
 public:
  static constexpr std::uint8_t NOT_LOGGING = 255;
  // Appends the text of `in` to `out`, continuing from `state`.
  static void run(std::uint8_t& state, ByteView in, Bytes& out);
};

// A fixed-capacity byte ring; pushing past capacity drops the oldest bytes.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : buf_(capacity) {}
  void push(ByteView data);
  Bytes copy() const;
  std::size_t size() const { return size_; }

 private:
  Bytes buf_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

// What the page holds back of a plain flood: the tab's output waits here when the page is behind
// instead of holding the source back, and text that would scroll out of the page's scrollback
// unseen is dropped (term::ScrollOutQueue). At most this much waits.
constexpr std::size_t HELD_OUTPUT_LIMIT_BYTES = 8u << 20;
// While a plain flood is being dropped (the last drop this recent), at most this much is on its way
// to the page: it shows the flood moving and leaves the page's main thread time to paint.
constexpr std::size_t FLOOD_WINDOW_BYTES = 32u << 10;
constexpr auto FLOOD_QUIET = std::chrono::milliseconds{20};

class Output : public std::enable_shared_from_this<Output> {
 public:
  explicit Output(shell::ChannelPtr channel) : channel_(std::move(channel)) {}
  ~Output();
  // The way to make one: the page's acknowledgements move held output only for an Output that a
  // shared_ptr owns.
  static std::shared_ptr<Output> create(shell::ChannelPtr channel);

  // Keeps the chunk in the scrollback, logs its text and sends it to the attached channel (or
  // holds it while the page is behind a plain flood).
  void emit(Bytes chunk);
  // Replays the whole scrollback to `channel` as one message and marks its end, then makes it the
  // receiver; null: nobody receives. The mark says what no page may have taken in yet, so that
  // the page answers the queries in that (a program waits for them) and in nothing before:
  // {"before": bytes the previous receiver was sent, "unsent": bytes at the end of the replay
  // that no receiver was sent}.
  void attach(shell::ChannelPtr channel);
  // Waits while the page has not yet consumed a window of what was sent (shell::Channel flow
  // control) and no more can be held for it, at most OUTPUT_ROOM_WAIT (then what is held goes
  // out), so a producer that calls it between reads of its source holds the source back instead
  // of queueing without bound. The thread form is for reader threads; tasks co_await room().
  void wait_room();
  rt::Task<void> room();
  // Takes ownership of an open file; a log already open is closed.
  void start_log(std::FILE* file);
  bool stop_log();
  bool is_logging() const;

  Bytes scrollback() const;
  // Bytes never sent to a page because they would have scrolled out unseen.
  std::uint64_t dropped() const;

 private:
  void close_log_locked();
  void pump_locked();
  void send_locked(Bytes bytes);
  void send_held_locked();
  bool holding_locked() const;  // plain output may wait here for the page
  bool accepting_locked() const;
  void listen_locked();
  // Wakes the producers waiting for room; unlocks.
  void wake(std::unique_lock<std::mutex>& l);

  mutable std::mutex m_;
  ByteRing scrollback_{SCROLLBACK_LIMIT_BYTES};
  std::FILE* log_ = nullptr;
  std::uint8_t stripper_ = EscapeStripper::NOT_LOGGING;
  shell::ChannelPtr channel_;
  term::SentState sent_;
  term::ScrollOutQueue held_;
  std::chrono::steady_clock::time_point last_drop_{};
  std::uint64_t dropped_ = 0;
  std::uint64_t emitted_ = 0;       // every byte of the stream so far
  std::uint64_t passed_ = 0;        // of those, up to here sent (or dropped) to a receiver
  std::uint64_t channel_sent_ = 0;  // bytes sent to the current receiver
  std::condition_variable room_cv_;
  std::vector<std::function<void()>> wakers_;  // tasks waiting in room()
};

// The output callback of a transport's reader thread: hands each chunk to the tab's Output, then
// waits for room before the thread reads on.
inline auto emit_output(std::shared_ptr<Output> out) {
  return [out = std::move(out)](Bytes chunk) {
    out->emit(std::move(chunk));
    out->wait_room();
  };
}

}  // namespace zd
