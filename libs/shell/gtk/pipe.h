// The road from the back end into one web view: channel bytes and events queued from any thread,
// flushed on the main thread as scripts run with evaluate_javascript. Bytes travel as standard
// Base64 (decoded in the page with Uint8Array.fromBase64); consecutive chunks of one channel are
// joined, so a busy channel moves in large batches while a lone small write leaves at once.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "shell/flow.h"
#include "shell/shell.h"

typedef struct _WebKitWebView WebKitWebView;

namespace zd::shell::gtk {

// At most this many scripts are on their way into one page; more data waits and is joined, which
// is what batches a busy channel. Eight let the web process parse one script while the next ones
// cross the IPC pipe (two gave 60-70 MB/s here, eight 80-110).
constexpr int MAX_SCRIPTS_IN_FLIGHT = 8;
// One script carries at most this many bytes of channel data (before Base64): large enough for
// full speed, small enough that an event or a keystroke echo behind it waits only milliseconds,
// and that taking one in (decoding it, handing it to the terminal) never holds a frame for long.
constexpr std::size_t BATCH_LIMIT_BYTES = 256u << 10;
// While a script is on its way, channel data waits to be joined until this much is queued (or the
// script is done): a flood then travels in fewer, larger scripts, each of which costs the page a
// compile and a turn of its own, while a lone write into an idle page still leaves at once.
constexpr std::size_t JOIN_BYTES = 1 << 16;

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  // `post_main` runs a function on the main loop; `bootstrap` is the script that defines
  // window.__zd when the page has not yet (it starts every flushed script).
  Pipe(Poster post_main, std::string bootstrap);

  // Any thread. False when the page that owned the channel is gone.
  bool send(std::uint64_t generation, std::uint64_t channel, ByteView data);
  void event(std::string_view name, const OJson& payload);
  // The channel's end marker: queued after its data, so the page has everything before it lets go.
  void end(std::uint64_t generation, std::uint64_t channel);
  // A mark in the channel's stream, queued after its data (Channel::mark).
  bool mark(std::uint64_t generation, std::uint64_t channel, const OJson& note);
  std::uint64_t generation() const;

  // The flow-control window of a channel of the current page; a closed one for a page that is gone.
  std::shared_ptr<SendWindow> window(std::uint64_t generation, std::uint64_t channel);

  // Main thread.
  void attach(WebKitWebView* view);
  // The page consumed these bytes (and may ask for another window).
  void acknowledged(std::uint64_t channel, std::size_t bytes, std::optional<std::size_t> window,
                    std::optional<std::size_t> scroll_out_lines = std::nullopt);
  void page_changed();  // a new document: earlier channels are dead, queued data is dropped
  void close();         // the web view is gone

 private:
  struct Item {
    std::uint64_t channel = 0;  // 0: `data` is a script
    std::string data;
  };
  void schedule_locked();
  void close_windows_locked(std::vector<std::shared_ptr<SendWindow>>& out);
  void flush();  // main thread
  static void script_done(void* source, void* result, void* self);

  Poster post_main_;
  std::string bootstrap_;
  mutable std::mutex m_;
  std::deque<Item> items_;
  std::size_t queued_ = 0;  // bytes in items_
  bool scheduled_ = false;
  int in_flight_ = 0;
  bool open_ = true;
  std::uint64_t generation_ = 1;
  std::map<std::uint64_t, std::weak_ptr<SendWindow>> windows_;  // channels of this generation
  WebKitWebView* view_ = nullptr;  // main thread only
};

// A byte channel that a page passed as a command argument, bound to that page. When the back end
// lets go of it (the tab's output ended, or the open failed), the page is told the channel ended.
class PipeChannel final : public Channel {
 public:
  PipeChannel(const std::shared_ptr<Pipe>& pipe, std::uint64_t generation, std::uint64_t id)
      : Channel(pipe->window(generation, id)), pipe_(pipe), generation_(generation), id_(id) {}
  ~PipeChannel() override;
  PipeChannel(const PipeChannel&) = delete;
  PipeChannel& operator=(const PipeChannel&) = delete;
  bool send(Bytes data) override;
  bool mark(const OJson& note = OJson()) override;
  std::uint64_t id() const override { return id_; }

 private:
  std::weak_ptr<Pipe> pipe_;
  std::uint64_t generation_;
  std::uint64_t id_;
};

}  // namespace zd::shell::gtk
