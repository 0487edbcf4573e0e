// Stand-ins for what the session engine drives: a data channel the test writes the viewer's side of,
// a video track, a screen whose streams and injectors record what they were asked, and an
// in-memory clipboard. Each is thread-safe: the engine calls them from the runtime and the pool.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "remote-host/engine.h"
#include "rt/sync.h"

namespace zd::remote_host::testing {

using namespace std::chrono_literals;

// Waits for a condition another thread makes true, at most `limit`.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// As eventually, but the limit runs from the last change of `progress`: on a loaded machine a lot of
// work may take long as a whole, while an engine that stops taking it still fails.
template <class F, class P>
bool eventually_progressing(F f, P progress, std::chrono::milliseconds idle = 10s) {
  auto last = progress();
  auto end = std::chrono::steady_clock::now() + idle;
  while (!f()) {
    auto now = std::chrono::steady_clock::now();
    if (auto p = progress(); p != last) {
      last = p;
      end = now + idle;
    } else if (now > end) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class FakeChannel final : public Channel {
 public:
  // The viewer's side.
  void push(std::string msg) {
    std::shared_ptr<rt::Signal> wake;
    {
      std::lock_guard l(m_);
      in_.push_back(to_bytes(msg));
      wake = std::exchange(waiting_, nullptr);
    }
    if (wake) wake->fire();
  }
  // `why`: the viewer's misconduct that ended it, when it did.
  void close(std::string why = {}) {
    std::shared_ptr<rt::Signal> wake;
    {
      std::lock_guard l(m_);
      closed_ = true;
      why_ = std::move(why);
      wake = std::exchange(waiting_, nullptr);
    }
    if (wake) wake->fire();
  }
  std::vector<std::string> sent() const {
    std::lock_guard l(m_);
    return out_;
  }
  std::size_t sent_count() const {
    std::lock_guard l(m_);
    return out_.size();
  }
  // The messages from index `from` on, once at least `n` of them have been sent.
  std::vector<std::string> wait_sent(std::size_t n, std::size_t from = 0,
                                     std::chrono::milliseconds limit = 5s) {
    eventually([&] { return sent_count() >= from + n; }, limit);
    auto all = sent();
    if (all.size() < from) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  void set_buffered(std::uint64_t n) { buffered_.store(n); }
  // Messages the engine has not taken yet.
  std::size_t unread() const {
    std::lock_guard l(m_);
    return in_.size();
  }
  int receivers() const { return receivers_.load(); }

  rt::Task<std::optional<Bytes>> recv() override {
    struct Count {
      std::atomic<int>& n;
      explicit Count(std::atomic<int>& c) : n(c) { ++n; }
      ~Count() { --n; }
    } count(receivers_);
    for (;;) {
      auto sig = std::make_shared<rt::Signal>();
      {
        std::lock_guard l(m_);
        if (!in_.empty()) {
          Bytes b = std::move(in_.front());
          in_.pop_front();
          co_return b;
        }
        if (closed_) co_return std::nullopt;
        waiting_ = sig;
      }
      co_await rt::Signal::wait(sig);
    }
  }
  rt::Task<std::expected<void, std::string>> send(Bytes msg) override {
    std::lock_guard l(m_);
    if (closed_) co_return std::unexpected(std::string("the channel is closed"));
    out_.emplace_back(as_chars(msg));
    co_return std::expected<void, std::string>{};
  }
  std::expected<std::uint64_t, std::string> buffered_amount() const override { return buffered_.load(); }
  std::string misconduct() const override {
    std::lock_guard l(m_);
    return why_;
  }

 private:
  mutable std::mutex m_;
  std::deque<Bytes> in_;
  bool closed_ = false;
  std::string why_;
  std::shared_ptr<rt::Signal> waiting_;
  std::vector<std::string> out_;
  std::atomic<std::uint64_t> buffered_{0};
  std::atomic<int> receivers_{0};
};

class FakeVideo final : public VideoOut {
 public:
  rt::Task<std::expected<void, std::string>> write(Bytes unit, std::chrono::milliseconds duration) override {
    if (hold.load()) co_await rt::Signal::wait(gate);
    std::lock_guard l(m);
    units.push_back(std::move(unit));
    durations.push_back(duration);
    co_return std::expected<void, std::string>{};
  }
  std::size_t count() {
    std::lock_guard l(m);
    return units.size();
  }
  void on_key_request(std::function<void()> asked) override {
    std::lock_guard l(m);
    key_request = std::move(asked);
  }
  std::atomic<bool> hold{false};
  std::function<void()> key_request;  // under m
  std::shared_ptr<rt::Signal> gate = std::make_shared<rt::Signal>();
  std::mutex m;
  std::vector<Bytes> units;
  std::vector<std::chrono::milliseconds> durations;
};

// What the fake screen remembers; shared with the streams and injectors it hands out.
struct ScreenLog {
  std::mutex m;
  struct Start {
    std::optional<std::uint32_t> display;
    std::uint32_t max_w, max_h, fps;
    std::int32_t bitrate;
  };
  std::vector<Start> starts;
  std::vector<std::int32_t> bitrates;  // set_bitrate calls
  std::vector<std::string> inputs;     // kinds of input applied, with the injector's display
  int live_streams = 0;
  int live_injectors = 0;
  int user_active = 0;
  int refreshes = 0;                            // pictures asked of the running stream
  UnitSink sink;                                // the running stream's encoder output
  std::shared_ptr<std::atomic<bool>> keyframe;  // the flag the running stream was given
};

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<ScreenLog> log, std::uint32_t w, std::uint32_t h)
      : log_(std::move(log)), w_(w), h_(h) {
    std::lock_guard l(log_->m);
    ++log_->live_streams;
  }
  ~FakeStream() override {
    std::lock_guard l(log_->m);
    --log_->live_streams;
    log_->sink = nullptr;
  }
  std::expected<void, std::string> set_bitrate(std::int32_t bps) override {
    std::lock_guard l(log_->m);
    log_->bitrates.push_back(bps);
    return {};
  }
  void refresh() override {
    std::lock_guard l(log_->m);
    ++log_->refreshes;
  }
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }

 private:
  std::shared_ptr<ScreenLog> log_;
  std::uint32_t w_, h_;
};

class FakeInjector final : public Injector {
 public:
  FakeInjector(std::shared_ptr<ScreenLog> log, std::uint32_t display)
      : log_(std::move(log)), display_(display) {
    std::lock_guard l(log_->m);
    ++log_->live_injectors;
  }
  ~FakeInjector() override {
    std::lock_guard l(log_->m);
    --log_->live_injectors;
  }
  void apply(const remote_proto::Input& in) override {
    static const char* const NAMES[] = {"move", "down", "up", "scroll", "key"};
    std::lock_guard l(log_->m);
    log_->inputs.push_back(std::string(in.index() < 5 ? NAMES[in.index()] : "other") + "@" +
                           std::to_string(display_));
  }

 private:
  std::shared_ptr<ScreenLog> log_;
  std::uint32_t display_;
};

class FakeScreen final : public Screen {
 public:
  std::vector<DisplayInfo> list{{11, 2560, 1440}, {22, 1280, 1024}};
  bool list_fails = false;
  std::set<std::uint32_t> broken;  // displays whose stream cannot start
  bool all_broken = false;
  std::shared_ptr<ScreenLog> log = std::make_shared<ScreenLog>();

  std::expected<std::vector<DisplayInfo>, std::string> displays() override {
    if (list_fails) return std::unexpected(std::string("no X server"));
    return list;
  }
  std::expected<std::unique_ptr<Stream>, std::string> start(std::optional<std::uint32_t> display,
                                                            std::uint32_t max_w, std::uint32_t max_h,
                                                            std::uint32_t fps, std::int32_t bps,
                                                            std::shared_ptr<std::atomic<bool>> keyframe,
                                                            UnitSink sink) override {
    {
      std::lock_guard l(log->m);
      log->starts.push_back({display, max_w, max_h, fps, bps});
    }
    if (all_broken || (display && broken.count(*display)))
      return std::unexpected("display " + std::to_string(display.value_or(0)) + " cannot be captured");
    std::uint32_t w = 1920, h = 1080;
    if (display == 22u) w = 1280, h = 1024;
    auto s = std::make_unique<FakeStream>(log, w, h);
    std::lock_guard l(log->m);
    log->sink = std::move(sink);
    log->keyframe = std::move(keyframe);
    return s;
  }
  std::expected<std::unique_ptr<Injector>, std::string> injector(
      std::optional<std::uint32_t> display) override {
    return std::make_unique<FakeInjector>(log, display.value_or(0));
  }
  void user_active() override {
    std::lock_guard l(log->m);
    ++log->user_active;
  }
};

class FakePasteboard final : public Pasteboard {
 public:
  std::atomic<std::chrono::milliseconds> write_pause{std::chrono::milliseconds(0)};
  // The next read of the change count returns this late, as from a busy clipboard.
  std::atomic<std::chrono::milliseconds> hold_next_count{std::chrono::milliseconds(0)};
  std::atomic<bool> count_held{false};
  // Another program copies.
  void copy(std::optional<std::string> t, std::optional<Bytes> img = std::nullopt) {
    std::lock_guard l(m_);
    text_ = std::move(t);
    image_ = std::move(img);
    ++count_;
  }
  // A clipboard manager takes the selection over and serves the same content.
  void take_over() {
    std::lock_guard l(m_);
    ++count_;
  }
  std::optional<std::string> text() {
    std::lock_guard l(m_);
    return text_;
  }
  std::optional<Bytes> image() {
    std::lock_guard l(m_);
    return image_;
  }
  int writes() {
    std::lock_guard l(m_);
    return writes_;
  }

  std::optional<std::string> read() override { return text(); }
  void write(const std::string& t) override {
    {
      std::lock_guard l(m_);
      text_ = t;
      image_.reset();
      ++count_;
      ++writes_;
    }
    // A slow clipboard: the change shows before the write returns.
    std::this_thread::sleep_for(write_pause.load());
  }
  std::optional<Bytes> read_image() override { return read_picture().png; }
  // As the desktop's: a picture past the session's limit is not read.
  Picture read_picture() override {
    auto img = image();
    if (img && img->size() > remote_proto::CLIP_IMAGE_LIMIT_BYTES) return {std::nullopt, true};
    return {std::move(img), false};
  }
  void write_image(const Bytes& png, const std::optional<std::string>& t) override {
    std::lock_guard l(m_);
    image_ = png;
    text_ = t;
    ++count_;
    ++writes_;
  }
  std::int64_t change_count() override {
    std::int64_t c = 0;
    {
      std::lock_guard l(m_);
      c = count_;
    }
    if (auto pause = hold_next_count.exchange(std::chrono::milliseconds(0)); pause.count() > 0) {
      count_held = true;
      std::this_thread::sleep_for(pause);
    }
    return c;
  }

 private:
  std::mutex m_;
  std::optional<std::string> text_;
  std::optional<Bytes> image_;
  std::int64_t count_ = 0;
  int writes_ = 0;
};

// One engine run on the runtime, with every event the sink received.
class Harness {
 public:
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<FakeVideo> video = std::make_shared<FakeVideo>();
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Session> session;
  std::optional<std::filesystem::path> downloads;
  bool downloads_given = true;  // false: the embedding program names no Downloads folder at all
  Timing timing{std::chrono::milliseconds(50), std::chrono::milliseconds(20),
                std::chrono::milliseconds(30'000), std::chrono::milliseconds(5)};

  Harness() {
    session = Session::create([this](SinkEvent ev) {
      std::lock_guard l(events_m_);
      events_.push_back(std::move(ev));
    });
  }

  // An engine left running is ended first: its sink points here.
  ~Harness() {
    stop->store(true);
    channel->close();
    if (reason_.valid()) reason_.wait_for(5s);
  }

  void start(bool control) {
    Desktop d{screen, pasteboard, {}, timing};
    if (downloads_given) d.downloads = [this] { return downloads; };
    auto done = std::make_shared<std::promise<std::string>>();
    reason_ = done->get_future();
    asio::co_spawn(rt::executor(), run(session, channel, video, stop, control, std::move(d)),
                   [done](std::exception_ptr e, std::string r) {
                     if (e)
                       done->set_exception(e);
                     else
                       done->set_value(std::move(r));
                   });
  }
  // The end reason, or "(still running)".
  std::string reason(std::chrono::milliseconds limit = 5s) {
    if (reason_.wait_for(limit) != std::future_status::ready) return "(still running)";
    return reason_.get();
  }
  bool ended() { return reason_.wait_for(0s) == std::future_status::ready; }

  std::vector<SinkEvent> events() {
    std::lock_guard l(events_m_);
    std::vector<SinkEvent> out;
    for (auto& e : events_) {
      if (auto* c = std::get_if<sink::Chat>(&e)) out.push_back(*c);
      if (auto* r = std::get_if<sink::Received>(&e)) out.push_back(*r);
      if (auto* f = std::get_if<sink::Failed>(&e)) out.push_back(*f);
      if (auto* s = std::get_if<sink::Sending>(&e)) out.push_back(*s);
      if (auto* x = std::get_if<sink::Restart>(&e)) out.push_back(sink::Restart{x->password.clone()});
      if (auto* t = std::get_if<sink::ClipboardUnsent>(&e)) out.push_back(*t);
    }
    return out;
  }
  std::size_t event_count() {
    std::lock_guard l(events_m_);
    return events_.size();
  }
  std::vector<SinkEvent> wait_events(std::size_t n) {
    eventually([&] { return event_count() >= n; });
    return events();
  }

 private:
  std::future<std::string> reason_;
  std::mutex events_m_;
  std::vector<SinkEvent> events_;
};

}  // namespace zd::remote_host::testing
