// Unattended requests end to end against the fake meeting point: viewers send offers with credentials
// through the real exchange and read the host's answer or refusal; Telegram decisions are scripted;
// the clock of decisions is injected. Requests sent at once check that decisions and session starts
// are serialised. The peer connection and the session itself are stood in for: the accept answers
// through the meeting point, the session start is counted.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/core/state.h"
#include "app/remote/remote.h"
#include "app/remote/supervisor.h"
#include "app/remote/unattended.h"
#include "app/sync/sync.h"
#include "base/tests/temp_dir.h"
#include "remote-host/unattended.h"
#include "shell/headless/headless.h"
#include "support.h"
#include "viewer.h"
#include "xvfb.h"

// The real peer brings GLib and GStreamer's DTLS threads in: GLib keeps a buffer of its load-time
// constructor for the life of the process (only the slow unwinder sees where it comes from), and
// OpenSSL's per-thread state stays behind when those threads end.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:CRYPTO_zalloc\n"; }
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zd::remote {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view PASSWORD = "Right-Password-1";
constexpr std::int64_t T0 = 1'700'000'010;
constexpr std::string_view OFFER_SDP = R"({"type":"offer","sdp":"v=0 viewer"})";

Timings quick() {
  Timings t = quick_timings();
  t.telegram_deadline = 60s;
  return t;
}

using zd::testing::TempDir;

std::vector<std::string> events(const fs::path& dir) {
  std::vector<std::string> out;
  auto entries = unattended::read_log(dir, 1000);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(it->event + " | " + it->who);
  return out;
}

class Handling : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_env();
    auto h = run_sync(Host::start(host_dev.signal, quick()));
    if (!h) throw std::runtime_error(h.error().text());
    host = *h;
    ASSERT_TRUE(unattended::save_peers(dir(), {{b64(desk.sign_pk()), b64(desk.seal_pk()), "Desk"},
                                               {b64(laptop.sign_pk()), b64(laptop.seal_pk()), "Laptop"}}));
    unattended::Config c;
    ASSERT_TRUE(unattended::set_password(c, PASSWORD));
    c.enabled = true;
    ASSERT_TRUE(unattended::save(dir(), c));
  }

  const fs::path& dir() const { return tmp.path(); }
  unattended::Config config() const { return unattended::load(dir()); }
  void change(const std::function<void(unattended::Config&)>& fn) {
    unattended::Config c = config();
    fn(c);
    ASSERT_TRUE(unattended::save(dir(), c));
  }
  std::string code(std::int64_t at) const {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", unattended::code_at(as_bytes(SECRET), at / unattended::STEP_SECS));
    return buf;
  }

  UnattendedEnv env() {
    UnattendedEnv e;
    e.dir = dir();
    e.gate = gate;
    e.session_running = [this] {
      if (while_checking) while_checking();
      return running.load();
    };
    e.screen_allowed = [this] { return screen.load(); };
    e.load_secret = [this]() -> std::optional<Secret> {
      if (!have_secret) return std::nullopt;
      return Secret::from(SECRET);
    };
    e.host_name = [] { return std::string("Office"); };
    e.now = [this] { return clock.load(); };
    e.accept = [this](std::shared_ptr<Host> h, const Request& req, std::int64_t until) {
      return fake_accept(std::move(h), req.offer.session, req.from_sign, req.from_seal, until);
    };
    e.mark_starting = [this]() -> std::shared_ptr<void> {
      ++starting;
      return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { --starting; });
    };
    e.hosting_stopped = [this](const std::shared_ptr<Host>&) {
      std::lock_guard l(m);
      return stopped;
    };
    // As the application's start: what no longer holds at that moment starts nothing.
    e.begin_session = [this](Session, std::string who, std::function<std::string()> still) -> std::expected<void, std::string> {
      if (std::string why = still(); !why.empty()) return std::unexpected(why);
      std::lock_guard l(m);
      starting_at_begin = starting.load();
      running = true;
      begun.push_back(std::move(who));
      return {};
    };
    e.timings = quick();
    e.timings.telegram_deadline = telegram_deadline;
    return e;
  }

  // Stands in for the peer: answers through the meeting point after the time a data channel takes.
  rt::Task<Result<Session>> fake_accept(std::shared_ptr<Host> h, std::string session, Key32 to_sign,
                                        Key32 to_seal, std::int64_t until) {
    ++accepts;
    starting_at_accept = starting.load();
    if (while_accepting) while_accepting();
    co_await rt::sleep_for(accept_delay);
    if (accept_error) co_return fail(Error::channel(*accept_error));
    Answer a{session, "host answer", until};
    auto sent = h->signal()->send_record(to_sign, to_seal, "answer", a);
    if (!sent) co_return fail(sent.error());
    co_return Session{};
  }

  // One offer from `from` through the meeting point, handled by the host as the request loop would.
  Result<Answer> ask(const Device& from, std::string_view password, std::string_view typed,
                     std::string name = "Viewer") {
    auto served = std::async(std::launch::async, [this] {
      auto req = run_sync(host->next_request());
      if (!req) throw std::runtime_error(req.error().text());
      run_sync(handle_unattended(env(), host, std::move(*req)), std::chrono::seconds(120));
    });
    UnattendedAuth creds{Secret::from(password), Secret::from(typed)};
    auto a = run_sync(exchange(from.signal, host_dev.sign_pk(), host_dev.seal_pk(), std::nullopt,
                               std::move(name), std::string(OFFER_SDP), std::move(creds), quick()),
                      std::chrono::seconds(120));
    served.get();
    return a;
  }

  // Requests handed to the handling all at once, as the request loop starts one task per offer.
  void at_once(std::vector<Request> reqs) {
    std::vector<std::future<void>> running_tasks;
    for (auto& r : reqs)
      running_tasks.push_back(
          std::async(std::launch::async, [this, r = std::make_shared<Request>(std::move(r))] {
            run_sync(handle_unattended(env(), host, std::move(*r)), std::chrono::seconds(120));
          }));
    for (auto& t : running_tasks) t.get();
  }
  static Request request(const Device& from, std::string_view password, std::string_view typed,
                         std::string session) {
    Request r;
    r.name = "Viewer";
    r.offer.session = std::move(session);
    r.offer.name = "Viewer";
    r.offer.sdp = std::string(OFFER_SDP);
    r.offer.unattended = UnattendedAuth{Secret::from(password), Secret::from(typed)};
    r.from_sign = from.sign_pk();
    r.from_seal = from.seal_pk();
    return r;
  }
  std::size_t count(std::string_view event) {
    auto e = unattended::read_log(dir(), 1000);
    return static_cast<std::size_t>(
        std::count_if(e.begin(), e.end(), [&](auto& x) { return x.event == event; }));
  }

  static constexpr std::string_view SECRET = "12345678901234567890";
  MeetingPoint mp;
  Device host_dev{mp.url()}, desk{mp.url()}, laptop{mp.url()}, stranger{mp.url()};
  std::shared_ptr<Host> host;
  TempDir tmp;
  std::shared_ptr<UnattendedGate> gate = std::make_shared<UnattendedGate>();
  std::atomic<std::int64_t> clock{T0};
  std::atomic<bool> running{false}, screen{true}, have_secret{true};
  std::chrono::steady_clock::duration telegram_deadline = 60s;
  std::chrono::steady_clock::duration accept_delay = 0s;
  std::optional<std::string> accept_error;
  std::atomic<int> accepts{0};
  // Sessions marked as starting now, and as the accept and the start saw them.
  std::atomic<int> starting{0}, starting_at_accept{-1}, starting_at_begin{-1};
  std::function<void()> while_accepting;  // runs while the peer comes up
  std::function<void()> while_checking;   // runs as the handling reads whether a session runs
  std::mutex m;
  std::vector<std::string> begun;
  std::string stopped;  // why hosting stopped; empty while it goes on
};

void expect_denied(const Result<Answer>& a, std::string_view code, std::string_view reason) {
  ASSERT_FALSE(a) << "accepted";
  EXPECT_EQ(a.error().kind(), Error::Kind::Denied) << a.error().text();
  EXPECT_EQ(a.error().code(), code);
  EXPECT_EQ(a.error().text(), reason);
}

TEST_F(Handling, RightPasswordAndCodeStartAnUnattendedSession) {
  auto a = ask(desk, PASSWORD, code(T0));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->sdp, "host answer");
  EXPECT_EQ(a->trusted_until, T0 + unattended::TRUST_SECS);
  EXPECT_EQ(begun, std::vector<std::string>{"Desk"});
  EXPECT_EQ(events(dir()), std::vector<std::string>{"connected | Desk"});
  // Marked as starting from the accept until it runs (a close of the main window holds meanwhile).
  EXPECT_EQ(starting_at_accept.load(), 1);
  EXPECT_EQ(starting_at_begin.load(), 1);
  for (int i = 0; i < 1000 && starting.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(starting.load(), 0) << "the mark outlived the request's handling";
  unattended::Config c = config();
  EXPECT_EQ(c.last_step, T0 / unattended::STEP_SECS);
  EXPECT_EQ(c.trusted.at(b64(desk.sign_pk())), T0 + unattended::TRUST_SECS);
}

TEST_F(Handling, RefusalsOfTheDecisionReachTheViewerAndTheLog) {
  const std::string NOT_ACCOUNT =
      "that computer does not know this one yet: open Zavik Deck there and unlock it once, so it sees your "
      "account's computers";
  // In order: each row runs against the configuration the rows before it left.
  struct Case {
    const char* name;
    const Device* from;
    std::string password;
    std::string code;
    std::string want_code;
    std::string want_reason;
    std::string log;
    std::uint32_t fails_after;
  };
  const Case cases[] = {
      {"wrong password", &desk, "wrong", code(T0), "credentials", "wrong password or 2FA code",
       "refused:credentials | Desk", 1},
      {"no code", &laptop, std::string(PASSWORD), "", "need_totp",
       "enter the 6-digit code from your authenticator app", "refused:need_totp | Laptop", 1},
      {"wrong code", &laptop, std::string(PASSWORD), "000000", "credentials", "wrong password or 2FA code",
       "refused:credentials | Laptop", 2},
      {"not in the list", &stranger, std::string(PASSWORD), code(T0), "not_account", NOT_ACCOUNT,
       "refused:not_account | Mallory (unknown)", 2},
  };
  for (const Case& c : cases) {
    auto a = ask(*c.from, c.password, c.code, "Mallory");
    expect_denied(a, c.want_code, c.want_reason);
    EXPECT_EQ(events(dir()).back(), c.log) << c.name;
    EXPECT_EQ(config().fails, c.fails_after) << c.name;
  }
  // The right code, then the same code again from another computer: refused, counted.
  ASSERT_TRUE(ask(desk, PASSWORD, code(T0)));
  running = false;
  clock = T0 + 10;
  expect_denied(ask(laptop, PASSWORD, code(T0)), "credentials", "wrong password or 2FA code");
  EXPECT_EQ(config().fails, 1u);
  EXPECT_EQ(accepts, 1);
}

TEST_F(Handling, OffAndBusyChangeNothing) {
  // A running session refuses before the configuration is read: a wrong password is not counted.
  running = true;
  const std::string before = unattended::config_text(config());
  expect_denied(ask(desk, "wrong", "000000"), "busy", BUSY_REASON);
  EXPECT_EQ(unattended::config_text(config()), before);
  EXPECT_EQ(events(dir()).back(), "refused:busy | Desk");
  running = false;

  // No secret in the keyring reads as off; so does a damaged file, which stays as it was.
  have_secret = false;
  expect_denied(ask(desk, PASSWORD, code(T0)), "off", "unattended access is off on that computer");
  have_secret = true;
  const std::string damaged = R"({"enabled": true, "enabled": true})";
  {
    std::ofstream f(dir() / unattended::CONFIG_FILE, std::ios::trunc);
    f << damaged;
  }
  expect_denied(ask(desk, PASSWORD, code(T0)), "off", "unattended access is off on that computer");
  std::ifstream f(dir() / unattended::CONFIG_FILE);
  std::string now_text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now_text, damaged);
  EXPECT_EQ(events(dir()).back(), "refused:off | Desk");
  EXPECT_TRUE(begun.empty());
}

TEST_F(Handling, ScreenNotCapturableRefusesButTrustStays) {
  screen = false;
  expect_denied(ask(desk, PASSWORD, code(T0)), "busy", SCREEN_REFUSED);
  EXPECT_EQ(events(dir()).back(), "refused:screen | Desk");
  EXPECT_TRUE(config().trusted.contains(b64(desk.sign_pk())));
  screen = true;
  // Trusted now: the password alone is enough.
  auto a = ask(desk, PASSWORD, "");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->trusted_until, T0 + unattended::TRUST_SECS);
}

TEST_F(Handling, AFailedAcceptIsLoggedAndSendsNoRefusal) {
  accept_error = "the viewer's data channel did not open";
  std::thread served([this] {
    auto req = run_sync(host->next_request());
    ASSERT_TRUE(req);
    run_sync(handle_unattended(env(), host, std::move(*req)));
  });
  Timings t = quick();
  t.answer_deadline = 3s;
  auto a = run_sync(exchange(desk.signal, host_dev.sign_pk(), host_dev.seal_pk(), std::nullopt, "Viewer",
                             std::string(OFFER_SDP),
                             UnattendedAuth{Secret::from(PASSWORD), Secret::from(code(T0))}, t));
  served.join();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), Error::Kind::Timeout);  // nothing came back
  EXPECT_EQ(events(dir()).back(), "failed:" + Error::channel(*accept_error).text() + " | Desk");
  EXPECT_TRUE(begun.empty());
  // The start claim went with the failed accept: the next request starts a session.
  EXPECT_FALSE(gate->starting);
  accept_error.reset();
  clock = T0 + 30;
  ASSERT_TRUE(ask(desk, PASSWORD, ""));
  EXPECT_EQ(begun.size(), 1u);
}

TEST_F(Handling, FiveWrongTriesLockFor15MinutesOnTheInjectedClock) {
  for (int i = 0; i < 4; ++i)
    expect_denied(ask(i % 2 ? desk : laptop, "wrong", code(T0)), "credentials", "wrong password or 2FA code");
  expect_denied(ask(desk, "wrong", code(T0)), "locked", "too many wrong tries: try again in 15 min");
  EXPECT_EQ(config().locked_until, T0 + unattended::LOCK_SECS);
  clock = T0 + 61;
  expect_denied(ask(desk, PASSWORD, code(T0 + 61)), "locked", "too many wrong tries: try again in 14 min");
  clock = T0 + unattended::LOCK_SECS;
  auto a = ask(desk, PASSWORD, code(T0 + unattended::LOCK_SECS));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(count("refused:credentials"), 4u);
  EXPECT_EQ(count("refused:locked"), 2u);
  EXPECT_EQ(count("connected"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Telegram approval through the meeting point

TEST_F(Handling, TelegramDecisions) {
  change([](unattended::Config& c) { c.telegram = true; });
  struct Case {
    const char* name;
    std::vector<std::string> decisions;
    bool approved;
  };
  const Case cases[] = {
      {"approved after waiting", {"pending", "pending", "approved"}, true},
      {"denied", {"denied"}, false},
      {"expired", {"pending", "expired"}, false},
      {"no answer before the deadline", {"pending"}, false},
  };
  telegram_deadline = 1s;
  std::int64_t at = T0;
  for (const Case& c : cases) {
    mp.admin("tg", {{"decisions", c.decisions}});
    running = false;
    clock = at;
    auto a = ask(desk, PASSWORD, code(at));
    auto log = events(dir());
    if (c.approved) {
      ASSERT_TRUE(a) << c.name << ": " << a.error().text();
      ASSERT_GE(log.size(), 3u);
      EXPECT_EQ(
          (std::vector<std::string>(log.end() - 3, log.end())),
          (std::vector<std::string>{"telegram:asked | Desk", "telegram:approved | Desk", "connected | Desk"}))
          << c.name;
    } else {
      expect_denied(a, "telegram", TELEGRAM_DENIED);
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ((std::vector<std::string>(log.end() - 2, log.end())),
                (std::vector<std::string>{"telegram:asked | Desk", "refused:telegram | Desk"}))
          << c.name;
    }
    at += 60;  // a fresh code each time
  }
  // Each question named this computer, the requester and the number of the offer's text.
  auto asks = mp.admin("asks");
  ASSERT_EQ(asks.size(), 4u);
  for (const auto& [id, q] : asks.items()) {
    EXPECT_EQ(q["host"], "Office");
    EXPECT_EQ(q["controller"], "Desk");
    EXPECT_EQ(q["number"], remote_proto::match_number(as_bytes(OFFER_SDP)));
  }

  // A wrong password never reaches Telegram.
  clock = at;
  expect_denied(ask(desk, "wrong", code(at)), "credentials", "wrong password or 2FA code");
  EXPECT_EQ(mp.admin("asks").size(), 4u);
}

// What was decided holds only while hosting goes on and unattended access stays on: a change while
// Telegram is asked refuses the request, one while the peer comes up starts no session.
TEST_F(Handling, AStartGoesOnlyOnTheTermsInForceWhenItBegins) {
  const std::string stop_reason(STOPPED_BY_USER);
  auto turn_off = [this] { change([](unattended::Config& c) { c.enabled = false; }); };
  auto stop = [this, &stop_reason] {
    std::lock_guard l(m);
    stopped = stop_reason;
  };
  struct Case {
    const char* what;
    bool telegram;  // the change comes while Telegram is asked, else while the peer comes up
    bool off;       // unattended access turned off, else hosting stopped
    std::string why;
  };
  const Case cases[] = {
      {"turned off while Telegram is asked", true, true, std::string(unattended::SENTENCE_OFF)},
      {"hosting stopped while Telegram is asked", true, false, stop_reason},
      {"turned off while the peer comes up", false, true, std::string(unattended::SENTENCE_OFF)},
      {"hosting stopped while the peer comes up", false, false, stop_reason},
  };
  std::int64_t at = T0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    change([&](unattended::Config& c) {
      c.enabled = true;
      c.telegram = k.telegram;
    });
    {
      std::lock_guard l(m);
      stopped.clear();
    }
    clock = at;
    at += 60;
    auto change_now = [&] { k.off ? turn_off() : stop(); };
    std::future<void> person;
    if (k.telegram) {
      mp.admin("tg", {{"decisions", std::vector<std::string>{"pending"}}});
      const std::size_t asked = mp.admin("asks").size();
      // Approved on Telegram only once the change was made.
      person = std::async(std::launch::async, [&, asked] {
        while (mp.admin("asks").size() == asked) std::this_thread::sleep_for(10ms);
        change_now();
        mp.admin("tg", {{"answer", "approved"}});
      });
      while_accepting = nullptr;
    } else {
      while_accepting = change_now;
    }
    auto a = ask(desk, PASSWORD, code(clock));
    if (person.valid()) person.get();
    auto log = events(dir());
    if (k.telegram) {
      expect_denied(a, "off", k.why);
      EXPECT_EQ(log.back(), "refused:off | Desk");
      EXPECT_EQ(accepts, 0);
    } else {
      EXPECT_TRUE(a) << "the answer went before the change";
      EXPECT_EQ(log.back(), "failed:" + k.why + " | Desk");
    }
    EXPECT_TRUE(begun.empty());
  }
  while_accepting = nullptr;
}

TEST_F(Handling, TelegramErrorsReachTheViewer) {
  change([](unattended::Config& c) { c.telegram = true; });
  const std::string ask_error = "meeting point (403): Telegram is not linked";
  mp.fault("/v1/rc/tg/ask", 403, R"({"error":"Telegram is not linked"})", "application/json");
  expect_denied(ask(desk, PASSWORD, code(T0)), "telegram",
                "Telegram approval could not be asked (" + ask_error + ")");
  EXPECT_EQ(events(dir()).back(), "refused:telegram:" + ask_error + " | Desk");

  mp.fault("/v1/rc/tg/answer", 500, "oops", "text/plain");
  clock = T0 + 60;
  expect_denied(ask(desk, PASSWORD, ""), "telegram",
                "Telegram approval could not be asked (meeting point (500): oops)");
  EXPECT_EQ(events(dir()).back(), "refused:telegram:meeting point (500): oops | Desk");
  EXPECT_TRUE(begun.empty());
}

// ---------------------------------------------------------------------------------------------
// Requests sent at once

TEST_F(Handling, ParallelWrongTriesAreAllCounted) {
  std::vector<Request> reqs;
  for (int i = 0; i < 5; ++i)
    reqs.push_back(request(i % 2 ? desk : laptop, "wrong", "000000", "s" + std::to_string(i)));
  at_once(std::move(reqs));
  EXPECT_EQ(count("refused:credentials"), 4u);
  EXPECT_EQ(count("refused:locked"), 1u);
  EXPECT_EQ(config().locked_until, T0 + unattended::LOCK_SECS);
  EXPECT_EQ(config().fails, 0u);
}

TEST_F(Handling, OneCodeSentTwiceAtOnceIsAcceptedOnce) {
  std::vector<Request> reqs;
  reqs.push_back(request(desk, PASSWORD, code(T0), "a"));
  reqs.push_back(request(laptop, PASSWORD, code(T0), "b"));
  at_once(std::move(reqs));
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(count("connected"), 1u);
  EXPECT_EQ(count("refused:credentials"), 1u);
  EXPECT_EQ(config().trusted.size(), 1u);
  EXPECT_EQ(config().fails, 1u);
}

TEST_F(Handling, TwoAcceptedRequestsAtOnceStartOneSession) {
  // Both trusted, so both decisions accept; only one may become the session.
  change([&](unattended::Config& c) {
    c.trusted[b64(desk.sign_pk())] = T0 + 1000;
    c.trusted[b64(laptop.sign_pk())] = T0 + 1000;
  });
  accept_delay = 300ms;  // a peer connection takes a while to come up
  std::vector<Request> reqs;
  reqs.push_back(request(desk, PASSWORD, "", "a"));
  reqs.push_back(request(laptop, PASSWORD, "", "b"));
  at_once(std::move(reqs));
  EXPECT_EQ(begun.size(), 1u);
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(count("connected"), 1u);
  EXPECT_EQ(count("refused:busy"), 1u);
}

// An attended Allow counts itself, then reads this gate. One that does so right after this start
// read that no session runs must find the gate claimed already, or both viewers are let in.
TEST_F(Handling, AnAttendedStartAtTheMomentOfTheCheckSeesTheClaim) {
  change([&](unattended::Config& c) { c.trusted[b64(desk.sign_pk())] = T0 + 1000; });
  std::vector<bool> claimed;
  while_checking = [&] { claimed.push_back(gate->starting.load()); };
  std::vector<Request> reqs;
  reqs.push_back(request(desk, PASSWORD, "", "a"));
  at_once(std::move(reqs));
  ASSERT_EQ(begun.size(), 1u);
  ASSERT_FALSE(claimed.empty());
  EXPECT_TRUE(claimed.back()) << "the start was claimed only after the last check: an attended start then passes too";
}

// ---------------------------------------------------------------------------------------------
// The independent viewer (aiortc) with the application's own accept: a real peer connection whose
// data channel opens, handed over as the session.

TEST(UnattendedViewer, ARealViewerWithPasswordAndCodeGetsASession) {
  clear_proxy_env();
  MeetingPoint mp;
  Device host_dev(mp.url()), desk(mp.url());
  TempDir tmp;
  const std::string secret = "12345678901234567890";
  ASSERT_TRUE(unattended::save_peers(tmp.path(), {{b64(desk.sign_pk()), b64(desk.seal_pk()), "Desk"}}));
  unattended::Config c;
  ASSERT_TRUE(unattended::set_password(c, PASSWORD));
  c.enabled = true;
  ASSERT_TRUE(unattended::save(tmp.path(), c));
  auto host = run_sync(Host::start(host_dev.signal, quick()));
  ASSERT_TRUE(host) << host.error().text();

  PeerOptions opts;
  opts.bind = {"127.0.0.1:0"};  // loopback only
  std::mutex m;
  std::optional<Session> begun;
  std::string who;
  UnattendedEnv env;
  env.dir = tmp.path();
  env.gate = std::make_shared<UnattendedGate>();
  env.session_running = [&] {
    std::lock_guard l(m);
    return begun.has_value();
  };
  env.screen_allowed = [] { return true; };
  env.load_secret = [&]() -> std::optional<Secret> { return Secret::from(secret); };
  env.host_name = [] { return std::string("Office"); };
  env.now = [] { return unattended::now(); };
  env.accept = accept_with(opts);
  env.begin_session = [&](Session s, std::string name, std::function<std::string()>) -> std::expected<void, std::string> {
    std::lock_guard l(m);
    begun = std::move(s);
    who = std::move(name);
    return {};
  };
  env.timings = quick();

  Viewer viewer;
  nlohmann::json offer = viewer.wait_key("offer", 30s);
  ASSERT_FALSE(offer.is_null()) << "the viewer made no offer";
  auto served = std::async(std::launch::async, [&] {
    auto req = run_sync((*host)->next_request());
    if (!req) throw std::runtime_error(req.error().text());
    run_sync(handle_unattended(env, *host, std::move(*req)), std::chrono::seconds(120));
  });
  char typed[8];
  std::snprintf(typed, sizeof typed, "%06u",
                unattended::code_at(as_bytes(secret), unattended::now() / unattended::STEP_SECS));
  auto answer = run_sync(exchange(desk.signal, host_dev.sign_pk(), host_dev.seal_pk(), std::nullopt, "Viewer",
                                  offer["offer"].dump(),
                                  UnattendedAuth{Secret::from(PASSWORD), Secret::from(typed)}, quick()));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_GT(answer->trusted_until, unattended::now() + unattended::TRUST_SECS - 60);
  viewer.command({{"answer", nlohmann::json::parse(answer->sdp)}});
  served.get();
  EXPECT_FALSE(viewer.wait_key("open", 20s).is_null());
  std::lock_guard l(m);
  ASSERT_TRUE(begun);
  EXPECT_TRUE(begun->channel);
  EXPECT_TRUE(begun->video);
  EXPECT_EQ(who, "Desk");
  EXPECT_EQ(unattended::read_log(tmp.path(), 1).at(0).event, "connected");
}


// The application's environment: the vault's folder, the one gate of the process, and its hosted
// session as the busy check sees it.
TEST(UnattendedApp, TheApplicationsEnvironment) {
  clear_proxy_env();
  TempDir data;
  shell::headless::HeadlessApp app(shell::AppConfig{}, shell::Hooks{});
  auto rs = std::make_shared<RemoteState>();
  app.state().manage(rs);
  app.state().manage(AppState::create(data.path() / "vault.json"));
  UnattendedEnv env = unattended_env(app);
  EXPECT_EQ(env.dir, data.path());
  EXPECT_EQ(env.gate, rs->unattended);
  EXPECT_EQ(unattended_env(app).gate, env.gate);
  EXPECT_FALSE(env.session_running());
  {
    // An attended session accepted and not running yet: this request's code would be spent on a
    // start refused as busy.
    StartingSession starting(rs);
    EXPECT_TRUE(env.session_running());
  }
  EXPECT_FALSE(env.session_running());
  EXPECT_EQ(env.host_name(), sync::sync_default_name());

  // With a session in the slot, a request through the application's entry is refused as busy and
  // logged in the vault's folder.
  rs->hosted.with([](std::optional<Hosted>& h) { h = Hosted{}; });
  EXPECT_TRUE(env.session_running());
  MeetingPoint mp;
  Device host_dev(mp.url()), desk(mp.url());
  ASSERT_TRUE(unattended::save_peers(data.path(), {{b64(desk.sign_pk()), b64(desk.seal_pk()), "Desk"}}));
  auto host = run_sync(Host::start(host_dev.signal, quick()));
  ASSERT_TRUE(host) << host.error().text();
  auto served = std::async(std::launch::async, [&] {
    auto req = run_sync((*host)->next_request());
    if (!req) throw std::runtime_error(req.error().text());
    run_sync(handle_unattended(app, *host, std::move(*req)));
  });
  auto a = run_sync(exchange(desk.signal, host_dev.sign_pk(), host_dev.seal_pk(), std::nullopt, "Viewer",
                             std::string(OFFER_SDP), UnattendedAuth{Secret::from("x"), Secret::from("1")},
                             quick()));
  served.get();
  expect_denied(a, "busy", BUSY_REASON);
  EXPECT_EQ(events(data.path()), std::vector<std::string>{"refused:busy | Desk"});
  rs->hosted.with([](std::optional<Hosted>& h) { h.reset(); });
}

}  // namespace
}  // namespace zd::remote
