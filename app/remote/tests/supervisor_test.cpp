// Hosting against the fake meeting point: registration and its session code, attended requests
// shown as events and answered (declined, gone, answered twice, after a stop), the bound on waiting
// requests and their expiry, the permission commands, the background host's supervisor with the
// host lock and hand-over across processes, and the main window's close while unattended access is on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <future>
#include <thread>

#include "app/core/commands.h"
#include "app/core/state.h"
#include "app/remote/hosting.h"
#include "app/remote/remote.h"
#include "app/remote/sessionbar.h"
#include "app/remote/supervisor.h"
#include "app/remote/unattended.h"
#include "base/base64.h"
#include "base/tests/scoped_env.h"
#include "remote-host/unattended.h"
#include "shell/headless/headless.h"
#include "support.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:CRYPTO_zalloc\n"; }

namespace zd::remote {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using zd::testing::ScopedEnv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::headless::HeadlessApp;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zd-supervisor-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

HeadlessApp* g_app = nullptr;

Timings quick() {
  Timings t;
  t.host_wait_secs = 1;
  t.viewer_wait_secs = 1;
  t.answer_deadline = 5s;  // the viewer of a request nobody answers gives up soon
  return t;
}

class Supervisor : public ::testing::Test {
 public:
  Supervisor() : app_(config(), hooks()) {
    clear_proxy_env();
    setenv("ZAVIKTERM_SYNC_SERVER", mp_.url().c_str(), 1);
    g_app = &app_;
    app_.state().manage(std::make_shared<RemoteState>());
    app_.state().manage(AppState::create(data_.path / "vault.json"));
    register_hosting(app_);
    hs()->timings = quick();
    hs()->retry_pause = 200ms;
    EXPECT_FALSE(app_.start());
  }
  ~Supervisor() override {
    stop_hosting(app_, "the test ended");
    unsetenv("ZAVIKTERM_SYNC_SERVER");
  }
  static shell::AppConfig config() {
    shell::AppConfig cfg;
    cfg.permissions = {{{"main"}, {"*"}}};
    return cfg;
  }
  static shell::Hooks hooks() {
    shell::Hooks h;
    h.on_command = [](shell::Call&& c) { return commands::command_dispatcher(*g_app, std::move(c)); };
    return h;
  }
  std::shared_ptr<HostingState> hs() { return app_.state().get<HostingState>(); }

  Json start() {
    auto a = app_.invoke_wait("remote_host_start", Json::object());
    EXPECT_TRUE(a) << a.error();
    return a.value_or(Json());
  }
  // An attended offer from the viewer, waiting on a thread for the host's answer or refusal.
  std::future<Result<Answer>> offer(const Json& info, std::string name) {
    return std::async(std::launch::async, [this, info, name] {
      auto found = run_sync(ask_in(viewer_.signal, info["id"].get<std::string>(), info["code"].get<std::string>()));
      if (!found) return Result<Answer>(std::unexpected(found.error()));
      return run_sync(exchange(viewer_.signal, found->sign_pk, found->seal_pk, std::nullopt, name,
                               R"({"type":"offer","sdp":"v=0"})", std::nullopt, quick()));
    });
  }
  std::optional<shell::headless::Event> request_event() { return app_.wait_event("remote-request", 20s); }
  // Hosting with the viewer's identity listed as one of the account's computers, "Desk Mac".
  Json start_with_desk_mac() {
    unattended::Peer mine{b64_encode(ByteView(viewer_.sign_pk().data(), 32)),
                          b64_encode(ByteView(viewer_.seal_pk().data(), 32)), "Desk Mac"};
    EXPECT_TRUE(unattended::save_peers(data_.path, {mine}));
    return start();
  }
  // The hosting identity's two public keys, as the meeting point lists them.
  std::pair<Key32, Key32> host_keys(const Json& info) {
    std::pair<Key32, Key32> keys{};
    auto found = viewer_.signal->lookup(info["id"].get<std::string>());
    EXPECT_TRUE(found) << found.error().text();
    if (!found) return keys;
    auto s = b64_decode(found->sign_pk), e = b64_decode(found->seal_pk);
    EXPECT_TRUE(s && e && s->size() == 32 && e->size() == 32);
    if (s && e && s->size() == 32 && e->size() == 32) {
      std::copy(s->begin(), s->end(), keys.first.begin());
      std::copy(e->begin(), e->end(), keys.second.begin());
    }
    return keys;
  }

  MeetingPoint mp_;
  Device viewer_{mp_.url()};
  TempDir data_;
  HeadlessApp app_;
};

TEST_F(Supervisor, AStartRegistersOnceAndAStopAndStartMakesANewCode) {
  Json first = start();
  EXPECT_EQ(first["id"].get<std::string>().size(), 11u) << first.dump();  // "123 456 789"
  EXPECT_EQ(first["code"].get<std::string>().size(), 9u);
  EXPECT_EQ(start(), first);
  EXPECT_TRUE(app_.invoke_wait("remote_host_stop", Json::object()));
  Json again = start();
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_NE(again["code"], first["code"]);
}

TEST_F(Supervisor, AnAttendedRequestIsShownAndDeclinedOnceOnly) {
  Json info = start();
  auto viewer = offer(info, "Laptop");
  auto ev = request_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload["name"], "Laptop");
  std::string id = ev->payload["request_id"];
  EXPECT_EQ(id.size(), 12u);
  auto a = app_.invoke_wait("remote_host_answer", Json{{"requestId", id}, {"decision", "decline"}});
  EXPECT_TRUE(a) << a.error();
  auto got = viewer.get();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr(std::string(DECLINED)));
  auto twice = app_.invoke_wait("remote_host_answer", Json{{"requestId", id}, {"decision", "decline"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), GONE);
}

// A page loaded again while a request waits asks for what waits: the same id and name, its age, and
// nothing once it was answered or hosting stopped.
TEST_F(Supervisor, AWaitingRequestIsListedForAPageLoadedAgain) {
  auto listed = [this] {
    auto r = app_.invoke_wait("remote_host_requests", Json::object());
    EXPECT_TRUE(r) << r.error();
    return r.value_or(Json::array());
  };
  EXPECT_EQ(listed(), Json::array());
  Json info = start();
  auto viewer = offer(info, "Laptop");
  auto ev = request_event();
  ASSERT_TRUE(ev);
  Json list = listed();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["request_id"], ev->payload["request_id"]);
  EXPECT_EQ(list[0]["name"], "Laptop");
  EXPECT_EQ(list[0]["account"], false);
  EXPECT_GE(list[0]["age_ms"].get<std::int64_t>(), 0);
  EXPECT_LT(list[0]["age_ms"].get<std::int64_t>(), 120'000);
  ASSERT_TRUE(app_.invoke_wait("remote_host_answer", Json{{"requestId", ev->payload["request_id"]}, {"decision", "decline"}}));
  EXPECT_EQ(listed(), Json::array());
  EXPECT_FALSE(viewer.get());
}

TEST(PendingRequests, AreListedOldestFirstWithoutTheExpired) {
  HostingState hs("/nonexistent");
  auto t0 = std::chrono::steady_clock::now();
  auto keep = [&](std::string id, std::string name, std::chrono::steady_clock::time_point at) {
    Request r;
    r.name = std::move(name);
    r.from_sign[0] = static_cast<std::uint8_t>(id[0]);
    ASSERT_TRUE(keep_request(hs, std::move(id), r, at));
  };
  keep("z-old", "expired", t0);
  keep("b-mid", "second", t0 + 100s);
  keep("a-new", "third", t0 + 110s);
  keep("y-first", "first", t0 + 50s);
  auto w = waiting_requests(hs, t0 + 130s);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].name, "first");
  EXPECT_EQ(w[0].age_ms, 80'000);
  EXPECT_EQ(w[1].name, "second");
  EXPECT_EQ(w[2].name, "third");
  EXPECT_EQ(w[2].id, "a-new");
}

TEST_F(Supervisor, AfterAStopARequestIsGone) {
  Json info = start();
  auto viewer = offer(info, "Laptop");
  auto ev = request_event();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(app_.invoke_wait("remote_host_stop", Json::object()));
  auto a = app_.invoke_wait("remote_host_answer", Json{{"requestId", ev->payload["request_id"]}, {"decision", "view"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), GONE);
  (void)viewer.wait_for(0s);  // the viewer is never told; its own deadline ends it
}

// A request accepted under one registration starts a session only while hosting goes on with it:
// a stop (by the person or the other process taking over) leaves it its reason, a new start too.
TEST_F(Supervisor, AStartKnowsWhetherHostingStoppedSinceItsRequestCame) {
  auto registered = [this] {
    return hs()->registration.with([](std::optional<Registration>& r) { return r ? r->host : nullptr; });
  };
  start();
  auto first = registered();
  ASSERT_TRUE(first);
  EXPECT_EQ(hosting_stopped(app_, first), "");
  ASSERT_TRUE(app_.invoke_wait("remote_host_stop", Json::object()));
  EXPECT_EQ(hosting_stopped(app_, first), STOPPED_BY_USER);
  start();
  auto second = registered();
  ASSERT_TRUE(second);
  EXPECT_EQ(hosting_stopped(app_, second), "");
  EXPECT_EQ(hosting_stopped(app_, first), STOPPED_BY_USER) << "a new registration is not the old one";
  stop_hosting(app_, TAKEN_OVER);
  EXPECT_EQ(hosting_stopped(app_, second), TAKEN_OVER);
}

TEST(PendingRequests, AreBoundedAndExpire) {
  HostingState hs("/nonexistent");
  auto t0 = std::chrono::steady_clock::now();
  constexpr std::size_t STRANGERS = PENDING_MAX - PENDING_KEPT_FOR_ACCOUNT;
  // Eight senders in turn: strangers until their share is full, then the account's computers.
  for (std::size_t i = 0; i < PENDING_MAX; ++i) {
    Request r;
    r.name = "n" + std::to_string(i);
    r.from_sign[0] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(keep_request(hs, "id" + std::to_string(i), r, t0 + std::chrono::seconds(i), i >= STRANGERS)) << i;
    if (i + 1 != STRANGERS) continue;
    Request more;
    more.from_sign[0] = 0xdd;
    EXPECT_FALSE(keep_request(hs, "more", more, t0 + std::chrono::seconds(i))) << "a stranger past their share";
  }
  Request extra;
  extra.name = "stranger";
  extra.from_sign[0] = 0xee;
  EXPECT_FALSE(keep_request(hs, "extra", extra, t0 + 10s));
  EXPECT_EQ(extra.name, "stranger");  // left to the caller, who refuses it
  Request mine;
  mine.from_sign[0] = 0xef;
  EXPECT_FALSE(keep_request(hs, "mine", mine, t0 + 10s, true)) << "all places taken";
  // The first expires with the viewer's wait; then there is room again.
  EXPECT_FALSE(take_request(hs, "id0", t0 + PENDING_TTL));
  EXPECT_TRUE(keep_request(hs, "extra", extra, t0 + PENDING_TTL + 1s));
  EXPECT_FALSE(take_request(hs, "id1", t0 + 3s));  // expired by then too, and dropped with the first
  auto got = take_request(hs, "id2", t0 + 3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "n2");
  EXPECT_FALSE(take_request(hs, "id2", t0 + 3s));
}

// Anyone who knows only the ID can ask, under any name: one sender's offers hold one place, the
// newest under the first one's id, so real viewers still reach the person and never hear "busy".
TEST_F(Supervisor, OneSenderHoldsOneWaitingRequestWhateverItSends) {
  Json info = start();
  Device stranger(mp_.url());
  auto found = stranger.signal->lookup(info["id"].get<std::string>());
  ASSERT_TRUE(found) << found.error().text();
  auto key = [](const std::string& b64) {
    Key32 k{};
    auto raw = b64_decode(b64);
    EXPECT_TRUE(raw && raw->size() == 32);
    if (raw) std::copy(raw->begin(), raw->end(), k.begin());
    return k;
  };
  Key32 sign = key(found->sign_pk), seal = key(found->seal_pk);
  std::string first_id;
  for (std::size_t i = 0; i <= PENDING_MAX; ++i) {
    remote_proto::Offer o;
    o.session = "s" + std::to_string(i);
    o.name = "Name " + std::to_string(i);
    o.sdp = R"({"type":"offer","sdp":"v=0"})";
    ASSERT_TRUE(stranger.signal->send_record(sign, seal, "offer", o));
    auto ev = app_.wait_event("remote-request", 20s, i);
    ASSERT_TRUE(ev) << "offer " << i << " was not shown";
    EXPECT_EQ(ev->payload["name"], o.name);
    if (i == 0) first_id = ev->payload["request_id"];
    EXPECT_EQ(ev->payload["request_id"], first_id) << "offer " << i << " took a place of its own";
  }
  auto viewer = offer(info, "Laptop");
  auto ev = app_.wait_event("remote-request", 20s, PENDING_MAX + 1);
  ASSERT_TRUE(ev) << "the real viewer was not shown";
  EXPECT_EQ(ev->payload["name"], "Laptop");
  EXPECT_NE(ev->payload["request_id"], first_id);
  EXPECT_EQ(hs()->pending.with([](auto& m) { return m.size(); }), 2u);
  auto a = app_.invoke_wait("remote_host_answer", Json{{"requestId", first_id}, {"decision", "decline"}});
  EXPECT_TRUE(a) << a.error();
  ASSERT_TRUE(app_.invoke_wait("remote_host_answer", Json{{"requestId", ev->payload["request_id"]}, {"decision", "decline"}}));
  auto got = viewer.get();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr(std::string(DECLINED)));
}

// A stranger who mints a new key for every offer fills the strangers' share of the waiting places
// and hears "busy" past it; one of the account's computers still reaches the person at this one.
TEST_F(Supervisor, AStrangerWithANewKeyForEveryOfferLeavesRoomForTheAccountsComputers) {
  Json info = start_with_desk_mac();
  auto [sign, seal] = host_keys(info);
  constexpr std::size_t SHARE = PENDING_MAX - PENDING_KEPT_FOR_ACCOUNT;
  // One offer at a time, each seen before the next.
  for (std::size_t i = 0; i < PENDING_MAX + 2; ++i) {
    Device stranger(mp_.url());
    std::string name = "Flood " + std::to_string(i);
    if (i < SHARE) {
      remote_proto::Offer o;
      o.session = "s" + std::to_string(i);
      o.name = name;
      o.sdp = R"({"type":"offer","sdp":"v=0"})";
      ASSERT_TRUE(stranger.signal->send_record(sign, seal, "offer", o));
      auto ev = app_.wait_event("remote-request", 20s, i);
      ASSERT_TRUE(ev) << name << " was not shown";
      EXPECT_EQ(ev->payload["name"], name);
      EXPECT_EQ(ev->payload["account"], false) << name;
      continue;
    }
    auto got = run_sync(exchange(stranger.signal, sign, seal, std::nullopt, name, R"({"type":"offer","sdp":"v=0"})",
                                 std::nullopt, quick()));
    ASSERT_FALSE(got) << name << " was given a place";
    EXPECT_THAT(got.error().text(), HasSubstr(std::string(BUSY))) << name;
  }
  auto desk = offer(info, "Desk Mac");
  auto ev = app_.wait_event("remote-request", 20s, SHARE);
  ASSERT_TRUE(ev) << "the account's computer was kept out";
  EXPECT_EQ(ev->payload["name"], "Desk Mac");
  EXPECT_EQ(ev->payload["account"], true) << "the page could not put it ahead of the strangers";
  ASSERT_TRUE(app_.invoke_wait("remote_host_answer", Json{{"requestId", ev->payload["request_id"]}, {"decision", "decline"}}));
  auto got = desk.get();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr(std::string(DECLINED)));
}

// Offers that reach this computer in one inbox reply meet the rules one by one: behind a stranger's
// offer, one of the account's computers is still shown, in the place kept for the account once the
// strangers' share is full, and the stranger past that share hears "busy".
TEST_F(Supervisor, EveryOfferOfOneReplyMeetsTheSameRules) {
  Json info = start_with_desk_mac();
  auto [sign, seal] = host_keys(info);
  auto sealed = [&](const Device& from, const std::string& name) { return sealed_offer(from, sign, seal, name); };
  constexpr std::size_t SHARE = PENDING_MAX - PENDING_KEPT_FOR_ACCOUNT;
  std::vector<std::unique_ptr<Device>> strangers;
  std::vector<std::string> batch;
  for (std::size_t i = 0; i <= SHARE; ++i) {
    strangers.push_back(std::make_unique<Device>(mp_.url()));
    batch.push_back(sealed(*strangers.back(), "Stranger " + std::to_string(i)));
  }
  batch.push_back(sealed(viewer_, "Desk Mac"));
  mp_.admin("inject", {{"to", b64(sign)}, {"messages", batch}});

  std::map<std::string, bool> shown;  // name -> account
  for (std::size_t i = 0; i <= SHARE; ++i) {
    auto ev = app_.wait_event("remote-request", 20s, i);
    ASSERT_TRUE(ev) << "only " << i << " of the reply's offers were shown";
    shown[ev->payload["name"].get<std::string>()] = ev->payload["account"].get<bool>();
  }
  ASSERT_TRUE(shown.contains("Desk Mac")) << "the account's computer behind a stranger was kept out";
  EXPECT_TRUE(shown["Desk Mac"]);
  EXPECT_EQ(shown.size(), SHARE + 1);
  // The stranger left over is refused as busy, not kept waiting.
  std::size_t left = 0;
  while (left < strangers.size() && shown.contains("Stranger " + std::to_string(left))) ++left;
  ASSERT_LT(left, strangers.size());
  std::optional<std::string> refusal;
  for (int i = 0; i < 50 && !refusal; ++i) {
    auto got = strangers[left]->signal->inbox(0);
    ASSERT_TRUE(got) << got.error().text();
    for (auto& m : *got)
      if (m.kind == "refusal") refusal = m.body.value("reason", "");
    if (!refusal) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(refusal, std::string(BUSY));
  EXPECT_EQ(hs()->pending.with([](auto& m) { return m.size(); }), SHARE + 1);
}

// Quitting ends the inbox's long poll at once: nothing of hosting is left on the blocking pool for
// the runtime's end to wait for.
TEST_F(Supervisor, QuittingEndsTheLongPollUnderWay) {
  hs()->timings.host_wait_secs = 25;
  start();
  // Until the meeting point has the long poll: a quit before it would prove nothing.
  auto polling = [this] {
    for (const auto& e : mp_.log())
      if (e["path"].get<std::string>().find("/v1/rc/inbox?wait=25") != std::string::npos) return true;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 20s; !polling() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(polling()) << "no long poll reached the meeting point";
  quit_hosting(app_);
  auto t0 = std::chrono::steady_clock::now();
  rt::shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "the runtime waited for the poll";
}

TEST_F(Supervisor, ThePermissionCommands) {
  unsetenv("DISPLAY");
  auto p = app_.invoke_wait("remote_permissions", Json::object());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Json{{"input", false}, {"screen", false}}));
  EXPECT_EQ(app_.invoke_wait("remote_request_permission", Json{{"kind", "camera"}}), Json(false));
  EXPECT_EQ(app_.invoke_wait("remote_request_permission", Json{{"kind", "screen"}}), Json(false));
}

// A request allowed while another session is accepted and not running yet (an unattended start, an
// earlier Allow) is refused as busy before its viewer is let in, as one allowed during a session;
// so is one allowed the moment an unattended start has claimed its gate and not counted itself yet.
TEST_F(Supervisor, ARequestAllowedWhileASessionStartsIsRefusedAsBusy) {
  Json info = start();
  auto rs = app_.state().get<RemoteState>();
  struct Case {
    const char* what;
    bool claimed_only;
  } cases[] = {{"a start accepted", false}, {"an unattended start claimed, not counted yet", true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto viewer = offer(info, "Laptop");
    auto ev = app_.wait_event("remote-request", 20s, i);
    ASSERT_TRUE(ev);
    {
      std::optional<StartingSession> starting;
      if (cases[i].claimed_only)
        rs->unattended->starting.store(true);
      else
        starting.emplace(rs);
      auto a = app_.invoke_wait("remote_host_answer", Json{{"requestId", ev->payload["request_id"]}, {"decision", "control"}});
      rs->unattended->starting.store(false);
      EXPECT_TRUE(a) << a.error();
    }
    auto got = viewer.get();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), HasSubstr(std::string(BUSY)));
  }
}

// An Allow given just as an unattended start has claimed its gate and reads whether a session runs:
// one of the two starts, never neither (the viewer let in unattended told "busy" after spending its
// password, the person who allowed told this computer is already in a session while none runs).
TEST_F(Supervisor, AnAllowAtTheMomentOfAnUnattendedStartsCheckLeavesOneOfThemToStart) {
  Json info = start();
  auto rs = app_.state().get<RemoteState>();
  auto viewer = offer(info, "Laptop");
  auto ev = request_event();
  ASSERT_TRUE(ev);
  bool unattended_starts = false;
  std::future<HeadlessApp::Answer> answered;
  {
    // The unattended start's step, as it runs it: claimed, then the sessions read.
    std::unique_lock deciding(rs->unattended->start);
    rs->unattended->starting.store(true);
    answered = app_.invoke("remote_host_answer", Json{{"requestId", ev->payload["request_id"]}, {"decision", "control"}});
    // The Allow counts itself now, or waits for this step to end.
    for (auto until = std::chrono::steady_clock::now() + 300ms;
         rs->starting.load() == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    unattended_starts = !unattended_env(app_).session_running();
    if (!unattended_starts) rs->unattended->starting.store(false);
  }
  (void)answered.get();  // refused, or on to the accept
  rs->unattended->starting.store(false);
  auto got = viewer.get();
  const bool allowed_refused = !got && got.error().text().find(BUSY) != std::string::npos;
  // Exactly one of them goes on: the Allow is refused as busy when, and only when, the unattended start goes on.
  EXPECT_EQ(allowed_refused, unattended_starts)
      << (unattended_starts ? "both started" : "both refused as busy, and no session runs");
}

// A session accepted and not running yet is a session for the hand-over too: the window app asking
// for the lock then leaves it to start, as it leaves one that runs, instead of refusing the viewer
// who was let in (password and code spent) with "took over".
TEST_F(Supervisor, AHandOverAskedWhileASessionStartsLetsItStart) {
  auto pass = [this] { rt::testing::run_sync(supervise_once(app_), std::chrono::seconds(30)); };
  unattended::Config c;
  c.enabled = true;
  ASSERT_TRUE(unattended::save(data_.path, c));
  pass();
  ASSERT_TRUE(hs()->lock.held());
  ASSERT_TRUE(hosting(app_));

  pid_t window_app = fork();
  if (window_app == 0) {
    pause();
    _exit(0);
  }
  {
    // As both starts mark it from the accept until the session runs.
    StartingSession starting(app_.state().get<RemoteState>());
    std::ofstream(data_.path / "remote-host.handoff") << window_app;
    pass();
    EXPECT_TRUE(hosting(app_)) << "the start under way is refused with: " << hosting_stopped(app_, nullptr);
    EXPECT_TRUE(hs()->lock.held());
  }
  kill(window_app, SIGKILL);
  waitpid(window_app, nullptr, 0);
}

// The background host's passes against a lock that another process holds and a window app asking
// for a hand-over: it hosts only while unattended access is on, no live process asks and the lock
// is free, and lets go when access is turned off.
TEST_F(Supervisor, TheBackgroundHostTakesAndReleasesTheLock) {
  auto pass = [this] { rt::testing::run_sync(supervise_once(app_), std::chrono::seconds(30)); };
  pass();
  EXPECT_FALSE(hs()->lock.held());  // unattended access is off
  unattended::Config c;
  c.enabled = true;
  ASSERT_TRUE(unattended::save(data_.path, c));

  // A live window app asks for the lock: the background host stays away.
  pid_t window_app = fork();
  if (window_app == 0) {
    pause();
    _exit(0);
  }
  std::ofstream(data_.path / "remote-host.handoff") << window_app;
  pass();
  EXPECT_FALSE(hs()->lock.held());
  kill(window_app, SIGKILL);
  waitpid(window_app, nullptr, 0);

  // The asker is gone: the background host takes the lock and registers.
  pass();
  EXPECT_TRUE(hs()->lock.held());
  EXPECT_TRUE(hosting(app_));

  // Another process cannot take it meanwhile. The child of this many-threaded process only makes
  // system calls: an allocation there could wait forever on a lock another thread held at the fork.
  const std::string lock_path = (data_.path / "remote-host.lock").string();
  pid_t other = fork();
  if (other == 0) {
    int fd = ::open(lock_path.c_str(), O_WRONLY);
    _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(other, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Unattended access turned off: hosting stops and the lock is free again.
  c.enabled = false;
  ASSERT_TRUE(unattended::save(data_.path, c));
  pass();
  EXPECT_FALSE(hs()->lock.held());
  EXPECT_FALSE(hosting(app_));
}

TEST_F(Supervisor, TheMainWindowCloseWhileUnattendedAccessIsOnKeepsTheAppAndAnySessionInSight) {
  setenv("ZAVIKTERM_DATA_DIR", data_.path.c_str(), 1);  // no login item can be asked
  shell::WindowConfig main;
  main.label = "main";
  ASSERT_FALSE(app_.create_window(main, std::nullopt));
  EXPECT_TRUE(keep_hosting_on_close(app_, "main", shell::WindowEvent::CloseRequested));
  unattended::Config c;
  c.enabled = true;
  ASSERT_TRUE(unattended::save(data_.path, c));
  EXPECT_TRUE(keep_hosting_on_close(app_, "viewer-0", shell::WindowEvent::CloseRequested));

  auto rs = app_.state().get<RemoteState>();
  struct Case {
    const char* what;
    bool tray;         // the icon made and set visible
    bool status_area;  // the desktop shows tray icons
    bool session;
    bool hidden, minimized, asked;
  };
  const Case cases[] = {
      {"no tray icon yet: minimised", false, true, false, false, true, false},
      {"a tray icon shown: hidden, found again through it", true, true, false, true, false, false},
      {"an icon the desktop cannot show: minimised", true, false, false, false, true, false},
      {"a tray icon set invisible: minimised", false, true, false, false, true, false},
      {"a session with a tray icon: stays, and the page asks", true, true, true, false, false, true},
      {"a session without a status area: stays, and the page asks", true, false, true, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    app_.show_window("main");
    if (k.tray && !app_.tray_exists(background::TRAY_ID)) app_.tray_create({std::string(background::TRAY_ID)}, nullptr);
    app_.tray_set_visible(background::TRAY_ID, k.tray);
    app_.set_status_area(k.status_area);
    rs->hosted.with([&](std::optional<Hosted>& h) {
      if (k.session) {
        h = Hosted{};
        h->name = "Desk";
        h->control = true;
      } else {
        h.reset();
      }
    });
    const std::size_t before = app_.events().size();
    EXPECT_FALSE(keep_hosting_on_close(app_, "main", shell::WindowEvent::CloseRequested));
    EXPECT_EQ(!app_.shown("main"), k.hidden);
    EXPECT_EQ(app_.minimized("main"), k.minimized);
    auto events = app_.events();
    std::vector<shell::headless::Event> asked;
    for (std::size_t i = before; i < events.size(); ++i)
      if (events[i].name == CLOSE_HELD_EVENT) asked.push_back(events[i]);
    ASSERT_EQ(asked.size(), k.asked ? 1u : 0u);
    if (k.asked) {
      EXPECT_EQ(asked[0].target, "main");
      EXPECT_EQ(asked[0].payload.at("name"), "Desk");
    }
  }

  // Unattended access off, a session allowed at the prompt: a detached terminal's window keeps the
  // application, and so the session, alive after the main window goes.
  c.enabled = false;
  ASSERT_TRUE(unattended::save(data_.path, c));
  app_.show_window("main");
  const std::size_t before = app_.events().size();
  EXPECT_FALSE(keep_hosting_on_close(app_, "main", shell::WindowEvent::CloseRequested));
  EXPECT_TRUE(app_.shown("main"));
  EXPECT_FALSE(app_.minimized("main"));
  auto events = app_.events();
  EXPECT_TRUE(std::any_of(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                          [](const shell::headless::Event& e) { return e.name == CLOSE_HELD_EVENT; }));
  rs->hosted.with([](std::optional<Hosted>& h) { h.reset(); });
  EXPECT_TRUE(keep_hosting_on_close(app_, "main", shell::WindowEvent::CloseRequested));
  unsetenv("ZAVIKTERM_DATA_DIR");
}

// The background host's login item as an installed copy writes it, in this test's own folders: with
// it on, the close lets the window app end so the background host takes over, unless another window
// keeps the application (and its hosting) running; then the main window stays within reach, as it
// does without the item.
TEST_F(Supervisor, TheMainWindowCloseWithTheBackgroundHostsLoginItemNeverLeavesHostingWithoutAWindow) {
  const fs::path config = data_.path / "config";
  ScopedEnv no_data_dir("ZAVIKTERM_DATA_DIR", std::nullopt);
  ScopedEnv config_home("XDG_CONFIG_HOME", config.c_str());
  fs::create_directories(config / "autostart");
  const fs::path entry = config / "autostart" / "io.zavikworks.zavikterm.host.desktop";
  shell::WindowConfig main;
  main.label = "main";
  ASSERT_FALSE(app_.create_window(main, std::nullopt));
  unattended::Config c;
  c.enabled = true;
  ASSERT_TRUE(unattended::save(data_.path, c));
  const std::string on =
      "[Desktop Entry]\nType=Application\nName=Zavik Deck host\nExec=/opt/zd --background-host\n"
      "X-GNOME-Autostart-enabled=true\n";
  const std::string off = on + "Hidden=true\n";

  // A background host of this program, and a live process of another one left named in the pid file.
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    pause();
    _exit(0);
  }
  const pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Reap {
    pid_t a, b;
    ~Reap() {
      for (pid_t p : {a, b}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  } reap{host, stranger};
  // Until its exec the stranger is still this program.
  {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path theirs = "/proc/" + std::to_string(stranger) + "/exe";
    for (int i = 0; i < 500 && fs::read_symlink(theirs, ec) == self; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(fs::read_symlink(theirs, ec), self);
  }
  enum class Pid { None, Host, Stranger, Gone };

  struct Case {
    const char* what;
    std::optional<std::string> item;  // the autostart entry, none when missing
    Pid pid;                           // who "background-host.pid" names
    bool other_window;                 // a detached terminal keeps the application running
    bool tray;
    bool closes, hidden, minimized;
  };
  const Case cases[] = {
      {"item on, the main window alone: the background host takes over", on, Pid::Host, false, false, true, false, false},
      {"item on, the main window alone, a tray: the same", on, Pid::Host, false, true, true, false, false},
      {"item on beside a terminal's window: minimised", on, Pid::Host, true, false, false, false, true},
      {"item on beside a terminal's window, a tray: hidden", on, Pid::Host, true, true, false, true, false},
      {"item on, no background host running: minimised", on, Pid::None, false, false, false, false, true},
      {"item on, no background host running, a tray: hidden", on, Pid::None, false, true, false, true, false},
      {"item on, the pid of a host that ended: minimised", on, Pid::Gone, false, false, false, false, true},
      {"item on, the pid names another program: minimised", on, Pid::Stranger, false, false, false, false, true},
      {"item off: minimised", off, Pid::Host, false, false, false, false, true},
      {"no item, a tray: hidden", std::nullopt, Pid::Host, false, true, false, true, false},
  };
  const fs::path pid_file = data_.path / "background-host.pid";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::error_code ec;
    fs::remove(pid_file, ec);
    if (k.pid == Pid::Host) std::ofstream(pid_file) << host;
    if (k.pid == Pid::Stranger) std::ofstream(pid_file) << stranger;
    if (k.pid == Pid::Gone) std::ofstream(pid_file) << 0x7ffffff0;
    fs::remove(entry, ec);
    if (k.item) std::ofstream(entry) << *k.item;
    ASSERT_EQ(host_agent_status(), k.item == on ? 1 : 0);
    if (k.other_window) {
      shell::WindowConfig term;
      term.label = "detached-1";
      ASSERT_FALSE(app_.create_window(term, std::nullopt));
    }
    app_.show_window("main");
    if (k.tray && !app_.tray_exists(background::TRAY_ID)) app_.tray_create({std::string(background::TRAY_ID)}, nullptr);
    if (app_.tray_exists(background::TRAY_ID)) app_.tray_set_visible(background::TRAY_ID, k.tray);
    app_.set_status_area(true);
    EXPECT_EQ(keep_hosting_on_close(app_, "main", shell::WindowEvent::CloseRequested), k.closes);
    EXPECT_EQ(!app_.shown("main"), k.hidden);
    EXPECT_EQ(app_.minimized("main"), k.minimized);
    if (k.other_window) app_.close_window("detached-1");
  }
}

}  // namespace
}  // namespace zd::remote
