// The session loop and its three helpers (video pump, keep-awake, clipboard watcher). The loop owns
// the stream, the injector and the incoming files; the helpers share only what they need and end
// when the loop ends, before run() answers.
#include "remote-host/engine.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/base64.h"
#include "base/unicode.h"
#include "remote-proto/files.h"
#include "rt/sync.h"

namespace zd::remote_host {

namespace rp = remote_proto;

namespace {

constexpr std::string_view ENDED = "the session ended";
constexpr std::string_view VIEW_ONLY = "view only: the person at this computer did not allow control";
constexpr std::string_view TOO_MANY = "too many files at once";
constexpr std::string_view NO_DOWNLOADS = "no Downloads folder";
constexpr std::string_view DAMAGED = "a damaged piece";
constexpr std::string_view STOPPED_BY_SENDER = "stopped by the sender";
// A viewer that announces an id already in transit loses both: it cannot tell them apart either.
constexpr std::string_view SAME_ID = "another file with the same id was announced";
// A viewer's cancel reason reaches the person here; longer ones are cut.
constexpr std::size_t REASON_LIMIT_BYTES = 500;
// Waits for a notification are made of slices this long; each slice re-checks its condition.
constexpr auto WAIT_SLICE = std::chrono::seconds(1);
// How often the end checks whether the helpers have finished.
constexpr auto HELPERS_POLL = std::chrono::milliseconds(20);
// A helper inside a clipboard read that another program does not answer is not waited for longer:
// it ends by itself once the read returns, holding nothing but shared state.
constexpr auto HELPERS_GRACE = std::chrono::seconds(2);

Bytes encode(const rp::HostMsg& m) { return to_bytes(rp::write(m)); }

// Whole characters only.
std::string cut_utf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// Encoded units between the encoder's thread and the pump. Offering never waits.
class UnitQueue {
 public:
  bool offer(Bytes unit) {
    {
      std::lock_guard l(m_);
      if (closed_ || units_.size() >= VIDEO_QUEUE_UNITS) return false;
      units_.push_back(std::move(unit));
    }
    ready_.notify_one();
    return true;
  }
  // None once closed.
  rt::Task<std::optional<Bytes>> take() {
    for (;;) {
      {
        std::lock_guard l(m_);
        if (closed_) co_return std::nullopt;
        if (!units_.empty()) {
          Bytes u = std::move(units_.front());
          units_.pop_front();
          co_return u;
        }
      }
      (void)co_await ready_.notified_for(WAIT_SLICE);
    }
  }
  void close() {
    {
      std::lock_guard l(m_);
      closed_ = true;
      units_.clear();
    }
    ready_.notify_one();
  }

 private:
  std::mutex m_;
  std::deque<Bytes> units_;
  bool closed_ = false;
  rt::Notify ready_;
};

// One message at a time from the channel's reader to the loop, so that the reader never takes more
// from the channel than the loop has handled.
struct Inbox {
  std::mutex m;
  std::optional<Bytes> msg;
  bool closed = false;  // the channel ended
  bool ended = false;   // the loop ended; whatever arrives is dropped
  rt::Notify arrived;
  rt::Notify taken;
};

rt::Task<void> read_channel(std::shared_ptr<Channel> channel, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    std::optional<Bytes> m;
    try {
      m = co_await channel->recv();
    } catch (const std::system_error&) {
      co_return;  // cancelled at the end of the session
    }
    {
      std::lock_guard l(inbox->m);
      if (inbox->ended) co_return;
      if (!m) {
        inbox->closed = true;
      } else {
        inbox->msg = std::move(m);
      }
    }
    inbox->arrived.notify_one();
    if (!m) co_return;
    for (;;) {
      (void)co_await inbox->taken.notified_for(WAIT_SLICE);
      std::lock_guard l(inbox->m);
      if (inbox->ended) co_return;
      if (!inbox->msg) break;
    }
  }
}

// What the engine itself last put on the clipboard, so that neither its own change count nor a
// clipboard manager re-serving the same content sends it back to the viewer.
struct ClipState {
  std::mutex m;
  std::int64_t count = 0;
  bool writing = false;  // a write of ours is under way: what the watcher reads meanwhile is no news
  std::uint64_t writes = 0;  // writes of ours begun: a count read before one began is older than its record
  std::optional<std::string> wrote_text;
  std::optional<Bytes> wrote_image;
};

// Helpers of one session: counted so that the end can wait for them, each woken by its own notify.
struct Helpers {
  std::atomic<int> running{0};
  rt::Notify wake_awake;
  rt::Notify wake_watch;
};

template <class F>
void spawn_helper(const asio::any_io_executor& ex, std::shared_ptr<Helpers> h, F body) {
  h->running.fetch_add(1);
  asio::co_spawn(ex, std::move(body), [h](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "remote session: a helper task failed: %s\n", x.what());
      }
    }
    h->running.fetch_sub(1);
  });
}

// Sends one message; a failure is noticed later as the channel's end. The message is a named
// object of the caller: g++ 12 may destroy temporaries of a co_await expression twice, and so it
// mishandles tasks given temporaries; every task here takes references to named objects, or
// plain values.
rt::Task<void> send(Channel& ch, const rp::HostMsg& m) {
  Bytes b = encode(m);
  (void)co_await ch.send(std::move(b));
}

// Waits while the channel holds more than its share of queued bytes; a failed query counts as room.
rt::Task<bool> room(Channel& ch, const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  for (;;) {
    if (stop.load(std::memory_order_acquire)) co_return false;
    auto q = ch.buffered_amount();
    if (!q || *q <= SEND_QUEUE_LIMIT_BYTES) co_return true;
    co_await rt::sleep_for(poll);
  }
}

rt::Task<void> video_pump(std::shared_ptr<UnitQueue> queue, std::shared_ptr<VideoOut> video,
                          std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    auto unit = co_await queue->take();
    if (!unit || stop->load(std::memory_order_acquire)) co_return;
    (void)co_await video->write(std::move(*unit), UNIT_DURATION);
  }
}

rt::Task<void> keep_awake(std::shared_ptr<Screen> screen, std::shared_ptr<Helpers> helpers,
                          std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds period) {
  while (!stop->load(std::memory_order_acquire)) {
    auto poke = [screen] { screen->user_active(); };
    co_await rt::blocking(std::move(poke));
    co_await helpers->wake_awake.notified_for(period);
  }
}

rt::Task<void> clipboard_watch(std::shared_ptr<Pasteboard> pb, std::shared_ptr<ClipState> state,
                               std::shared_ptr<Channel> channel, std::shared_ptr<Helpers> helpers,
                               std::shared_ptr<std::atomic<bool>> stop, Timing timing,
                               std::shared_ptr<Session> session) {
  for (;;) {
    if (stop->load(std::memory_order_acquire)) co_return;
    co_await helpers->wake_watch.notified_for(timing.clipboard_watch);
    if (stop->load(std::memory_order_acquire)) co_return;
    std::uint64_t seen = 0;
    {
      std::lock_guard l(state->m);
      seen = state->writes;
    }
    auto counter = [pb] { return pb->change_count(); };
    std::int64_t now = co_await rt::blocking(std::move(counter));
    // A write of ours began since: the count read may predate it, and would undo its record.
    auto met_write = [&] { return state->writing || state->writes != seen; };
    {
      std::lock_guard l(state->m);
      if (met_write()) continue;
      if (std::exchange(state->count, now) == now) continue;
    }
    auto read_text = [pb] { return pb->read_text(); };
    auto got = co_await rt::blocking(std::move(read_text));
    std::optional<std::string> text = std::move(got.text);
    // Sent whole or not at all, and then said: the viewer would paste what it held before.
    // A picture copied with it goes alone, and the note says so.
    std::string_view unsent, unsent_beside;
    if (got.unread == Pasteboard::Unread::TooLong || (text && text->size() > CLIPBOARD_TEXT_LIMIT_BYTES))
      unsent = CLIPBOARD_TOO_LONG, unsent_beside = CLIPBOARD_TOO_LONG_BESIDE_PICTURE;
    else if (got.unread == Pasteboard::Unread::NotUtf8 || (text && !unicode::valid_utf8(*text)))
      unsent = CLIPBOARD_NOT_UTF8, unsent_beside = CLIPBOARD_NOT_UTF8_BESIDE_PICTURE;
    else if (got.unread == Pasteboard::Unread::Nul || (text && text->find('\0') != std::string::npos))
      unsent = CLIPBOARD_NUL, unsent_beside = CLIPBOARD_NUL_BESIDE_PICTURE;
    if (text && (text->empty() || !unsent.empty())) text.reset();
    auto read_picture = [pb] { return pb->read_picture(); };
    auto picture = co_await rt::blocking(std::move(read_picture));
    std::optional<Bytes> image = std::move(picture.png);
    const bool too_large = picture.too_large || (image && image->size() > rp::CLIP_IMAGE_LIMIT_BYTES);
    if (image && (image->empty() || too_large)) image.reset();
    {
      // The first change after a write of ours either is that content coming back or replaces it.
      std::lock_guard l(state->m);
      // A write of ours began since the count was read: what was read may be our own.
      if (met_write()) continue;
      bool echo = image ? state->wrote_image == image : (text && state->wrote_text == text);
      state->wrote_text.reset();
      state->wrote_image.reset();
      if (echo) continue;
    }
    if (!unsent.empty()) session->emit(sink::ClipboardUnsent{std::string(image ? unsent_beside : unsent)});
    if (too_large)
      session->emit(sink::ClipboardUnsent{std::string(text ? CLIPBOARD_PICTURE_TOO_LARGE_BESIDE_TEXT : CLIPBOARD_PICTURE_TOO_LARGE)});
    if (image) {
      auto parts = rp::clip_image_parts(*image);
      image.reset();
      for (auto& part : parts) {
        if (!co_await room(*channel, *stop, timing.backpressure_poll)) co_return;
        std::string t = part.last && text ? *text : std::string();
        rp::HostMsg m = rp::host::ClipImage{std::move(part.data), part.last, std::move(t)};
        co_await send(*channel, m);
      }
    } else if (text) {
      rp::HostMsg m = rp::host::Clipboard{std::move(*text)};
      co_await send(*channel, m);
    }
  }
}

class Loop {
 public:
  Loop(std::shared_ptr<Session> session, std::shared_ptr<Channel> channel, std::shared_ptr<VideoOut> video,
       std::shared_ptr<std::atomic<bool>> stop, bool control, Desktop desktop)
      : session_(std::move(session)),
        channel_(std::move(channel)),
        video_(std::move(video)),
        stop_(std::move(stop)),
        control_(control),
        desk_(std::move(desktop)) {}

  rt::Task<std::string> run() {
    auto ex = co_await asio::this_coro::executor;
    auto listed = desk_.screen->displays();
    if (listed) displays_ = std::move(*listed);
    std::optional<std::uint32_t> first;
    if (!displays_.empty()) first = displays_.front().id;
    if (auto opened = open_screen(first); !opened) co_return opened.error();
    // Whatever is on the clipboard before the viewer is greeted stays here.
    if (desk_.pasteboard) {
      auto pb = desk_.pasteboard;
      auto counter = [pb] { return pb->change_count(); };
      clip_->count = co_await rt::blocking(std::move(counter));
    }

    rp::HostMsg hello = rp::host::Hello{"linux"};
    co_await send(*channel_, hello);
    rp::HostMsg mode = rp::host::Mode{control_};
    co_await send(*channel_, mode);
    co_await send_screen();

    // The track's own key-frame requests (RTCP) are served by the loop, as the viewer's message is.
    video_->on_key_request([asked = key_asked_, inbox = inbox_] {
      asked->store(true, std::memory_order_release);
      inbox->arrived.notify_one();
    });
    spawn_helper(ex, helpers_, video_pump(queue_, video_, stop_));
    spawn_helper(ex, helpers_, keep_awake(desk_.screen, helpers_, stop_, desk_.timing.keep_awake));
    if (desk_.pasteboard && control_)
      spawn_helper(ex, helpers_,
                   clipboard_watch(desk_.pasteboard, clip_, channel_, helpers_, stop_, desk_.timing, session_));
    build_injector();

    // The reader runs on a strand of its own so that its cancellation is raised where it runs; the
    // signal lives as long as the reader, which may outlast the loop when the channel's receive
    // cannot be cancelled.
    reader_ex_ = asio::make_strand(ex);
    asio::co_spawn(
        reader_ex_, read_channel(channel_, inbox_),
        asio::bind_cancellation_slot(reader_cancel_->slot(), [keep = reader_cancel_](std::exception_ptr) {}));

    std::string reason(ENDED);
    for (;;) {
      if (stop_->load(std::memory_order_acquire)) break;
      if (key_asked_->exchange(false, std::memory_order_acq_rel)) ask_keyframe();
      serve_keyframe();
      std::optional<Bytes> msg;
      bool closed = false;
      {
        std::lock_guard l(inbox_->m);
        msg = std::exchange(inbox_->msg, std::nullopt);
        closed = inbox_->closed;
      }
      if (msg) {
        inbox_->taken.notify_one();
        if (stop_->load(std::memory_order_acquire)) break;
        auto in = rp::read_input(as_chars(*msg));
        wipe(*msg);
        if (!in) continue;
        if (auto failed = co_await handle(*in)) {
          reason = std::move(*failed);
          break;
        }
        continue;
      }
      if (closed) {
        // A viewer whose conduct ended the channel is told apart from one that left.
        if (auto why = channel_->misconduct(); !why.empty()) reason = std::move(why);
        break;
      }
      co_await inbox_->arrived.notified_for(key_wanted_ ? std::min(desk_.timing.tick, key_wait()) : desk_.timing.tick);
    }
    co_await finish();
    co_return reason;
  }

 private:
  std::int32_t rate() const { return bitrate_for(level_, relay_); }

  std::expected<void, std::string> open_screen(std::optional<std::uint32_t> display) {
    auto q = queue_;
    auto kf = keyframe_;
    auto s = desk_.screen->start(display, MAX_WIDTH, MAX_HEIGHT, FRAME_RATE, rate(), keyframe_,
                                 [q, kf](Bytes unit) {
                                   if (!q->offer(std::move(unit))) kf->store(true);
                                 });
    if (!s) return std::unexpected(s.error());
    stream_ = std::move(*s);
    current_ = display ? *display : (displays_.empty() ? 0 : displays_.front().id);
    return {};
  }

  // The previous display comes back when the new one cannot start; both failing ends the session.
  std::expected<void, std::string> show(std::uint32_t id) {
    stream_.reset();
    if (open_screen(id)) return {};
    return open_screen(current_);
  }

  void build_injector() {
    injector_.reset();  // the old one lets go of its keys first
    auto i = desk_.screen->injector(current_);
    if (i) injector_ = std::move(*i);
  }

  // "screen" (when a stream runs) and "displays", as at the start and after a switch.
  rt::Task<void> send_screen() {
    if (stream_) {
      rp::HostMsg screen = rp::host::Screen{stream_->width(), stream_->height()};
      co_await send(*channel_, screen);
    }
    rp::HostMsg list = rp::host::Displays{displays_, current_};
    co_await send(*channel_, list);
  }

  rt::Task<void> refuse(std::uint32_t id, const std::string& name, const std::string& error) {
    rp::HostMsg m = rp::host::FileCancel{id, error};
    co_await send(*channel_, m);
    session_->emit(sink::Failed{name, error});
  }

  // The key frame comes with the next picture, which a still screen would not send by itself.
  void set_keyframe() {
    keyframe_->store(true);
    if (stream_) stream_->refresh();
  }

  // What a viewer asks for (its message, a quality or picture change, its track's RTCP) is served
  // at most once per interval, so a viewer that asks in a loop cannot make every picture a whole
  // one; an ask inside the interval is kept and served when it ends, so none is lost.
  void ask_keyframe() {
    key_wanted_ = true;
    serve_keyframe();
  }

  void serve_keyframe() {
    if (!key_wanted_) return;
    auto now = std::chrono::steady_clock::now();
    if (key_served_ && now - *key_served_ < KEY_ASK_INTERVAL) return;
    key_wanted_ = false;
    key_served_ = now;
    set_keyframe();
  }

  std::chrono::milliseconds key_wait() const {
    auto left = *key_served_ + KEY_ASK_INTERVAL - std::chrono::steady_clock::now();
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1));
  }

  void retune() {
    if (stream_) (void)stream_->set_bitrate(rate());
    ask_keyframe();
  }

  // Handles one message; answers the reason when it ends the session.
  rt::Task<std::optional<std::string>> handle(rp::Input& in) {
    using namespace rp::input;
    if (std::holds_alternative<Move>(in) || std::holds_alternative<Down>(in) ||
        std::holds_alternative<Up>(in) || std::holds_alternative<Scroll>(in) ||
        std::holds_alternative<Key>(in)) {
      if (control_ && injector_) injector_->apply(in);
    } else if (std::holds_alternative<KeyFrame>(in)) {
      ask_keyframe();
    } else if (auto* q = std::get_if<Quality>(&in)) {
      relay_ = q->relay;
      retune();
    } else if (auto* p = std::get_if<Picture>(&in)) {
      level_ = std::min<std::uint8_t>(p->level, 2);
      retune();
    } else if (auto* c = std::get_if<rp::input::Clipboard>(&in)) {
      if (control_ && desk_.pasteboard && c->text.size() <= CLIPBOARD_TEXT_LIMIT_BYTES) {
        std::optional<std::string> text = std::move(c->text);
        std::optional<Bytes> none;
        co_await write_clipboard(text, none);
      }
    } else if (auto* ci = std::get_if<rp::input::ClipImage>(&in)) {
      if (control_ && desk_.pasteboard) {
        if (auto png = image_in_.push(ci->data, ci->last)) {
          std::optional<std::string> text;
          if (!ci->text.empty() && ci->text.size() <= CLIPBOARD_TEXT_LIMIT_BYTES) text = std::move(ci->text);
          co_await write_clipboard(text, png);
        }
      }
    } else if (auto* ch = std::get_if<rp::input::Chat>(&in)) {
      auto line = unicode::trim(ch->text);
      if (!line.empty() && line.size() <= CHAT_LIMIT_BYTES && chat_allowed()) session_->emit(sink::Chat{std::string(line)});
    } else if (auto* d = std::get_if<rp::input::Display>(&in)) {
      co_return co_await switch_display(d->id);
    } else if (auto* f = std::get_if<rp::input::File>(&in)) {
      co_await file_start(f->id, f->name, f->size);
    } else if (auto* k = std::get_if<Chunk>(&in)) {
      co_await file_chunk(k->id, k->data);
    } else if (auto* fd = std::get_if<FileDone>(&in)) {
      co_await file_done(fd->id);
    } else if (auto* fc = std::get_if<FileCancel>(&in)) {
      file_cancel(fc->id, fc->reason);
    } else if (auto* r = std::get_if<Restart>(&in)) {
      if (control_) session_->emit(sink::Restart{std::move(r->password)});
    }
    co_return std::nullopt;
  }

  rt::Task<void> write_clipboard(std::optional<std::string>& text, std::optional<Bytes>& png) {
    auto pb = desk_.pasteboard;
    {
      std::lock_guard l(clip_->m);
      clip_->writing = true;
      ++clip_->writes;
      clip_->wrote_text = text;
      clip_->wrote_image = png;
    }
    auto write = [pb, &text, &png] {
      if (png)
        pb->write_image(*png, text);
      else
        pb->write(*text);
      return pb->change_count();
    };
    std::int64_t count = 0;
    try {
      count = co_await rt::blocking(std::move(write));
    } catch (...) {
      std::lock_guard l(clip_->m);
      clip_->writing = false;
      throw;
    }
    std::lock_guard l(clip_->m);
    clip_->count = count;
    clip_->writing = false;
  }

  rt::Task<std::optional<std::string>> switch_display(std::uint32_t id) {
    bool listed =
        std::any_of(displays_.begin(), displays_.end(), [id](const DisplayInfo& d) { return d.id == id; });
    if (id == current_ || !listed) co_return std::nullopt;
    if (auto shown = show(id); !shown) {
      stop_->store(true, std::memory_order_release);
      rp::HostMsg bye = rp::host::Bye{shown.error()};
      co_await send(*channel_, bye);
      co_return shown.error();
    }
    build_injector();
    co_await send_screen();
    co_return std::nullopt;
  }

  rt::Task<void> file_start(std::uint32_t id, std::string_view offered, std::uint64_t size) {
    // The name as it would be saved: bounded, and what the person here would recognise.
    std::string name = rp::files::safe_name(offered);
    std::string refusal;
    if (!control_) {
      refusal = VIEW_ONLY;
    } else if (id & Session::FIRST_OUTGOING_ID) {
      refusal = TOO_MANY;
    } else if (auto old = incoming_.find(id); old != incoming_.end()) {
      std::string old_name = std::move(old->second.name);
      std::move(old->second.file).cancel();
      incoming_.erase(old);
      session_->emit(sink::Failed{std::move(old_name), std::string(SAME_ID)});
      refusal = SAME_ID;
    } else if (incoming_.size() >= INCOMING_FILES_LIMIT) {
      refusal = TOO_MANY;
    } else if (auto folder = desk_.downloads ? desk_.downloads() : std::nullopt; !folder) {
      refusal = NO_DOWNLOADS;
    } else if (auto started = rp::Incoming::start(*folder, offered, size); !started) {
      refusal = std::move(started.error());
    } else {
      incoming_.emplace(id, Arriving{std::move(name), std::move(*started)});
      co_return;
    }
    co_await refuse(id, name, refusal);
  }

  rt::Task<void> file_chunk(std::uint32_t id, std::string_view data) {
    auto it = incoming_.find(id);
    if (it == incoming_.end()) co_return;
    std::string error;
    if (auto bytes = b64_decode(data)) {
      if (auto w = it->second.file.write(*bytes); !w) error = std::move(w.error());
    } else {
      error = DAMAGED;
    }
    if (error.empty()) co_return;
    std::string name = std::move(it->second.name);
    std::move(it->second.file).cancel();
    incoming_.erase(it);
    co_await refuse(id, name, error);
  }

  rt::Task<void> file_done(std::uint32_t id) {
    auto it = incoming_.find(id);
    if (it == incoming_.end()) co_return;
    Arriving a = std::move(it->second);
    incoming_.erase(it);
    auto saved = std::move(a.file).finish();
    if (!saved) {
      std::string error = std::move(saved.error());
      co_return co_await refuse(id, a.name, error);
    }
    std::string name = saved->filename().string();
    if (name.empty() || !unicode::valid_utf8(name)) name = a.name;
    rp::HostMsg m = rp::host::FileSaved{id, name};
    co_await send(*channel_, m);
    session_->emit(sink::Received{std::move(name), std::move(*saved)});
  }

  void file_cancel(std::uint32_t id, std::string_view reason) {
    if (auto it = incoming_.find(id); it != incoming_.end()) {
      std::string name = std::move(it->second.name);
      std::move(it->second.file).cancel();
      incoming_.erase(it);
      std::string why =
          reason.empty() ? std::string(STOPPED_BY_SENDER) : cut_utf8(reason, REASON_LIMIT_BYTES);
      session_->emit(sink::Failed{std::move(name), std::move(why)});
    } else if (id & Session::FIRST_OUTGOING_ID) {
      session_->cancel_sent(id);
    }
  }

  rt::Task<void> finish() {
    stop_->store(true, std::memory_order_release);
    video_->on_key_request({});
    {
      std::lock_guard l(inbox_->m);
      inbox_->ended = true;
      inbox_->msg.reset();
    }
    inbox_->taken.notify_one();
    asio::post(reader_ex_, [c = reader_cancel_] { c->emit(asio::cancellation_type::terminal); });
    for (auto& [id, a] : incoming_) std::move(a.file).cancel();
    incoming_.clear();
    stream_.reset();  // no unit is offered after this
    queue_->close();
    helpers_->wake_awake.notify_one();
    helpers_->wake_watch.notify_one();
    auto give_up = std::chrono::steady_clock::now() + HELPERS_GRACE;
    while (helpers_->running.load() > 0 && std::chrono::steady_clock::now() < give_up)
      co_await rt::sleep_for(HELPERS_POLL);
    injector_.reset();
  }

  struct Arriving {
    std::string name;
    rp::Incoming file;
  };

  std::shared_ptr<Session> session_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<VideoOut> video_;
  std::shared_ptr<std::atomic<bool>> stop_;
  bool control_;
  Desktop desk_;

  std::shared_ptr<std::atomic<bool>> keyframe_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> key_asked_ = std::make_shared<std::atomic<bool>>(false);
  bool key_wanted_ = false;
  std::optional<std::chrono::steady_clock::time_point> key_served_;
  std::shared_ptr<UnitQueue> queue_ = std::make_shared<UnitQueue>();
  std::shared_ptr<ClipState> clip_ = std::make_shared<ClipState>();
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::shared_ptr<Helpers> helpers_ = std::make_shared<Helpers>();
  std::shared_ptr<asio::cancellation_signal> reader_cancel_ = std::make_shared<asio::cancellation_signal>();
  asio::strand<asio::any_io_executor> reader_ex_{rt::executor()};

  std::uint8_t level_ = 1;
  bool relay_ = false;
  std::vector<DisplayInfo> displays_;
  std::uint32_t current_ = 0;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<Injector> injector_;
  std::map<std::uint32_t, Arriving> incoming_;
  rp::ClipImageIn image_in_;
  double chat_tokens_ = CHAT_BURST_LINES;
  std::chrono::steady_clock::time_point chat_at_ = std::chrono::steady_clock::now();

  bool chat_allowed() {
    auto now = std::chrono::steady_clock::now();
    double refill = std::chrono::duration<double>(now - chat_at_).count() * CHAT_LINES_PER_SECOND;
    chat_tokens_ = std::min<double>(CHAT_BURST_LINES, chat_tokens_ + refill);
    chat_at_ = now;
    if (chat_tokens_ < 1) return false;
    chat_tokens_ -= 1;
    return true;
  }
};

}  // namespace

std::int32_t bitrate_for(std::uint8_t level, bool relay) {
  constexpr std::int32_t DIRECT[] = {1'500'000, 4'000'000, 8'000'000};
  constexpr std::int32_t RELAY_CAP = 2'000'000;  // a relay is shared and slow
  std::int32_t r = DIRECT[std::min<std::uint8_t>(level, 2)];
  return relay ? std::min(r, RELAY_CAP) : r;
}

rt::Task<std::string> run(std::shared_ptr<Session> session, std::shared_ptr<Channel> channel,
                          std::shared_ptr<VideoOut> video, std::shared_ptr<std::atomic<bool>> stop,
                          bool control, Desktop desktop) {
  Loop loop(std::move(session), std::move(channel), std::move(video), std::move(stop), control,
            std::move(desktop));
  co_return co_await loop.run();
}

}  // namespace zd::remote_host
