// Viewer windows on the headless shell against a real host of the remote library: the fake meeting
// point on loopback, no ICE servers, host candidates on 127.0.0.1. The window's peer answers to the
// page's commands and channels as the page drives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/core/commands.h"
#include "app/core/state.h"
#include "app/remote/remote.h"
#include "remote/host.h"
#include "screen/stream.h"
#include "shell/headless/headless.h"
#include "support.h"
#include "xvfb.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:CRYPTO_zalloc\n"; }
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::testing::Device;
using remote::testing::MeetingPoint;
using remote::testing::run_sync;
using shell::headless::HeadlessApp;
using shell::headless::MemoryChannel;

class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~Env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

remote::Timings quick() {
  remote::Timings t;
  t.host_wait_secs = 1;
  t.viewer_wait_secs = 1;
  t.answer_deadline = 60s;
  return t;
}

class ViewerTest : public ::testing::Test {
 protected:
  ViewerTest() : server_("ZAVIKTERM_SYNC_SERVER", mp_.url()) {
    remote::testing::clear_proxy_env();
    char tmpl[] = "/tmp/zd-viewer-XXXXXX";
    dir_ = mkdtemp(tmpl);
    shell::AppConfig cfg;
    cfg.version = "0.0.0-test";
    cfg.permissions = {{{"main", "viewer-*"}, {"*"}}};
    shell::Hooks hooks;
    hooks.on_command = [this](shell::Call&& c) { return commands::command_dispatcher(*app_, std::move(c)); };
    app_ = std::make_unique<HeadlessApp>(cfg, hooks);
    state_ = AppState::create(dir_ / "vault.json");
    state_->webview_store = std::array<std::uint8_t, 16>{7, 7};
    app_->state().manage(state_);
    remote_ = std::make_shared<RemoteState>();
    app_->state().manage(remote_);
    EXPECT_FALSE(app_->start());
  }
  ~ViewerTest() override {
    for (auto& l : app_->window_labels())
      if (l != "main") app_->close_window(l);
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  HeadlessApp::Answer call(const std::string& name, Json args = Json::object(), std::string window = "main") {
    return app_->invoke_wait(name, std::move(args), std::move(window), 90s);
  }
  bool has_spec(const std::string& label) {
    return remote_->viewer.viewers.with([&](auto& m) { return m.contains(label); });
  }
  bool has_peer(const std::string& label) {
    return remote_->viewer.peers.with([&](auto& m) { return m.contains(label); });
  }

  // The reports of the peer channel, as the page reads them: tag, then the body.
  static std::vector<std::pair<char, std::string>> reports(const MemoryChannel& ch) {
    std::vector<std::pair<char, std::string>> out;
    for (const Bytes& b : ch.messages())
      if (!b.empty()) out.emplace_back(static_cast<char>(b[0]), std::string(b.begin() + 1, b.end()));
    return out;
  }
  template <class P>
  static bool eventually(P pred, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  MeetingPoint mp_;
  Env server_;
  Env ice_{"ZAVIKTERM_ICE_SERVERS", "[]"};
  Env bind_{"ZAVIKTERM_ICE_BIND", "127.0.0.1"};
  fs::path dir_;
  std::unique_ptr<HeadlessApp> app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RemoteState> remote_;
};

TEST_F(ViewerTest, WindowsByIdAndCodeTheirParametersAndTheRefusals) {
  struct Bad {
    const char *id, *code;
  } bad[] = {{"1234567890", "12345678"}, {"123456789", "1234567"}, {"", ""}, {"12345678a", "12345678"}};
  for (const Bad& b : bad) {
    auto r = call("remote_view_open", {{"id", b.id}, {"code", b.code}, {"relayOnly", false}});
    ASSERT_FALSE(r) << b.id << " " << b.code;
    EXPECT_EQ(r.error(), "the ID has 9 digits and the session code 8");
  }
  EXPECT_TRUE(app_->window_labels().empty()) << "nothing opened";

  ASSERT_TRUE(call("remote_view_open", {{"id", "123-456-789"}, {"code", "1234 5678"}, {"relayOnly", false}}));
  ASSERT_TRUE(call("remote_view_open", {{"id", "987 654 321"}, {"code", "87654321"}, {"relayOnly", true}}));
  EXPECT_TRUE(app_->has_window("viewer-0"));
  EXPECT_TRUE(app_->has_window("viewer-1"));
  EXPECT_EQ(app_->data_store_id("viewer-0"), state_->webview_store) << "shares the main window's storage";
  auto p0 = call("remote_view_params", Json::object(), "viewer-0");
  ASSERT_TRUE(p0) << p0.error();
  EXPECT_EQ(*p0, (Json{{"shown", "123 456 789"}, {"unattended", false}, {"relay_only", false}}));
  auto p1 = call("remote_view_params", Json::object(), "viewer-1");
  ASSERT_TRUE(p1);
  EXPECT_EQ((*p1)["relay_only"], true);
  for (const char* cmd : {"remote_view_params", "remote_connect"}) {
    auto r = call(cmd, {{"offer", "{}"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "this window has no connection") << cmd;
  }
  auto peer = call("remote_peer_open", {{"iceServers", Json::array()}, {"onPeer", 0}, {"onVideo", 0}});
  EXPECT_FALSE(peer);

  // A destroyed window leaves nothing behind; the other keeps its own.
  app_->close_window("viewer-1");
  EXPECT_TRUE(eventually([&] { return !has_spec("viewer-1"); }));
  EXPECT_TRUE(has_spec("viewer-0"));
  EXPECT_FALSE(remote_->viewer.relay_only.with([](auto& s) { return s.contains("viewer-1"); }));
  auto gone = call("remote_view_params", Json::object(), "viewer-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "this window has no connection");
}

TEST_F(ViewerTest, AWrongSessionCodeIsRefusedBeforeAnyOfferGoesOut) {
  Device host(mp_.url());
  auto h = run_sync(remote::Host::start(host.signal, quick()));
  ASSERT_TRUE(h) << h.error().text();
  std::string wrong = (*h)->code();
  wrong[0] = wrong[0] == '1' ? '2' : '1';
  ASSERT_TRUE(call("remote_view_open", {{"id", (*h)->id()}, {"code", wrong}, {"relayOnly", false}}));
  auto r = call("remote_connect", {{"offer", R"({"type":"offer","sdp":"v=0"})"}}, "viewer-0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the session code does not match this computer: check it with the person at it");
}

TEST_F(ViewerTest, TheWindowsPeerReceivesTheScreenAndTalksOverTheChannelUntilTheWindowGoes) {
  zd::testing::Xvfb x;
  zd::testing::Painter painter;
  Device host(mp_.url());
  auto h = run_sync(remote::Host::start(host.signal, quick()));
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_TRUE(call("remote_view_open", {{"id", (*h)->id()}, {"code", (*h)->code()}, {"relayOnly", false}}));
  const std::string w = "viewer-0";
  auto reports_ch = app_->new_channel(w);
  auto video_ch = app_->new_channel(w);
  // The page's list is replaced by the empty one of the environment: nothing leaves loopback.
  Json page_list = Json::array({{{"urls", "stun:stun.example.invalid:3478"}}});
  auto offer = call("remote_peer_open",
                    {{"iceServers", page_list}, {"onPeer", HeadlessApp::channel_arg(*reports_ch)},
                     {"onVideo", HeadlessApp::channel_arg(*video_ch)}},
                    w);
  ASSERT_TRUE(offer) << offer.error();
  std::string offer_text = offer->get<std::string>();
  EXPECT_EQ(offer_text.find("example.invalid"), std::string::npos);
  EXPECT_EQ(offer_text.find("srflx"), std::string::npos);
  auto again = call("remote_peer_open",
                    {{"iceServers", nullptr}, {"onPeer", HeadlessApp::channel_arg(*reports_ch)},
                     {"onVideo", HeadlessApp::channel_arg(*video_ch)}},
                    w);
  ASSERT_FALSE(again) << "one peer per window";

  remote::PeerOptions hopts;
  hopts.bind = {"127.0.0.1:0"};
  hopts.silence = 5s;
  auto hosting = std::async(std::launch::async, [&]() -> remote::Result<remote::Session> {
    auto req = run_sync((*h)->next_request());
    if (!req) return remote::fail(req.error());
    EXPECT_EQ(req->offer.sdp, offer_text) << "the offer travels as the page made it";
    return run_sync((*h)->accept_with_video_trust(*req, hopts, 0));
  });
  auto answer = call("remote_connect", {{"offer", offer_text}}, w);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(call("remote_peer_answer", {{"answer", answer->get<std::string>()}}, w));
  auto s = hosting.get();
  ASSERT_TRUE(s) << s.error().text();

  ASSERT_TRUE(eventually([&] {
    for (auto& [tag, body] : reports(*reports_ch))
      if (tag == 'o') return true;
    return false;
  })) << "the channel's opening reached the page";

  auto keyframe = std::make_shared<std::atomic<bool>>(false);
  auto video = s->video;
  auto stream = screen::Stream::start(std::nullopt, 1920, 1080, 30, 2'000'000, keyframe,
                                      [video](screen::Bytes unit) { (void)video->write_now(unit, 33ms); });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(eventually([&] { return video_ch->messages().size() >= 5; }, 60s));
  auto units = video_ch->messages();
  EXPECT_EQ(units.front()[0], 1) << "the first unit the page gets starts a picture";
  EXPECT_EQ(units[1][0], 0);
  stream->reset();

  auto sent = call("remote_peer_send", {{"text", R"({"t":"keyframe"})"}}, w);
  ASSERT_TRUE(sent) << sent.error();
  auto got = run_sync(s->channel->recv(), 20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), R"({"t":"keyframe"})");
  ASSERT_TRUE(run_sync(s->channel->send(Bytes{'{', '}'})));
  ASSERT_TRUE(eventually([&] {
    for (auto& [tag, body] : reports(*reports_ch))
      if (tag == 'm' && body == "{}") return true;
    return false;
  }));
  auto path = call("remote_peer_path", Json::object(), w);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "lan");
  auto buffered = call("remote_peer_buffered", Json::object(), w);
  ASSERT_TRUE(buffered);
  EXPECT_TRUE(buffered->is_number_unsigned());

  // The window goes: its peer with it, so the host's channel ends.
  app_->close_window(w);
  EXPECT_TRUE(eventually([&] { return !has_peer(w) && !has_spec(w); }));
  auto end = std::async(std::launch::async, [&] { return run_sync(s->channel->recv(), 40s); });
  ASSERT_EQ(end.wait_for(40s), std::future_status::ready);
  EXPECT_FALSE(end.get()) << "the host saw the viewer go";
}

}  // namespace
}  // namespace zd
