// The hosted session on the application's side, with the real engine on fakes of the channel and
// the screen: who ends it and how often the interface hears of it, the session slot under racing
// starts, the sink's events, the file sender (pieces, throttling, cancellation, read failures),
// the session commands, and the session bar and tray in the background host.
#include "app/remote/hosting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "app/core/commands.h"
#include "app/core/state.h"
#include "app/lib.h"
#include "app/remote/session_commands.h"
#include "app/remote/sessionbar.h"
#include "app/remote/viewer.h"
#include "base/base64.h"
#include "remote-host/daemon.h"
#include "remote-host/engine.h"
#include "remote-host/unattended.h"
#include "rt/tests/run_sync.h"
#include "shell/headless/headless.h"

using namespace zd;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::headless::HeadlessApp;

namespace {

// The viewer's end of the data channel, played by the test.
class FakeChannel final : public remote_host::Channel {
 public:
  rt::Task<std::optional<Bytes>> recv() override {
    for (;;) {
      {
        std::lock_guard l(m_);
        if (!in_.empty()) {
          Bytes b = std::move(in_.front());
          in_.pop_front();
          co_return b;
        }
        if (ended_) co_return std::nullopt;
      }
      co_await rt::sleep_for(2ms);
    }
  }
  rt::Task<std::expected<void, std::string>> send(Bytes msg) override {
    std::lock_guard l(m_);
    if (closed_ || fail_sends_) co_return std::unexpected(std::string("the data channel is closed"));
    out_.emplace_back(msg.begin(), msg.end());
    cv_.notify_all();
    co_return std::expected<void, std::string>{};
  }
  std::expected<std::uint64_t, std::string> buffered_amount() const override { return buffered_.load(); }

  // The viewer sends a message / leaves.
  void push(const std::string& json) {
    std::lock_guard l(m_);
    in_.emplace_back(json.begin(), json.end());
  }
  void leave() {
    std::lock_guard l(m_);
    ended_ = true;
  }
  rt::Task<void> close() {
    std::lock_guard l(m_);
    closed_ = true;
    ended_ = true;
    closes_ += 1;
    cv_.notify_all();
    co_return;
  }
  // Messages as sent, their keys in the order they were written.
  std::vector<OJson> sent() const {
    std::lock_guard l(m_);
    std::vector<OJson> out;
    for (auto& s : out_) out.push_back(OJson::parse(s));
    return out;
  }
  std::vector<OJson> sent_of(std::string_view t) const {
    std::vector<OJson> out;
    for (auto& j : sent())
      if (j.value("t", "") == t) out.push_back(j);
    return out;
  }
  // Waits until a message of type `t` satisfying `pred` was sent.
  std::optional<OJson> wait_for(std::string_view t, std::function<bool(const OJson&)> pred = nullptr,
                                std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& s : out_) {
        OJson j = OJson::parse(s);
        if (j.value("t", "") == t && (!pred || pred(j))) return j;
      }
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  int closes() const {
    std::lock_guard l(m_);
    return closes_;
  }
  void fail_sends(bool on) {
    std::lock_guard l(m_);
    fail_sends_ = on;
  }
  std::atomic<std::uint64_t> buffered_{0};

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> in_;
  std::vector<std::string> out_;
  bool ended_ = false, closed_ = false, fail_sends_ = false;
  int closes_ = 0;
};

class NullVideo final : public remote_host::VideoOut {
 public:
  rt::Task<std::expected<void, std::string>> write(Bytes, std::chrono::milliseconds) override {
    co_return std::expected<void, std::string>{};
  }
};

class FakeStream final : public remote_host::Stream {
 public:
  std::expected<void, std::string> set_bitrate(std::int32_t) override { return {}; }
  std::uint32_t width() const override { return 640; }
  std::uint32_t height() const override { return 480; }
};

class NullInjector final : public remote_host::Injector {
 public:
  void apply(const remote_proto::Input&) override {}
};

class FakeScreen final : public remote_host::Screen {
 public:
  std::expected<std::vector<remote_host::DisplayInfo>, std::string> displays() override {
    return std::vector<remote_host::DisplayInfo>{{1, 640, 480}};
  }
  std::expected<std::unique_ptr<remote_host::Stream>, std::string> start(std::optional<std::uint32_t>,
                                                                         std::uint32_t, std::uint32_t,
                                                                         std::uint32_t, std::int32_t,
                                                                         std::shared_ptr<std::atomic<bool>>,
                                                                         remote_host::UnitSink) override {
    return std::make_unique<FakeStream>();
  }
  std::expected<std::unique_ptr<remote_host::Injector>, std::string> injector(
      std::optional<std::uint32_t>) override {
    return std::make_unique<NullInjector>();
  }
  void user_active() override {}
};

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zd-hosting-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Holds the runtime's main-thread hops, in order, from its making until run(); the first hop runs
// `at_first` before it is held.
class HeldHops {
 public:
  HeldHops(HeadlessApp& app, std::function<void()> at_first) : app_(app), at_first_(std::move(at_first)) {
    rt::set_main_poster([this](std::function<void()> fn) {
      bool now = false;
      {
        std::lock_guard l(m_);
        now = !std::exchange(seen_, true);
      }
      if (now) at_first_();
      std::lock_guard l(m_);
      held_.push_back(std::move(fn));
    });
  }
  ~HeldHops() { rt::set_main_poster(nullptr); }
  // What was held runs on the application's main thread, in order; later hops go to the runtime's
  // own thread.
  void run() {
    rt::set_main_poster(nullptr);
    std::vector<std::function<void()>> run;
    {
      std::lock_guard l(m_);
      run.swap(held_);
    }
    for (auto& fn : run) app_.run_main(fn);
  }

 private:
  HeadlessApp& app_;
  std::function<void()> at_first_;
  std::mutex m_;
  bool seen_ = false;
  std::vector<std::function<void()>> held_;
};

// The two processes that host: the window app and the background host.
struct Hoster {
  const char* what;
  bool background_host;
};
constexpr Hoster HOSTERS[] = {{"window app", false}, {"background host", true}};

HeadlessApp* g_app = nullptr;

class Hosting : public ::testing::Test {
 public:
  Hosting() : app_(config(), hooks()) {
    g_app = &app_;
    app_.state().manage(std::make_shared<RemoteState>());
    app_.state().manage(AppState::create(data_.path / "vault.json"));
    EXPECT_FALSE(app_.start());
    // The window app starts a session only where its main window can show it.
    shell::WindowConfig main;
    main.label = "main";
    EXPECT_FALSE(app_.create_window(main, std::nullopt));
  }
  ~Hosting() override {
    if (auto rs = app_.state().get<RemoteState>()) remote::end_session(app_, *rs, "the test ended");
    background::session_bar(app_, false);
    app_.run_main([] {});
    // The engine's loops notice their stop flag within a tick.
    std::this_thread::sleep_for(200ms);
    BACKGROUND_HOST = false;
  }
  static shell::AppConfig config() {
    shell::AppConfig cfg;
    cfg.permissions = {{{"main", "sessionbar"}, {"*"}}};
    return cfg;
  }
  static shell::Hooks hooks() {
    shell::Hooks h;
    h.on_command = [](shell::Call&& c) { return commands::command_dispatcher(*g_app, std::move(c)); };
    return h;
  }

  std::shared_ptr<FakeChannel> begin(std::string name = "Ana", bool control = true, bool unattended = false) {
    auto ch = std::make_shared<FakeChannel>();
    auto r = remote::begin_session(app_, media(ch), std::move(name), control, unattended);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(ch->wait_for("hello"));
    return ch;
  }
  remote::SessionMedia media(const std::shared_ptr<FakeChannel>& ch) {
    remote::SessionMedia m;
    m.channel = ch;
    m.video = std::make_shared<NullVideo>();
    m.close = [ch] { return ch->close(); };
    m.desktop.screen = std::make_shared<FakeScreen>();
    m.desktop.downloads = [dir = downloads_.path] { return std::optional<fs::path>(dir); };
    m.desktop.timing.tick = 50ms;
    return m;
  }
  std::vector<shell::headless::Event> events(std::string_view name) const {
    std::vector<shell::headless::Event> out;
    for (auto& e : app_.events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> texts(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& e : events(name)) out.push_back(e.text);
    return out;
  }
  bool wait_until(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  std::optional<Hosted> hosted() {
    return app_.state().get<RemoteState>()->hosted.with([](std::optional<Hosted>& h) { return h; });
  }
  // Sends the files through the sender and waits for it to finish.
  void send_files(std::vector<std::string> paths, const std::shared_ptr<FakeChannel>& ch) {
    auto h = hosted();
    ASSERT_TRUE(h);
    rt::testing::run_sync(remote::send_files_task(std::move(paths), h->session, ch, h->stop),
                          std::chrono::seconds(30));
  }
  std::vector<Json> out_events() const {
    std::vector<Json> out;
    for (auto& e : events("remote-file"))
      if (e.payload.value("dir", "") == "out") out.push_back(e.payload);
    return out;
  }

  TempDir data_, downloads_, files_;
  HeadlessApp app_;
};

constexpr std::string_view STARTED =
    R"({"active":true,"name":"Ana","control":true,"reason":"","unattended":false})";

// Every road to the end: exactly one "remote-session" without active, with the first reason, one
// bye, one close, and the slot empty; a second end and the loop's own end add nothing.
TEST_F(Hosting, EachWayOfEndingGivesOneEndEventOneByeAndOneClose) {
  struct Case {
    std::string name;
    std::function<void(Hosting&, FakeChannel&)> end;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"remote_session_end",
       [](Hosting& t, FakeChannel&) {
         ASSERT_TRUE(t.app_.invoke_wait("remote_session_end", Json::object()));
       },
       std::string(remote::ENDED_HERE)},
      {"tray's end item",
       [](Hosting& t, FakeChannel&) { t.app_.run_main([&] { background::on_tray_menu(t.app_, "end"); }); },
       std::string(remote::ENDED_HERE)},
      {"viewer leaves", [](Hosting&, FakeChannel& ch) { ch.leave(); }, "the session ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = events("remote-session").size();
    auto ch = begin();
    c.end(*this, *ch);
    ASSERT_TRUE(wait_until([&] { return ch->closes() == 1; }));
    // Another end and the loop's own end (a tick later) change nothing.
    ASSERT_TRUE(app_.invoke_wait("remote_session_end", Json::object()));
    std::this_thread::sleep_for(300ms);
    auto evs = texts("remote-session");
    ASSERT_EQ(evs.size(), before + 2);
    EXPECT_EQ(evs[before], STARTED);
    EXPECT_EQ(evs[before + 1], R"({"active":false,"name":"","control":false,"reason":")" + c.reason +
                                   R"(","unattended":false})");
    EXPECT_EQ(ch->closes(), 1);
    if (c.name != "viewer leaves") {
      ASSERT_EQ(ch->sent_of("bye").size(), 1u);
      EXPECT_EQ(ch->sent_of("bye")[0]["reason"], c.reason);
    }
    EXPECT_FALSE(hosted());
  }
}

// An unattended session's end is written to the access log once, with the viewer's name; an
// attended one writes nothing.
TEST_F(Hosting, TheEndOfAnUnattendedSessionIsLoggedOnce) {
  auto attended = begin("Att", true, false);
  ASSERT_TRUE(app_.invoke_wait("remote_session_end", Json::object()));
  auto ch = begin("Una", true, true);
  ASSERT_TRUE(app_.invoke_wait("remote_session_end", Json::object()));
  ch->leave();
  std::this_thread::sleep_for(300ms);
  auto lines = unattended::read_log(data_.path, 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "ended");
  EXPECT_EQ(lines[0].who, "Una");
}

TEST_F(Hosting, TwoSessionsStartedAtOnceLeaveOneInTheSlotAndTheOtherRefusedAndClosed) {
  for (int round = 0; round < 5; ++round) {
    auto a = std::make_shared<FakeChannel>(), b = std::make_shared<FakeChannel>();
    std::barrier sync(2);
    std::expected<void, std::string> ra, rb;
    std::thread ta([&] {
      sync.arrive_and_wait();
      ra = remote::begin_session(app_, media(a), "A", true, false);
    });
    std::thread tb([&] {
      sync.arrive_and_wait();
      rb = remote::begin_session(app_, media(b), "B", true, false);
    });
    ta.join();
    tb.join();
    ASSERT_NE(ra.has_value(), rb.has_value());
    auto& loser = ra ? b : a;
    auto& winner = ra ? a : b;
    EXPECT_EQ((ra ? rb : ra).error(), remote::BUSY);
    ASSERT_TRUE(wait_until([&] { return loser->closes() == 1; }));
    EXPECT_EQ(loser->sent_of("bye").at(0)["reason"], remote::BUSY);
    EXPECT_TRUE(loser->sent_of("hello").empty());
    EXPECT_EQ(hosted()->name, ra ? "A" : "B");
    ASSERT_TRUE(winner->wait_for("hello"));
    // The one that runs can be ended, and nothing else is left running.
    ASSERT_TRUE(app_.invoke_wait("remote_session_end", Json::object()));
    ASSERT_TRUE(wait_until([&] { return winner->closes() == 1; }));
    EXPECT_FALSE(hosted());
  }
  std::size_t active = 0;
  for (auto& e : events("remote-session")) active += e.payload["active"].get<bool>();
  EXPECT_EQ(active, 5u);
}

// The loop of an ended session ends a tick later; by then a new session may run, which it must
// leave alone.
TEST_F(Hosting, TheLoopOfAnEndedSessionDoesNotEndTheNextOne) {
  auto first = begin("A");
  ASSERT_TRUE(app_.invoke_wait("remote_session_end", Json::object()));
  auto second = begin("B");
  std::this_thread::sleep_for(400ms);  // several ticks: the first loop has ended
  ASSERT_TRUE(hosted());
  EXPECT_EQ(hosted()->name, "B");
  EXPECT_EQ(second->closes(), 0);
  EXPECT_EQ(events("remote-session").size(), 3u);
}

TEST_F(Hosting, TheViewersChatAndFilesReachTheInterfaceWithTheirKeysInOrder) {
  auto ch = begin();
  ch->push(R"({"t":"chat","text":"  hello there \n"})");
  ch->push(R"({"t":"file","id":7,"name":"notes.txt","size":5})");
  ch->push(R"({"t":"chunk","id":7,"data":")" + b64_encode(as_bytes(std::string("hello"))) + R"("})");
  ch->push(R"({"t":"filedone","id":7})");
  ch->push(R"({"t":"file","id":2147483650,"name":"x","size":1})");
  ASSERT_TRUE(wait_until([&] { return events("remote-file").size() == 2; }));
  EXPECT_EQ(texts("remote-chat"), std::vector<std::string>{R"({"from":"them","text":"hello there"})"});
  const std::string saved = (downloads_.path / "notes.txt").string();
  EXPECT_EQ(texts("remote-file")[0],
            R"({"dir":"in","done":true,"name":"notes.txt","path":")" + saved + R"("})");
  EXPECT_EQ(texts("remote-file")[1],
            R"({"dir":"in","done":true,"error":"too many files at once","name":"x"})");
  std::ifstream f(saved);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "hello");
}

// A helper daemon of the test's own on a Unix socket: one line in, the given reply out.
class FakeHelper {
 public:
  FakeHelper(fs::path path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
        {
          std::lock_guard l(m_);
          lines_.push_back(line);
        }
        std::string out = reply_ + "\n";
        (void)!::write(c, out.data(), out.size());
        ::close(c);
      }
    });
  }
  ~FakeHelper() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    fs::remove(path_);
  }
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  fs::path path_;
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(Hosting, ARestartRequestGoesToTheHelperOnlyFromAnUnattendedSession) {
  const fs::path sock = data_.path / "helper.sock";
  remote::set_helper_socket(sock.string());
  struct Case {
    std::string name;
    bool unattended;
    std::optional<std::string> helper_reply;  // none: no helper listens
    std::string answer;
    std::vector<std::string> helper_saw;
  };
  const std::vector<Case> cases = {
      {"attended",
       false,
       R"({"ok":true})",
       R"({"t":"restarting","ok":false,"reason":"only an unattended session can restart this computer"})",
       {}},
      {"no helper",
       true,
       std::nullopt,
       R"x({"t":"restarting","ok":false,"reason":"the Zavik Deck helper is not running (No such file or directory (os error 2))"})x",
       {}},
      {"helper agrees",
       true,
       R"({"ok":true})",
       R"({"t":"restarting","ok":true,"reason":""})",
       {R"({"op":"status"})", R"({"op":"restart","password":"hunter2"})"}},
      {"helper refuses",
       true,
       R"({"ok":false,"error":"the password is wrong"})",
       R"({"t":"restarting","ok":false,"reason":"the password is wrong"})",
       {R"({"op":"status"})", R"({"op":"restart","password":"hunter2"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeHelper> helper;
    if (c.helper_reply) helper.emplace(sock, *c.helper_reply);
    auto ch = begin("Ana", true, c.unattended);
    // The status question, when there is one, comes first.
    if (!c.helper_saw.empty()) {
      ASSERT_TRUE(wait_until([&] { return !helper->lines().empty(); }));
    }
    ch->push(R"({"t":"restart","password":"hunter2"})");
    auto answer = ch->wait_for("restarting");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), c.answer);
    if (helper) {
      EXPECT_EQ(helper->lines(), c.helper_saw);
    }
    ASSERT_TRUE(app_.invoke_wait("remote_session_end", Json::object()));
  }
  remote::set_helper_socket(std::string(daemon::SOCKET_PATH));
}

// A request raised by a session that has ended reaches neither the helper nor the next session.
TEST_F(Hosting, ARestartRequestOfAnEndedSessionGoesNowhere) {
  const fs::path sock = data_.path / "helper.sock";
  remote::set_helper_socket(sock.string());
  FakeHelper helper(sock, R"({"ok":true})");
  auto first = begin("A", true, true);
  auto first_stop = hosted()->stop;
  ASSERT_TRUE(app_.invoke_wait("remote_session_end", Json::object()));
  auto second = begin("B", true, true);
  // The status questions of the two starts.
  ASSERT_TRUE(wait_until([&] { return helper.lines().size() == 2; }));
  const std::size_t asked = helper.lines().size();
  remote_host::sink::Restart late;
  late.password = Secret::from("hunter2");
  remote::host_session(app_, first_stop, std::move(late));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(helper.lines().size(), asked);
  EXPECT_TRUE(second->sent_of("restarting").empty());
  EXPECT_TRUE(first->sent_of("restarting").empty());
  remote::set_helper_socket(std::string(daemon::SOCKET_PATH));
}

TEST_F(Hosting, AnUnattendedSessionInControlIsToldWhetherARestartComesBack) {
  const fs::path sock = data_.path / "helper.sock";
  remote::set_helper_socket(sock.string());
  struct Case {
    std::string name;
    bool control, unattended;
    std::string reply;
    std::vector<std::string> restartable;
  };
  const std::vector<Case> cases = {
      {"login window access on",
       true,
       true,
       R"({"ok":true,"enabled":true,"filevault":true})",
       {R"({"t":"restartable","filevault":true})"}},
      {"login window access off", true, true, R"({"ok":true,"enabled":false})", {}},
      {"attended", true, false, R"({"ok":true,"enabled":true})", {}},
      {"view only", false, true, R"({"ok":true,"enabled":true})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper helper(sock, c.reply);
    auto ch = begin("Ana", c.control, c.unattended);
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> got;
    for (auto& m : ch->sent_of("restartable")) got.push_back(m.dump());
    EXPECT_EQ(got, c.restartable);
    EXPECT_EQ(helper.lines().size(), c.control && c.unattended ? 1u : 0u);
    ASSERT_TRUE(app_.invoke_wait("remote_session_end", Json::object()));
  }
  remote::set_helper_socket(std::string(daemon::SOCKET_PATH));
}

// --- the file sender ---

rt::Task<void> send_then_flag(std::shared_ptr<FakeChannel> ch, Hosted h, std::string path,
                              std::atomic<bool>& done) {
  std::vector<std::string> paths{std::move(path)};
  co_await remote::send_files_task(std::move(paths), h.session, ch, h.stop);
  done = true;
}

std::string write_file(const fs::path& p, std::size_t n) {
  std::string data(n, '\0');
  std::mt19937 rng(static_cast<unsigned>(n));
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary) << data;
  return data;
}

std::string reassemble(const std::vector<OJson>& chunks, std::uint32_t id) {
  std::string out;
  for (auto& c : chunks) {
    if (c["id"] != id) continue;
    auto b = b64_decode(c["data"].get<std::string>());
    out.append(b->begin(), b->end());
  }
  return out;
}

TEST_F(Hosting, FilesGoInPiecesAndArriveWhole) {
  auto ch = begin();
  const std::string big = write_file(files_.path / "big.bin", 100'000);
  write_file(files_.path / "empty", 0);
  send_files({(files_.path / "big.bin").string(), "/nonexistent/file", files_.path.string(),
              (files_.path / "empty").string()},
             ch);
  auto announced = ch->sent_of("file");
  ASSERT_EQ(announced.size(), 2u);  // the missing path and the folder are skipped without a word
  EXPECT_EQ(announced[0].dump(), R"({"t":"file","id":2147483648,"name":"big.bin","size":100000})");
  EXPECT_EQ(announced[1].dump(), R"({"t":"file","id":2147483649,"name":"empty","size":0})");
  auto chunks = ch->sent_of("chunk");
  ASSERT_EQ(chunks.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(b64_decode(chunks[i]["data"].get<std::string>())->size(), 32'768u);
  EXPECT_EQ(reassemble(chunks, 2147483648u), big);
  EXPECT_EQ(ch->sent_of("filedone").size(), 2u);
  auto evs = out_events();
  ASSERT_GE(evs.size(), 4u);
  EXPECT_EQ(
      events("remote-file").front().text,
      R"({"dir":"out","done":false,"error":"","id":2147483648,"name":"big.bin","sent":0,"size":100000})");
  EXPECT_EQ(
      evs[evs.size() - 3].dump(),
      R"({"dir":"out","done":true,"error":"","id":2147483648,"name":"big.bin","sent":100000,"size":100000})");
  EXPECT_EQ(evs[evs.size() - 2].dump(),
            R"({"dir":"out","done":false,"error":"","id":2147483649,"name":"empty","sent":0,"size":0})");
  EXPECT_EQ(evs.back().dump(),
            R"({"dir":"out","done":true,"error":"","id":2147483649,"name":"empty","sent":0,"size":0})");
}

TEST_F(Hosting, ProgressReachesTheInterfaceAtMostEveryQuarterSecond) {
  auto ch = begin();
  write_file(files_.path / "f", 8 * 1024 * 1024);
  auto start = std::chrono::steady_clock::now();
  send_files({(files_.path / "f").string()}, ch);
  auto took = std::chrono::steady_clock::now() - start;
  auto evs = out_events();
  // The first, the last, and at most one for each 250 ms between them.
  EXPECT_LE(evs.size(), 2u + static_cast<std::size_t>(took / 250ms));
  EXPECT_EQ(ch->sent_of("chunk").size(), 256u);
}

TEST_F(Hosting, AFullSendQueueHoldsThePiecesBackUntilItDrains) {
  auto ch = begin();
  ch->buffered_ = 2'000'000;
  write_file(files_.path / "f", 40'000);
  auto h = hosted();
  std::atomic<bool> done{false};
  rt::spawn(send_then_flag(ch, *h, (files_.path / "f").string(), done), "test sender");
  ASSERT_TRUE(ch->wait_for("file"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ch->sent_of("chunk").empty());
  ch->buffered_ = 0;
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  EXPECT_EQ(ch->sent_of("chunk").size(), 2u);
}

TEST_F(Hosting, AFileTheViewerCancelsStopsBeforeItsNextPiece) {
  auto ch = begin();
  ch->buffered_ = 2'000'000;  // holds the sender between pieces
  write_file(files_.path / "f", 40'000);
  auto h = hosted();
  std::atomic<bool> done{false};
  rt::spawn(send_then_flag(ch, *h, (files_.path / "f").string(), done), "test sender");
  ASSERT_TRUE(ch->wait_for("file"));
  ch->push(R"({"t":"filecancel","id":2147483648,"reason":""})");
  std::this_thread::sleep_for(200ms);  // the loop has marked it
  ch->buffered_ = 0;
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  EXPECT_LE(ch->sent_of("chunk").size(), 1u);
  ASSERT_EQ(ch->sent_of("filecancel").size(), 1u);
  EXPECT_EQ(ch->sent_of("filecancel")[0].dump(), R"({"t":"filecancel","id":2147483648,"reason":"stopped"})");
  EXPECT_EQ(out_events().back()["error"], "stopped");
  EXPECT_TRUE(out_events().back()["done"].get<bool>());
}

// A read that fails halfway (here a file of the kernel's that cannot be read) tells the viewer,
// so that its partial file goes, and ends the row with the error.
TEST_F(Hosting, AReadFailureCancelsTheFileAtTheViewerAndEndsItsRowWithTheError) {
  auto ch = begin();
  send_files({"/proc/self/mem"}, ch);
  ASSERT_EQ(ch->sent_of("file").size(), 1u);
  ASSERT_EQ(ch->sent_of("filecancel").size(), 1u);
  EXPECT_EQ(ch->sent_of("filecancel")[0].dump(),
            R"({"t":"filecancel","id":2147483648,"reason":"Input/output error"})");
  EXPECT_TRUE(ch->sent_of("filedone").empty());
  auto last = out_events().back();
  EXPECT_EQ(
      last.dump(),
      R"({"dir":"out","done":true,"error":"Input/output error","id":2147483648,"name":"mem","sent":0,"size":0})");
}

TEST_F(Hosting, ALostChannelEndsEveryRemainingFileWithTheConnectionClosed) {
  auto ch = begin();
  write_file(files_.path / "a", 10);
  write_file(files_.path / "b", 10);
  ch->fail_sends(true);
  send_files({(files_.path / "a").string(), (files_.path / "b").string()}, ch);
  auto evs = out_events();
  ASSERT_EQ(evs.size(), 2u);
  for (auto& e : evs) {
    EXPECT_EQ(e["error"], "the connection closed");
    EXPECT_TRUE(e["done"].get<bool>());
  }
}

TEST_F(Hosting, AStoppedSessionStopsTheSenderAtItsNextPiece) {
  auto ch = begin();
  write_file(files_.path / "a", 100'000);
  auto h = hosted();
  h->stop->store(true);
  send_files({(files_.path / "a").string()}, ch);
  EXPECT_TRUE(ch->sent_of("chunk").empty());
  EXPECT_EQ(ch->sent_of("filecancel").at(0)["reason"], "stopped");
}

// --- commands ---

TEST_F(Hosting, SessionInfoAndChat) {
  EXPECT_EQ(app_.invoke_text("remote_session_info", Json::object()).value(), "null");
  auto chat = [&](std::string text) { return app_.invoke_wait("remote_session_chat", Json{{"text", text}}); };
  EXPECT_EQ(chat("hi").error(), "no remote session is running");
  auto ch = begin("Bo", false, false);
  EXPECT_EQ(app_.invoke_text("remote_session_info", Json::object()).value(),
            R"({"name":"Bo","unattended":false,"control":false})");
  EXPECT_EQ(chat("   ").error(), "a chat line is empty or too long");
  EXPECT_EQ(chat(std::string(4001, 'x')).error(), "a chat line is empty or too long");
  ASSERT_TRUE(chat("  " + std::string(4000, 'y') + "\n"));
  ASSERT_TRUE(chat(" hi "));
  auto lines = ch->sent_of("chat");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["text"], std::string(4000, 'y'));
  EXPECT_EQ(lines[1].dump(), R"({"t":"chat","text":"hi"})");
  EXPECT_TRUE(texts("remote-chat").empty());  // the interface shows its own line
}

TEST_F(Hosting, SendFilesShowsTheChooserFirstAndSendsWhatWasChosen) {
  write_file(files_.path / "a.txt", 3);
  app_.answer_dialogs({(files_.path / "a.txt").string(), files_.path.string()});
  EXPECT_EQ(app_.invoke_wait("remote_session_send_files", Json::object()).error(),
            "no remote session is running");
  ASSERT_EQ(app_.dialogs().size(), 1u);
  EXPECT_EQ(app_.dialogs()[0].title, "Send files");
  EXPECT_EQ(app_.dialogs()[0].mode, shell::FileDialog::Mode::OpenMany);
  auto ch = begin();
  EXPECT_EQ(app_.invoke_wait("remote_session_send_files", Json::object()).value(), Json(1));
  ASSERT_TRUE(ch->wait_for("filedone"));
  EXPECT_EQ(ch->sent_of("file").at(0)["name"], "a.txt");
  app_.answer_dialogs({});
  EXPECT_EQ(app_.invoke_wait("remote_session_send_files", Json::object()).value(), Json(0));
}

TEST_F(Hosting, PickFilesKeepsOnlyRegularFiles) {
  write_file(files_.path / "a b.txt", 12);
  auto r = app_.invoke_text(
      "remote_pick_files",
      Json{{"paths", {files_.path.string(), "/nonexistent", (files_.path / "a b.txt").string()}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(),
            R"([{"path":")" + (files_.path / "a b.txt").string() + R"(","name":"a b.txt","size":12}])");
  app_.answer_dialogs({(files_.path / "a b.txt").string()});
  auto chosen = app_.invoke_wait("remote_pick_files", Json::object());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->size(), 1u);
}

// --- the session bar and the tray ---

TEST_F(Hosting, TheBackgroundHostShowsOneSessionBarSizedAndPlacedThatGrowsForChatAndGoesAtTheEnd) {
  BACKGROUND_HOST = true;
  app_.set_primary_monitor(shell::Monitor{0, 0, 1920, 1080});
  auto ch = begin();
  background::session_bar(app_, true);  // a second request leaves the one window
  app_.run_main([] {});
  auto cfg = app_.window_config("sessionbar");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->url, "index.html?sessionbar=1");
  EXPECT_EQ(cfg->title, "Zavik Deck");
  EXPECT_EQ(std::tuple(cfg->width, cfg->height, cfg->x, cfg->y),
            std::tuple(460, 46, std::optional(730), std::optional(34)));
  EXPECT_FALSE(cfg->resizable);
  EXPECT_FALSE(cfg->decorations);
  EXPECT_TRUE(cfg->always_on_top);
  EXPECT_TRUE(cfg->all_desktops);
  EXPECT_FALSE(cfg->focus_on_show);
  ch->push(R"({"t":"chat","text":"look"})");
  ASSERT_TRUE(wait_until([&] { return !app_.resizes("sessionbar").empty(); }));
  ASSERT_TRUE(app_.invoke_wait("remote_session_bar_size", Json{{"open", false}}, "sessionbar"));
  app_.run_main([] {});
  EXPECT_EQ(app_.resizes("sessionbar"), (std::vector<std::pair<int, int>>{{460, 420}, {460, 46}}));
  ASSERT_TRUE(app_.invoke_wait("remote_session_end", Json::object(), "sessionbar"));
  app_.run_main([] {});
  EXPECT_FALSE(app_.has_window("sessionbar"));
}

// In the background host the session bar is the one thing that shows the session and ends it where
// the desktop has no status area: its window closed from outside (Alt+F4, the window manager) while
// the session runs must not leave the session running with nothing on screen.
TEST_F(Hosting, TheBackgroundHostsSessionBarClosedFromOutsideLeavesNoSessionUnseen) {
  BACKGROUND_HOST = true;
  app_.set_status_area(false);
  background::tray(app_, true);
  auto ch = begin();
  ASSERT_TRUE(wait_until([&] {
    bool bar = false;
    app_.run_main([&] { bar = app_.has_window("sessionbar"); });
    return bar;
  }));
  app_.run_main([&] { app_.close_window("sessionbar"); });
  std::this_thread::sleep_for(300ms);
  app_.run_main([] {});
  const bool running = hosted().has_value();
  const bool bar = app_.has_window("sessionbar");
  EXPECT_TRUE(!running || bar) << "the session runs with no session bar and no tray icon to end it";
}

// The window manager's close (Alt+F4) of the bar is refused only while the background host's
// session runs; the window app's bar, and one left after the end, close.
TEST_F(Hosting, TheSessionBarRefusesACloseFromOutsideOnlyWhileTheBackgroundHostsSessionRuns) {
  struct Case {
    const char* what;
    bool background_host;
    bool running;
    bool closes;
  };
  const Case cases[] = {{"background host, session running", true, true, false},
                        {"background host, no session", true, false, true},
                        {"window app, session running", false, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    BACKGROUND_HOST = k.background_host;
    std::shared_ptr<FakeChannel> ch;
    if (k.running) ch = begin();
    EXPECT_EQ(background::keep_bar_on_close(app_, "sessionbar", shell::WindowEvent::CloseRequested), k.closes);
    if (auto rs = app_.state().get<RemoteState>()) remote::end_session(app_, *rs, "the test ended");
    app_.run_main([] {});
  }
  BACKGROUND_HOST = false;
}

// A main window hidden while unattended access keeps the window app running comes back with a
// session, so that the person at this computer sees it and can end it.
TEST_F(Hosting, ASessionBringsTheHiddenMainWindowBack) {
  app_.hide_window("main");
  ASSERT_FALSE(app_.shown("main"));
  auto ch = begin();
  ASSERT_TRUE(wait_until([&] { return app_.shown("main"); }));
}

// A session that begins on its own (unattended) while the person here types in another window
// shows the main window but leaves the keyboard where it is: keys typed meanwhile must not land in
// the main window's terminal.
TEST_F(Hosting, ASessionThatBeginsShowsTheMainWindowWithoutTakingTheKeyboard) {
  shell::WindowConfig detached;
  detached.label = "detached-1";
  ASSERT_FALSE(app_.create_window(detached, std::nullopt));
  struct Case {
    const char* what;
    bool hidden;
  } cases[] = {{"main window behind", false}, {"main window hidden", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.activate("detached-1");
    if (c.hidden) app_.hide_window("main");
    const std::size_t asked = app_.focused().size();
    auto ch = std::make_shared<FakeChannel>();
    ASSERT_TRUE(remote::begin_session(app_, media(ch), "Ana", true, true));
    ASSERT_TRUE(ch->wait_for("hello"));
    ASSERT_TRUE(wait_until([&] {
      app_.run_main([] {});
      return app_.shown("main");
    }));
    app_.run_main([] {});
    auto focused = app_.focused();
    EXPECT_EQ(std::vector<std::string>(focused.begin() + static_cast<std::ptrdiff_t>(asked), focused.end()),
              std::vector<std::string>{})
        << "the session's start took the keyboard from the window the person types in";
    remote::end_session(app_, *app_.state().get<RemoteState>(), "the test ended");
    app_.run_main([] {});
  }
}

// Without its main window the window app would run a session nothing here shows or ends: the
// viewer is told why, and nothing starts. The background host shows its session bar instead.
TEST_F(Hosting, NoSessionStartsWhereNoWindowCouldShowIt) {
  app_.close_window("main");
  ASSERT_FALSE(app_.has_window("main"));
  auto ch = std::make_shared<FakeChannel>();
  auto r = remote::begin_session(app_, media(ch), "Ana", true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), remote::NO_WINDOW_HERE);
  auto bye = ch->wait_for("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->at("reason"), remote::NO_WINDOW_HERE);
  ASSERT_TRUE(wait_until([&] { return ch->closes() == 1; }));
  EXPECT_FALSE(hosted());
  EXPECT_TRUE(events("remote-session").empty());
  EXPECT_TRUE(ch->sent_of("hello").empty());

  BACKGROUND_HOST = true;
  auto bar = begin("Bo");
  EXPECT_TRUE(hosted());
}

// A start that no longer holds when the session begins (hosting stopped, unattended access turned
// off meanwhile) runs no session: the viewer is told why. A stop that comes while the slot is filled
// found nothing to end, so the start ends what it began.
TEST_F(Hosting, AStartThatNoLongerHoldsRunsNoSession) {
  const std::string why = "the person at the other computer stopped remote access";
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // of the check, call by call
    bool told;                         // the page heard of a session, and of its end
  };
  const Case cases[] = {
      {"changed before the start", {why}, false},
      {"changed while the slot was filled", {"", why}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::size_t from = events("remote-session").size();
    auto ch = std::make_shared<FakeChannel>();
    std::size_t calls = 0;
    remote::StartCheck still = [&] { return k.answers[std::min(calls++, k.answers.size() - 1)]; };
    auto r = remote::begin_session(app_, media(ch), "Ana", true, true, still);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), why);
    auto bye = ch->wait_for("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->at("reason"), why);
    ASSERT_TRUE(wait_until([&] { return ch->closes() == 1; }));
    EXPECT_FALSE(hosted());
    auto told = events("remote-session");
    ASSERT_EQ(told.size() - from, k.told ? 2u : 0u);
    if (k.told) {
      EXPECT_EQ(told[from].payload.at("active"), true);
      EXPECT_EQ(told[from + 1].payload.at("active"), false);
      EXPECT_EQ(told[from + 1].payload.at("reason"), why);
    }
  }
  // The next start that holds runs.
  auto ch = begin("Bo");
  EXPECT_TRUE(hosted());
}

// A session accepted and not running yet is a session for the main window's close: the window stays,
// also beside another window with unattended access off, and the question comes once the session
// runs and the page knows of it. A start that fails leaves no question for a later session.
TEST_F(Hosting, ACloseWhileASessionStartsKeepsTheWindowAndAsksOnceItRuns) {
  shell::WindowConfig detached;
  detached.label = "detached-1";
  ASSERT_FALSE(app_.create_window(detached, std::nullopt));
  auto rs = app_.state().get<RemoteState>();
  std::size_t from = 0;  // the events of the case under way
  auto since = [&] {
    auto all = app_.events();
    return std::vector<shell::headless::Event>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  };
  auto asked = [&] {
    std::vector<std::string> names;
    for (auto& e : since())
      if (e.name == remote::CLOSE_HELD_EVENT) names.push_back(e.payload.at("name"));
    return names;
  };
  auto close = [&] { return remote::keep_hosting_on_close(app_, "main", shell::WindowEvent::CloseRequested); };
  // Nothing starting, unattended access off: the close goes ahead.
  EXPECT_TRUE(close());

  struct Case {
    const char* what;
    bool starts;  // the start becomes a session
  } cases[] = {{"a start that fails", false}, {"a start that runs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    from = app_.events().size();
    app_.minimize_window("main");
    std::shared_ptr<FakeChannel> ch;
    {
      remote::StartingSession starting(rs);
      EXPECT_FALSE(close());
      app_.run_main([] {});
      EXPECT_TRUE(app_.shown("main"));
      EXPECT_FALSE(app_.minimized("main"));
      EXPECT_TRUE(asked().empty()) << "asked before the page knows of a session";
      if (c.starts) {
        ch = begin("Ana");
        auto all = since();
        auto began = std::find_if(all.begin(), all.end(), [](auto& e) { return e.name == "remote-session"; });
        auto held = std::find_if(all.begin(), all.end(), [](auto& e) { return e.name == remote::CLOSE_HELD_EVENT; });
        ASSERT_NE(held, all.end());
        EXPECT_LT(began, held) << "the question came before the session it is about";
        EXPECT_EQ(held->target, "main");
        EXPECT_EQ(asked(), std::vector<std::string>{"Ana"});
      }
    }
    if (!c.starts) {
      // A later session, with no close meanwhile, is not asked about.
      auto later = begin("Bo");
      EXPECT_TRUE(asked().empty());
      remote::end_session(app_, *rs, "the test ended");
    } else {
      remote::end_session(app_, *rs, "the test ended");
      EXPECT_EQ(asked().size(), 1u);
    }
  }
}

// A close held for a start that then fails is not lost: once the start goes it is carried out as
// the person gave it. With unattended access off the main window closes, beside another window too,
// and nothing is asked about a session that never ran.
TEST_F(Hosting, ACloseHeldForAStartThatFailsIsCarriedOut) {
  shell::WindowConfig detached;
  detached.label = "detached-1";
  ASSERT_FALSE(app_.create_window(detached, std::nullopt));
  auto rs = app_.state().get<RemoteState>();
  {
    remote::StartingSession starting(rs, &app_);
    EXPECT_FALSE(remote::keep_hosting_on_close(app_, "main", shell::WindowEvent::CloseRequested));
    app_.run_main([] {});
    EXPECT_TRUE(app_.has_window("main"));
  }
  EXPECT_TRUE(wait_until([&] {
    app_.run_main([] {});
    return !app_.has_window("main");
  })) << "the close given while the session started was dropped";
  EXPECT_TRUE(app_.has_window("detached-1"));
  EXPECT_TRUE(events(std::string(remote::CLOSE_HELD_EVENT)).empty());
}

TEST_F(Hosting, TheWindowAppShowsNoSessionBar) {
  auto ch = begin();
  ch->push(R"({"t":"chat","text":"look"})");
  ASSERT_TRUE(wait_until([&] { return !events("remote-chat").empty(); }));
  app_.run_main([] {});
  EXPECT_FALSE(app_.has_window("sessionbar"));
}

using Items = std::vector<std::tuple<std::string, std::string, bool>>;
Items items(const shell::Menu& m) {
  Items out;
  for (auto& i : m) out.emplace_back(i.separator ? "-" : i.id, i.text, i.enabled);
  return out;
}

// The tray comes on during a session (unattended access turned on, or hosting handed back, while an
// attended session runs): made now or shown again, it names that session and its End ends it, not
// "Remote access is on" with End greyed while someone has the computer.
TEST_F(Hosting, ATrayThatComesOnDuringASessionNamesIt) {
  struct Case {
    const char* what;
    bool made_before;
  } cases[] = {{"made now", false}, {"shown again", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.made_before) {
      background::tray(app_, true);
      background::tray(app_, false);
      app_.run_main([] {});
    }
    auto ch = begin("Ana");
    app_.run_main([] {});
    background::tray(app_, true);
    app_.run_main([] {});
    auto t = app_.tray("remote-access");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->icon.tooltip, "Zavik Deck: Ana is connected to this computer");
    EXPECT_EQ(items(t->icon.menu)[0], (std::tuple<std::string, std::string, bool>{
                                          "status", "● Ana is connected to this computer", false}));
    EXPECT_TRUE(std::get<2>(items(t->icon.menu)[1])) << "End remote session greyed while Ana has the computer";
    app_.choose_tray_item("remote-access", "end");
    EXPECT_TRUE(wait_until([&] { return ch->closes() == 1; })) << "the tray's End ended nothing";
    remote::end_session(app_, *app_.state().get<RemoteState>(), "the test ended");
    app_.run_main([] {});
  }
}

// The viewer chooses its own name: its bidi controls must not reorder what the tray says of it.
TEST_F(Hosting, TheTrayLeavesOutAViewersBidiControls) {
  background::tray(app_, true);
  auto ch = begin("Ann\u202Egniweiv si");
  app_.run_main([] {});
  auto t = app_.tray("remote-access");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->icon.tooltip.find("\u202E"), std::string::npos) << t->icon.tooltip;
  const std::string status = std::get<1>(items(t->icon.menu)[0]);
  EXPECT_EQ(status.find("\u202E"), std::string::npos) << status;
  remote::end_session(app_, *app_.state().get<RemoteState>(), "the test ended");
  app_.run_main([] {});
}

TEST_F(Hosting, TheTrayIsMadeOnceAndFollowsTheSession) {
  background::tray(app_, false);
  app_.run_main([] {});
  EXPECT_FALSE(app_.tray("remote-access"));
  background::tray(app_, true);
  background::tray(app_, true);
  app_.run_main([] {});
  auto t = app_.tray("remote-access");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->created, 1);
  EXPECT_EQ(t->icon.tooltip, "Zavik Deck: remote access is on");
  EXPECT_EQ(t->icon.title, "");
  EXPECT_EQ(items(t->icon.menu), (Items{{"status", "Remote access is on", false},
                                        {"end", "End remote session", false},
                                        {"-", "", true},
                                        {"open", "Open Zavik Deck", true},
                                        {"note", "Turn it off in Zavik Deck ▸ Settings ▸ Remote access", false},
                                        {"quit", "Quit Zavik Deck (stops remote access)", true}}));
  app_.choose_tray_item("remote-access", "end");  // nothing runs: nothing happens
  EXPECT_TRUE(texts("remote-session").empty());

  auto ch = begin("Ana");
  app_.run_main([] {});
  t = app_.tray("remote-access");
  EXPECT_EQ(t->icon.title, "● Remote");
  EXPECT_EQ(t->icon.tooltip, "Zavik Deck: Ana is connected to this computer");
  EXPECT_EQ(items(t->icon.menu)[0], (std::tuple<std::string, std::string, bool>{
                                        "status", "● Ana is connected to this computer", false}));
  EXPECT_TRUE(std::get<2>(items(t->icon.menu)[1]));
  app_.choose_tray_item("remote-access", "end");
  ASSERT_TRUE(wait_until([&] { return ch->closes() == 1; }));
  app_.run_main([] {});
  t = app_.tray("remote-access");
  EXPECT_EQ(t->icon.title, "");
  EXPECT_EQ(t->icon.tooltip, "Zavik Deck: remote access is on");
  background::tray(app_, false);
  app_.run_main([] {});
  EXPECT_FALSE(app_.tray("remote-access")->visible);
  EXPECT_EQ(app_.tray("remote-access")->created, 1);
}

// Notes are shown greyed out and the actions stay usable, in the tray of either process and in the
// menu a viewer window shows while it keeps the keyboard.
TEST_F(Hosting, MenusShowTheirNotesDisabledBesideQuit) {
  const Items tray = {{"status", "Remote access is on", false},
                      {"end", "End remote session", false},
                      {"-", "", true},
                      {"open", "Open Zavik Deck", true},
                      {"note", "Turn it off in Zavik Deck ▸ Settings ▸ Remote access", false},
                      {"quit", "Quit Zavik Deck (stops remote access)", true}};
  const Items viewer = {{"viewer-note", "The keyboard goes to the other computer", false},
                        {"viewer-note2", "(click outside the window to get it back)", false},
                        {"-", "", true},
                        {"viewer-disconnect", "Disconnect", true},
                        {"app-quit", "Quit Zavik Deck", true}};
  struct Case {
    const char* what;
    bool background_host;
    std::function<shell::Menu()> menu;
    Items want;
  } cases[] = {
      {"background host's tray", true, [] { return background::remote_tray_menu(std::nullopt); }, tray},
      {"window app's tray", false, [] { return background::remote_tray_menu(std::nullopt); }, tray},
      {"viewer menu", false,
       [this] {
         EXPECT_TRUE(remote::set_viewer_menu(app_, true));
         auto m = app_.menu();
         return m.size() == 1 ? m[0].submenu : shell::Menu{};
       },
       viewer},
  };
  for (const auto& c : cases) {
    BACKGROUND_HOST = c.background_host;
    EXPECT_EQ(items(c.menu()), c.want) << c.what;
  }
  BACKGROUND_HOST = false;
}

// A session that begins while the last one's end is still being told (its slot emptied, its page
// event and tray not yet) is the one the page, the tray and the session bar show afterwards: the
// old end must not be told over the new start. The new start is run from the first main-thread hop
// of the old end, the moment between the two.
TEST_F(Hosting, ASessionBegunWhileTheLastOneEndsIsTheOneShown) {
  for (const Hoster& k : HOSTERS) {
    SCOPED_TRACE(k.what);
    BACKGROUND_HOST = k.background_host;
    // Once the first case set the stand-in aside, the main-thread hop is the runtime's own thread:
    // each step is waited for by what it shows.
    background::tray(app_, true);
    auto first = begin("Ana");
    ASSERT_TRUE(wait_until([&] {
      auto t = app_.tray("remote-access");
      return t && t->icon.title == "● Remote" && (!k.background_host || app_.has_window("sessionbar"));
    }));
    const std::size_t from = events("remote-session").size();

    auto second = std::make_shared<FakeChannel>();
    // The first hop is the old end's, taken after its slot was emptied: the new start comes first.
    HeldHops hops(app_, [&] { EXPECT_TRUE(remote::begin_session(app_, media(second), "Bo", true, false)); });
    auto rs = app_.state().get<RemoteState>();
    remote::end_session(app_, *rs, remote::ENDED_HERE);
    // What the two posted runs on the application's main thread, in order.
    hops.run();
    ASSERT_TRUE(second->wait_for("hello"));

    ASSERT_TRUE(hosted());
    EXPECT_EQ(hosted()->name, "Bo");
    auto told = events("remote-session");
    ASSERT_GE(told.size(), from + 2);
    EXPECT_EQ(told.back().payload.at("active"), true) << "the page was last told no session runs: " << told.back().text;
    EXPECT_EQ(told.back().payload.at("name"), "Bo");
    auto t = app_.tray("remote-access");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->icon.tooltip, "Zavik Deck: Bo is connected to this computer");
    ASSERT_GE(t->icon.menu.size(), 2u);
    EXPECT_TRUE(t->icon.menu[1].enabled) << "the tray's End remote session is greyed out while Bo runs";
    if (k.background_host) {
      EXPECT_TRUE(app_.has_window("sessionbar")) << "no session bar while Bo runs";
    }

    remote::end_session(app_, *rs, "the test ended");
    ASSERT_TRUE(wait_until([&] { return second->closes() == 1 && !app_.has_window("sessionbar"); }));
    BACKGROUND_HOST = false;
  }
}

// The other way round: a session ended right after its slot was filled (a stop of hosting, the
// person's End, the viewer gone) before its start told the tray and the session bar. Afterwards
// nothing may say it runs: no "connected" tray, no session bar with an End that ends nothing.
TEST_F(Hosting, ASessionEndedWhileItsStartIsToldIsNotShownAsRunning) {
  for (const Hoster& k : HOSTERS) {
    SCOPED_TRACE(k.what);
    BACKGROUND_HOST = k.background_host;
    background::tray(app_, true);
    ASSERT_TRUE(wait_until([&] { return app_.tray("remote-access").has_value(); }));

    auto rs = app_.state().get<RemoteState>();
    // The first hop is the start's, taken after its slot was filled: the end runs beside it and is
    // given the moment to finish first.
    std::thread ender;
    std::atomic<bool> done{false};
    HeldHops hops(app_, [&] {
      ender = std::thread([&] {
        remote::end_session(app_, *rs, remote::ENDED_HERE);
        done = true;
      });
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(5ms);
    });
    auto ch = std::make_shared<FakeChannel>();
    (void)remote::begin_session(app_, media(ch), "Ana", true, false);
    ASSERT_TRUE(ender.joinable());
    ender.join();
    hops.run();
    ASSERT_TRUE(wait_until([&] { return ch->closes() == 1; }));
    std::this_thread::sleep_for(200ms);

    ASSERT_FALSE(hosted());
    auto told = events("remote-session");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().payload.at("active"), false);
    auto t = app_.tray("remote-access");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->icon.tooltip, "Zavik Deck: remote access is on") << "the tray says Ana is connected";
    EXPECT_FALSE(app_.has_window("sessionbar")) << "a session bar for a session that ended";
    background::session_bar(app_, false);
    ASSERT_TRUE(wait_until([&] { return !app_.has_window("sessionbar"); }));
    BACKGROUND_HOST = false;
  }
}

}  // namespace
