// Flow control of one byte channel: the bytes sent to the page and not yet acknowledged by it as
// consumed. A producer that reads from a fast source (a terminal under `yes`) asks for room before
// reading more, so the source waits instead of the page's queue growing without bound; sending
// itself never waits, so a keystroke echo or a replay is never held back by this count.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "rt/runtime.h"
#include "shell/shell.h"

namespace zd::shell {

// Unacknowledged bytes a channel may have in flight before its producer is asked to wait. The page
// consumes terminal output at some tens of MB/s, so this is tens of milliseconds of output: enough
// to keep the page busy while an acknowledgement travels back, small enough that what the user
// types (Ctrl-C under `yes`) shows promptly.
constexpr std::size_t CHANNEL_WINDOW_BYTES = 2u << 20;
// A page that knows how fast it consumes (the terminal) may ask for a smaller window, so that what
// it holds unparsed stays a short time's worth even when it is slow; never below this.
constexpr std::size_t MIN_CHANNEL_WINDOW_BYTES = 64u << 10;

class SendWindow {
 public:
  explicit SendWindow(std::size_t limit = CHANNEL_WINDOW_BYTES) : max_limit_(limit), limit_(limit) {}

  void sent(std::size_t n);
  // The page consumed `n` bytes. More than is outstanding counts as all of it.
  void acknowledged(std::size_t n);
  // The page or its window is gone: room for good, nobody waits on it again.
  void close();
  // The page asks for another window, kept within MIN_CHANNEL_WINDOW_BYTES..the one it was made with.
  void set_limit(std::size_t bytes);
  // A terminal page's word on its output: the plain line feeds after which it keeps nothing of what
  // came before (0: it keeps everything), so a producer may drop what would scroll out unseen.
  void set_scroll_out_lines(std::size_t lines);
  std::size_t scroll_out_lines() const;
  std::size_t limit() const;
  // Runs after every acknowledgement, window change and close, outside the window's lock (on the
  // thread that reported it). One listener; a later one replaces it.
  void listen(std::function<void()> fn);

  bool has_room() const;
  std::size_t outstanding() const;
  bool closed() const;

  // Blocks this thread until there is room or `timeout` passes; answers whether there is room.
  bool wait_room(std::chrono::steady_clock::duration timeout);
  // The same for a task.
  rt::Task<bool> room(std::chrono::steady_clock::duration timeout);

 private:
  bool has_room_locked() const { return closed_ || outstanding_ < limit_; }
  void wake_all(std::unique_lock<std::mutex>& l);
  void tell_listener(std::unique_lock<std::mutex>& l);

  const std::size_t max_limit_;
  std::size_t limit_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::size_t outstanding_ = 0;
  bool closed_ = false;
  std::size_t scroll_out_lines_ = 0;
  std::vector<std::function<void()>> wakers_;  // tasks waiting in room()
  std::function<void()> listener_;
};

}  // namespace zd::shell
