// Viewer windows on the headless shell against a real host of the remote library: the fake meeting
// point on loopback, no ICE servers, host candidates on 127.0.0.1. The window's peer answers to the
// page's commands and channels as the page drives it.
#include <gtest/gtest.h>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <thread>

#include "app/core/commands.h"
#include "app/core/main_menu.h"
#include "app/core/state.h"
#include "app/core/tests/tabs_support.h"
#include "app/remote/devices.h"
#include "app/remote/hosting.h"
#include "app/remote/remote.h"
#include "platform/clipboard.h"
#include "platform/tests/hostile_owner.h"
#include "remote-host/desktop.h"
#include "remote-host/engine.h"
#include "vault/vault.h"
#include "remote/host.h"
#include "screen/stream.h"
#include "shell/gtk/clipboard.h"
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

using Env = zd::testing::ScopedEnv;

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

  // The records of a channel as the page reads them from the stream: tag, 4-byte length, body.
  static std::vector<std::pair<char, std::string>> reports(const MemoryChannel& ch) {
    Bytes all;
    for (const Bytes& b : ch.messages()) all.insert(all.end(), b.begin(), b.end());
    std::vector<std::pair<char, std::string>> out;
    std::size_t at = 0;
    while (at + 5 <= all.size()) {
      std::uint32_t n = (std::uint32_t(all[at + 1]) << 24) | (std::uint32_t(all[at + 2]) << 16) |
                        (std::uint32_t(all[at + 3]) << 8) | all[at + 4];
      EXPECT_LE(at + 5 + n, all.size()) << "a whole record";
      out.emplace_back(static_cast<char>(all[at]), std::string(all.begin() + at + 5, all.begin() + at + 5 + n));
      at += 5 + n;
    }
    EXPECT_EQ(at, all.size());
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

// A page that ends its peer (Disconnect, a failed connection) may make a new one in the same window.
TEST_F(ViewerTest, AClosedPeerLeavesTheWindowFreeForANewOne) {
  ASSERT_TRUE(call("remote_view_open", {{"id", "123456789"}, {"code", "12345678"}, {"relayOnly", false}}));
  const std::string w = "viewer-0";
  auto reports_ch = app_->new_channel(w);
  auto video_ch = app_->new_channel(w);
  Json args = {{"iceServers", Json::array()}, {"onPeer", HeadlessApp::channel_arg(*reports_ch)},
               {"onVideo", HeadlessApp::channel_arg(*video_ch)}};
  for (int round = 0; round < 2; ++round) {
    auto offer = call("remote_peer_open", args, w);
    ASSERT_TRUE(offer) << "round " << round << ": " << offer.error();
    EXPECT_TRUE(has_peer(w));
    ASSERT_TRUE(call("remote_peer_close", Json::object(), w));
    EXPECT_FALSE(has_peer(w)) << "round " << round;
    auto sent = call("remote_peer_send", {{"text", "{}"}}, w);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "this window has no peer");
  }
}

TEST_F(ViewerTest, AWrongSessionCodeIsRefusedBeforeAnyOfferGoesOut) {
  Device host(mp_.url());
  auto h = run_sync(remote::Host::start(host.signal, remote::testing::quick_timings()));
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
  auto h = run_sync(remote::Host::start(host.signal, remote::testing::quick_timings()));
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

  // Pictures come as the screen changes: keep it changing while they are counted.
  std::optional<zd::testing::Scribbler> scribbling(std::in_place, painter);
  auto keyframe = std::make_shared<std::atomic<bool>>(false);
  auto video = s->video;
  auto stream = screen::Stream::start(std::nullopt, 1920, 1080, 30, 2'000'000, keyframe,
                                      [video](screen::Bytes unit) { (void)video->write_now(unit, 33ms); });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(eventually([&] { return reports(*video_ch).size() >= 5; }, 60s));
  auto units = reports(*video_ch);
  EXPECT_EQ(units[0].first, 1) << "the first unit the page gets starts a picture";
  EXPECT_EQ(units[1].first, 0);
  EXPECT_GT(units[1].second.size(), 0u);
  stream->reset();
  scribbling.reset();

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


// One of the account's computers: its record in the vault, its password typed or saved, and
// credentials that serve one connection only.
TEST_F(ViewerTest, AnAccountComputerOpensWithItsPasswordOnceAndARefusalForgetsItsTrust) {
  auto created = vault::Vault::create(dir_ / "vault.json", "correct horse battery staple");
  ASSERT_TRUE(created) << created.error().text();
  auto v = std::make_shared<vault::Vault>(std::move(created->vault));
  state_->vault.with([&](std::shared_ptr<vault::Vault>& slot) { slot = v; });
  Device host(mp_.url());
  auto h = run_sync(remote::Host::start(host.signal, remote::testing::quick_timings()));
  ASSERT_TRUE(h) << h.error().text();
  const std::string pk = remote::testing::b64(host.sign_pk());
  auto put = [&](const std::string& sign_pk, const std::string& name, bool unattended) {
    remote::DeviceRecord r{name, sign_pk, remote::testing::b64(host.seal_pk()), unattended, "linux", "", "1.0", ""};
    auto id = v->blind_id(remote::DEVICE_KIND, sign_pk);
    ASSERT_TRUE(id);
    ASSERT_TRUE(v->put(*id, remote::DEVICE_KIND, Json::parse(remote::to_json(r).dump())));
  };
  put(pk, "Office", true);
  Device off(mp_.url());
  put(remote::testing::b64(off.sign_pk()), "Attic", false);

  auto open = [&](const std::string& sign_pk, const std::string& password, Json remember = nullptr) {
    Json args = {{"signPk", sign_pk}, {"password", password}, {"totp", " 123456 "}, {"relayOnly", false}};
    if (!remember.is_null()) args["remember"] = remember;
    return call("remote_view_open_mine", args);
  };
  struct Refused {
    std::string pk, password, text;
  } refused[] = {
      {remote::testing::b64(Device(mp_.url()).sign_pk()), "pw", "that computer is not one of your account's computers"},
      {remote::testing::b64(off.sign_pk()), "pw", "unattended access is off on that computer"},
      {pk, "", "type the unattended password of that computer"},
  };
  for (const auto& r : refused) {
    auto got = open(r.pk, r.password);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error(), r.text);
  }
  EXPECT_TRUE(app_->window_labels().empty());

  remote::save_trust(*state_, pk, remote::now() + 3600);
  ASSERT_TRUE(open(pk, "typed password", false));
  auto params = call("remote_view_params", Json::object(), "viewer-0");
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, (Json{{"shown", "Office"}, {"unattended", true}, {"relay_only", false}}));

  // The host asks for a code again: the refusal names the computer, and its trust here goes.
  auto hosting = std::async(std::launch::async, [&] {
    auto req = run_sync((*h)->next_request());
    EXPECT_TRUE(req) << req.error().text();
    if (!req) return std::string();
    std::string got(req->offer.unattended->password.reveal_text());
    got += "/" + std::string(req->offer.unattended->totp.reveal_text());
    EXPECT_TRUE(run_sync((*h)->refuse_with(*req, "need_totp", "a code is needed")));
    return got;
  });
  auto r = call("remote_connect", {{"offer", R"({"type":"offer","sdp":"v=0"})"}}, "viewer-0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "denied:need_totp:a code is needed (Office)");
  EXPECT_EQ(hosting.get(), "typed password/123456") << "the typed password and the trimmed code went";
  EXPECT_FALSE(remote::load_trust(*state_).contains(pk));
  auto again = call("remote_connect", {{"offer", R"({"type":"offer","sdp":"v=0"})"}}, "viewer-0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "denied:credentials:open the connection again to type the password");
  // Nothing was saved for a refused connection; with none saved and none typed, nothing opens.
  EXPECT_FALSE(remote::saved_password(*state_, pk));

  remote::save_password(*state_, pk, "saved one");
  ASSERT_TRUE(open(pk, "")) << "the saved password serves";
}

// The local services of viewer windows, with HOME in a folder of the test's own.
class ViewerLocalTest : public ViewerTest {
 protected:
  ViewerLocalTest() : home_("HOME", (dir_ / "home").string()) {
    fs::create_directories(downloads());
    EXPECT_TRUE(call("remote_view_open", {{"id", "123456789"}, {"code", "12345678"}, {"relayOnly", false}}));
    EXPECT_TRUE(call("remote_view_open", {{"id", "123456789"}, {"code", "12345678"}, {"relayOnly", false}}));
  }
  fs::path downloads() const { return dir_ / "home" / "Downloads"; }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(downloads())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  HeadlessApp::Answer begin(const std::string& w, std::uint32_t id, const std::string& name, std::uint64_t size) {
    return call("remote_file_begin", {{"id", id}, {"name", name}, {"size", size}}, w);
  }
  Env home_;
};

TEST_F(ViewerLocalTest, FilesComeInWholeOrNotAtAllAndAtMostEightAtOnce) {
  ASSERT_TRUE(begin("viewer-0", 1, "a.txt", 6));
  auto c = call("remote_file_chunk", {{"id", 1}, {"data", "aGVsbG8h"}}, "viewer-0");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, 6);
  auto done = call("remote_file_done", {{"id", 1}}, "viewer-0");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->get<std::string>(), (downloads() / "a.txt").string());
  EXPECT_EQ(listing(), std::vector<std::string>{"a.txt"});

  struct Case {
    const char* cmd;
    Json args;
    const char* window;
    const char* error;
  } cases[] = {
      {"remote_file_chunk", {{"id", 9}, {"data", "AAAA"}}, "viewer-0", "that file is not arriving"},
      {"remote_file_done", {{"id", 9}}, "viewer-0", "that file is not arriving"},
      {"remote_file_chunk", {{"id", 9}, {"data", "not base64!"}}, "viewer-0", "a damaged piece"},
      {"remote_file_begin", {{"id", 9}, {"name", "x"}, {"size", 1}}, "main", "only a viewer window receives files"},
      {"remote_file_begin", {{"id", 9}, {"name", "x"}, {"size", 4294967297ull}}, "viewer-0", "the file is larger than 4 GB"},
  };
  for (const Case& k : cases) {
    auto r = call(k.cmd, k.args, k.window);
    ASSERT_FALSE(r) << k.cmd;
    EXPECT_EQ(r.error(), k.error) << k.cmd;
  }
  EXPECT_TRUE(call("remote_file_cancel", {{"id", 9}}, "viewer-0")) << "cancelling an unknown file succeeds";

  for (std::uint32_t id = 10; id < 18; ++id) ASSERT_TRUE(begin("viewer-0", id, "f" + std::to_string(id), 10));
  auto before = listing();
  auto ninth = begin("viewer-0", 18, "ninth", 10);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "too many files at once");
  EXPECT_EQ(listing(), before) << "the ninth left no partial file";
  EXPECT_TRUE(begin("viewer-1", 18, "other window", 10)) << "another window has its own eight";
  // The same id again: the first one's partial file goes.
  ASSERT_TRUE(begin("viewer-0", 10, "again", 10));
  EXPECT_EQ(listing().size(), before.size() + 1) << "one partial replaced, one of the other window added";
}

// The fault: a closed viewer window left its incoming files open and their hidden partial files in
// Downloads.
TEST_F(ViewerLocalTest, ClosingAWindowCancelsItsIncomingFilesAndOnlyItsOwn) {
  ASSERT_TRUE(begin("viewer-0", 1, "mine.bin", 100));
  ASSERT_TRUE(call("remote_file_chunk", {{"id", 1}, {"data", "AAAA"}}, "viewer-0"));
  ASSERT_TRUE(begin("viewer-1", 1, "theirs.bin", 100));
  ASSERT_EQ(listing().size(), 2u);
  app_->close_window("viewer-0");
  ASSERT_TRUE(eventually([&] { return listing().size() == 1; }));
  EXPECT_EQ(remote_->viewer.incoming.with([](auto& m) { return m.size(); }), 1u);
  EXPECT_TRUE(call("remote_file_chunk", {{"id", 1}, {"data", "AAAA"}}, "viewer-1")) << "the other window's file goes on";
}

// The fault: the page could read any path it named. Only files picked or dropped in that window.
TEST_F(ViewerLocalTest, OnlyFilesPickedOrDroppedInThatWindowAreRead) {
  fs::path secret = dir_ / "secret.txt";
  fs::path dropped = dir_ / "dropped.txt";
  { std::ofstream(secret) << "do not send"; }
  { std::ofstream(dropped) << "0123456789"; }
  auto read = [&](const std::string& path, std::uint64_t offset, const char* w = "viewer-0") {
    return call("remote_file_read", {{"path", path}, {"offset", offset}}, w);
  };
  auto r = read(secret.string(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "that file was not chosen in this window");

  app_->note_drop("viewer-0", {dropped.string()});
  auto picked = call("remote_pick_files", {{"paths", {secret.string(), dropped.string(), dir_.string()}}}, "viewer-0");
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_EQ(picked->size(), 1u) << "only the dropped file, and no folder";
  EXPECT_EQ((*picked)[0], (Json{{"path", fs::canonical(dropped).string()}, {"name", "dropped.txt"}, {"size", 10}}));
  auto piece = read(fs::canonical(dropped).string(), 4);
  ASSERT_TRUE(piece) << piece.error();
  EXPECT_EQ(*piece, "NDU2Nzg5");
  EXPECT_EQ(*read(fs::canonical(dropped).string(), 10), "");
  EXPECT_FALSE(read(secret.string(), 0));
  EXPECT_FALSE(read(fs::canonical(dropped).string(), 0, "viewer-1")) << "dropped on the other window";
  auto from_main = read(fs::canonical(dropped).string(), 0, "main");
  ASSERT_FALSE(from_main);
  EXPECT_EQ(from_main.error(), "only a viewer window sends files");
  // The window goes, and what it was given with it.
  app_->close_window("viewer-0");
  EXPECT_TRUE(eventually([&] { return !app_->was_dropped("viewer-0", dropped.string()); }));
  EXPECT_FALSE(remote_->viewer.offered.with([](auto& m) { return m.contains("viewer-0"); }));
}

TEST_F(ViewerLocalTest, ClipboardTextAndRevealRefusals) {
  ASSERT_TRUE(call("remote_clipboard_write", {{"text", "short"}}, "viewer-0"));
  ASSERT_TRUE(call("remote_clipboard_write", {{"text", std::string(60'001, 'x')}}, "viewer-0"));
  EXPECT_EQ(*call("remote_clipboard_read", Json::object(), "viewer-0"), "short") << "a longer text is ignored";
  auto main = call("remote_clipboard_read", Json::object(), "main");
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error(), "not a remote screen");
  // Copied here by another program: up to the limit it is read, past it the page is told why it
  // sends nothing rather than handed no text.
  platform::clipboard().write_text(std::string(60'000, 'y'));
  EXPECT_EQ(call("remote_clipboard_read", Json::object(), "viewer-0")->get<std::string>().size(), 60'000u);
  // Text that cannot go whole is not cut or passed over: the page is told why.
  const std::pair<std::string, std::string_view> unsent[] = {
      {std::string(60'001, 'z'), remote_host::CLIPBOARD_TOO_LONG},
      {"caf\xe9", remote_host::CLIPBOARD_NOT_UTF8},
      {std::string("before\0after", 12), remote_host::CLIPBOARD_NUL},
  };
  for (const auto& [text, said] : unsent) {
    SCOPED_TRACE(said);
    platform::clipboard().write_text(text);
    auto got = call("remote_clipboard_read", Json::object(), "viewer-0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), said);
  }

  fs::path outside = dir_ / "outside.txt";
  { std::ofstream(outside) << "x"; }
  auto r = call("remote_file_reveal", {{"path", (downloads() / ".." / ".." / "outside.txt").string()}}, "viewer-0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "only received files are shown");
  auto missing = call("remote_file_reveal", {{"path", (downloads() / "nothing").string()}}, "viewer-0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// The desktop's clipboard on an X server of its own, held by another program that never answers or
// sends far more than a viewer takes: the read gives up within its bound, takes no more than the
// limit, and runs off the main thread, which answers other calls meanwhile.
TEST_F(ViewerLocalTest, AClipboardOwnerThatAnswersBadlyHoldsNeitherTheMainThreadNorTheReadLong) {
  zd::testing::Xvfb x("640x480x24");
  platform::set_clipboard(shell::gtk::gtk_clipboard());
  struct Restore {
    ~Restore() { platform::set_clipboard(std::make_shared<platform::MemoryClipboard>()); }
  } restore;
  // A text past the limit (its size announced, or read up to the limit) is said to be so; one that
  // never comes is no text.
  struct Case {
    const char* mode;
    std::size_t most_taken;
    bool too_long;
  } cases[] = {{"silent", 0, false}, {"trickle", 60'000, true}, {"incr", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    zd::testing::HostileOwner owner(c.mode, 50'000'000);
    auto t0 = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&] { return call("remote_clipboard_read", Json::object(), "viewer-0"); });
    std::this_thread::sleep_for(300ms);  // the read is under way
    auto p0 = std::chrono::steady_clock::now();
    app_->run_main([] {});
    EXPECT_LT(std::chrono::steady_clock::now() - p0, 500ms) << "the main thread waited for the clipboard";
    auto got = read.get();
    if (c.too_long) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), remote_host::CLIPBOARD_TOO_LONG);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, "");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
    EXPECT_LE(owner.taken(), c.most_taken);
  }
}

// The desktop clipboard as the hosted sessions share it, in memory: its count grows with every
// change, its own writes included.
struct MemoryPasteboard : remote_host::Pasteboard {
  std::mutex m;
  std::optional<std::string> text;
  std::optional<Bytes> image;
  std::int64_t count = 0;
  std::optional<std::string> read() override {
    std::lock_guard l(m);
    return text;
  }
  // The desktop's count moves only for other programs' changes.
  bool counts_own_writes = true;
  void write(const std::string& t) override {
    std::lock_guard l(m);
    text = t;
    image.reset();
    if (counts_own_writes) ++count;
  }
  std::optional<Bytes> read_image() override {
    std::lock_guard l(m);
    return image;
  }
  void write_image(const Bytes& png, const std::optional<std::string>& t) override {
    std::lock_guard l(m);
    image = png;
    text = t;
    if (counts_own_writes) ++count;
  }
  std::int64_t change_count() override {
    std::lock_guard l(m);
    return count;
  }
  void copied_elsewhere(Bytes png) {
    std::lock_guard l(m);
    image = std::move(png);
    ++count;
  }
};

TEST_F(ViewerLocalTest, ClipboardImagesInPartsOncePerChangeAndNeverBackAgain) {
  auto pb = std::make_shared<MemoryPasteboard>();
  remote::set_desktop_clipboard(pb);
  struct Unset {
    ~Unset() { remote::set_desktop_clipboard(nullptr); }
  } unset;
  // No parts while that window's computer holds the picture already; null while there is none.
  auto held = [&](const char* label) {
    auto r = call("remote_clipboard_image", Json::object(), label);
    return r && r->is_array() && r->empty();
  };
  auto none = [&](const char* label) {
    auto r = call("remote_clipboard_image", Json::object(), label);
    return r && r->is_null();
  };
  EXPECT_TRUE(none("viewer-0")) << "no picture here";
  Bytes img(30'721);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i * 7);
  pb->copied_elsewhere(img);
  auto parts = call("remote_clipboard_image", Json::object(), "viewer-0");
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 2u) << "30,721 bytes make two parts";
  Bytes joined;
  for (auto& p : *parts) {
    auto b = b64_decode(p.get<std::string>());
    ASSERT_TRUE(b);
    joined.insert(joined.end(), b->begin(), b->end());
  }
  EXPECT_EQ(joined, img);
  EXPECT_TRUE(held("viewer-0")) << "offered once";
  // Another window's computer has it not: offered there too, once.
  EXPECT_EQ(call("remote_clipboard_image", Json::object(), "viewer-1")->size(), 2u) << "once per window";
  EXPECT_TRUE(held("viewer-1")) << "offered once";

  Bytes exact(30'720, 9);
  pb->copied_elsewhere(exact);
  EXPECT_EQ(call("remote_clipboard_image", Json::object(), "viewer-1")->size(), 1u) << "30,720 bytes make one part";

  // From the other computer: written here with its text, and not offered back.
  Json in = Json::array({b64_encode(Bytes(100, 1)), b64_encode(Bytes(50, 2))});
  ASSERT_TRUE(call("remote_clipboard_write_image", {{"parts", in}, {"text", "caption"}}, "viewer-0"));
  Bytes want(100, 1);
  want.insert(want.end(), 50, 2);
  EXPECT_EQ(pb->image, want);
  EXPECT_EQ(pb->text, "caption");
  EXPECT_TRUE(held("viewer-0"));
  // Copied from one computer, pasted into another's window: it goes there, also where the count
  // did not move for the write.
  EXPECT_EQ(call("remote_clipboard_image", Json::object(), "viewer-1")->size(), 1u);
  pb->counts_own_writes = false;
  ASSERT_TRUE(call("remote_clipboard_write_image", {{"parts", Json::array({b64_encode(Bytes(10, 3))})}, {"text", ""}}, "viewer-0"));
  EXPECT_TRUE(held("viewer-0"));
  EXPECT_EQ(call("remote_clipboard_image", Json::object(), "viewer-1")->size(), 1u);
  // A text a hosted session's viewer copied, written through the same clipboard, takes the
  // picture's place though the count did not move: the page is to send that text, not hold back.
  remote::shared_desktop_clipboard()->write("from the hosted session");
  EXPECT_TRUE(none("viewer-0"));
  struct Bad {
    Json parts;
  } bad[] = {{Json::array()}, {Json::array({"not base64!"})}};
  for (auto& b : bad) {
    auto r = call("remote_clipboard_write_image", {{"parts", b.parts}, {"text", ""}}, "viewer-0");
    ASSERT_FALSE(r) << b.parts.dump();
    EXPECT_EQ(r.error(), "the image did not arrive whole");
  }
  auto main = call("remote_clipboard_image", Json::object(), "main");
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error(), "not a remote screen");
}

// The X server of `display` reached over loopback TCP, answering each connection only after `delay`:
// a slow display, as a busy or remote X server is.
class SlowDisplay {
 public:
  SlowDisplay(const std::string& display, std::chrono::milliseconds delay)
      : target_("/tmp/.X11-unix/X" + display.substr(1)), delay_(delay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int d = 150; d < 500 && number_ < 0; ++d) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(6000 + d));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) number_ = d;
    }
    if (number_ < 0 || ::listen(listen_, 4) != 0) throw std::runtime_error("no free display port");
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowDisplay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string display() const { return "127.0.0.1:" + std::to_string(number_); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      for (auto waited = 0ms; waited < delay_ && !stop_; waited += 50ms) std::this_thread::sleep_for(50ms);
      int x = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Neither the connect nor a write may hold this thread past the test: the destructor joins it.
      timeval bound{5, 0};
      ::setsockopt(x, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      sockaddr_un u{};
      u.sun_family = AF_UNIX;
      std::snprintf(u.sun_path, sizeof u.sun_path, "%s", target_.c_str());
      if (::connect(x, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0) relay(c, x);
      ::close(x);
      ::close(c);
    }
  }
  void relay(int a, int b) {
    char buf[65536];
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }
  std::string target_;
  std::chrono::milliseconds delay_;
  int listen_ = -1;
  int number_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

// A display that answers the key grab only after the 2 s the request waits: the request says the
// keys are not kept, and the late grab neither runs on nor spins; a later request starts afresh.
TEST_F(ViewerLocalTest, AKeyGrabThatAnswersTooLateEndsQuietly) {
  zd::testing::Xvfb x;
  {
    SlowDisplay slow(x.display(), 3000ms);
    Env display("DISPLAY", slow.display());
    auto keys = call("remote_viewer_keys", {{"capture", true}}, "viewer-0");
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, false) << "no verdict within 2 s";
    std::this_thread::sleep_for(2500ms);  // the late answer comes meanwhile
    double before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds() - before, 0.3) << "a thread spins";
    auto off = call("remote_viewer_keys", {{"capture", false}}, "viewer-0");
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, false) << "the late grab runs on although the request was told it did not";
  }
  auto keys = call("remote_viewer_keys", {{"capture", true}}, "viewer-0");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, true);
  ASSERT_TRUE(call("remote_viewer_keys", {{"capture", false}}, "viewer-0"));
}

TEST_F(ViewerLocalTest, SuperTabIsKeptForTheViewerOnlyWhileItAsks) {
  zd::testing::Xvfb x;
  auto normal = std::make_shared<MainMenu>();
  normal->menu = shell::Menu{{"", "Zavik Deck", "", {{"app-quit", "Quit Zavik Deck", "Ctrl+Q", {}, false}}, false}};
  app_->state().manage(normal);
  auto ids = [&] {
    std::vector<std::string> out;
    for (auto& top : app_->menu())
      for (auto& item : top.submenu) out.push_back(item.id);
    return out;
  };
  auto keys = call("remote_viewer_keys", {{"capture", true}}, "viewer-0");
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(*keys, true);
  EXPECT_EQ(ids(), (std::vector<std::string>{"viewer-note", "viewer-note2", "", "viewer-disconnect", "app-quit"}));
  auto count = [&] {
    std::size_t n = 0;
    for (auto& e : app_->events()) n += e.name == "viewer-syskey";
    return n;
  };
  ASSERT_EQ(std::system("xdotool keydown super keydown shift keydown Tab keyup Tab keyup shift keyup super"), 0);
  ASSERT_TRUE(eventually([&] { return count() >= 2; }, 10s));
  std::vector<std::string> seen;
  for (auto& e : app_->events())
    if (e.name == "viewer-syskey") seen.push_back(e.text);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"down":true,"shift":true})", R"({"down":false,"shift":true})"}));

  // Released: Super+Tab is the desktop's again.
  auto off = call("remote_viewer_keys", {{"capture", false}}, "viewer-0");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, true) << "the grab thread still runs";
  EXPECT_EQ(ids(), std::vector<std::string>{"app-quit"}) << "the normal menu is back";
  ASSERT_EQ(std::system("xdotool key super+Tab"), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(), 2u);

  // Closing a window that keeps the keys gives them back and brings the normal menu back.
  ASSERT_TRUE(call("remote_viewer_keys", {{"capture", true}}, "viewer-1"));
  EXPECT_EQ(ids().size(), 5u);
  app_->close_window("viewer-1");
  ASSERT_TRUE(eventually([&] { return ids() == std::vector<std::string>{"app-quit"}; }));
  ASSERT_EQ(std::system("xdotool key super+Tab"), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(), 2u);
}

}  // namespace
}  // namespace zd
