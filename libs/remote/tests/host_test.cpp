// Host signalling and the viewer's exchange with two or more identities against the fake meeting
// point, with the waits shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "remote-proto/codes.h"
#include "remote/host.h"
#include "support.h"

namespace zd::remote {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

Timings quick() {
  Timings t = quick_timings();
  t.telegram_deadline = 60s;
  return t;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_env(); }

  std::shared_ptr<Host> start(const Device& d, Timings t = quick()) {
    auto h = run_sync(Host::start(d.signal, t));
    if (!h) throw std::runtime_error(h.error().text());
    return *h;
  }
  // The next request of `host`, answered with `sdp` (or handed to `reply` instead).
  std::future<Request> serve_one(std::shared_ptr<Host> host,
                                 std::function<void(const std::shared_ptr<Host>&, const Request&)> reply) {
    return std::async(std::launch::async, [host, reply] {
      auto r = run_sync(host->next_request());
      if (!r) throw std::runtime_error(r.error().text());
      reply(host, *r);
      return std::move(*r);
    });
  }
  static auto answer_with(std::string sdp, std::int64_t trusted = 0) {
    return [sdp, trusted](const std::shared_ptr<Host>& h, const Request& req) {
      Answer a{req.offer.session, sdp, trusted};
      auto r = h->signal()->send_record(req.from_sign, req.from_seal, "answer", a);
      if (!r) throw std::runtime_error(r.error().text());
    };
  }
  static auto refuse_with(std::string code, std::string reason) {
    return [code, reason](const std::shared_ptr<Host>& h, const Request& req) {
      auto r = run_sync(h->refuse_with(req, code, reason));
      if (!r) throw std::runtime_error(r.error().text());
    };
  }
  Result<Answer> view(const Device& v, const Device& h, std::optional<std::string> session = std::nullopt,
                      std::string name = "Viewer", Timings t = quick(),
                      std::optional<UnattendedAuth> creds = std::nullopt) {
    return run_sync(exchange(v.signal, h.sign_pk(), h.seal_pk(), std::move(session), std::move(name),
                             R"({"type":"offer","sdp":"v=0"})", std::move(creds), t));
  }
  std::size_t waiting_for(const Device& d) { return mp.admin("inbox", {{"key", b64(d.sign_pk())}})["messages"].size(); }
  void wait_waiting(const Device& d, std::size_t n) {
    for (int i = 0; i < 400 && waiting_for(d) < n; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_GE(waiting_for(d), n);
  }

  MeetingPoint mp;
};

TEST_F(HostTest, AnOfferFoundByIdAndCodeIsAnswered) {
  Device host(mp.url()), viewer(mp.url());
  auto h = start(host);
  ASSERT_TRUE(remote_proto::parse_id(h->id()));
  ASSERT_EQ(h->code().size(), 8u);

  auto found = run_sync(ask_in(viewer.signal, remote_proto::format_id(h->id()), remote_proto::format_code(h->code())));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->sign_pk, host.sign_pk());
  EXPECT_EQ(found->seal_pk, host.seal_pk());
  EXPECT_EQ(found->info.id, h->id());

  auto served = serve_one(h, answer_with(R"({"type":"answer","sdp":"v=0 host"})", 1234));
  // 70 characters, some of them two bytes long: the host sees the first 60.
  std::string name;
  for (int i = 0; i < 35; ++i) name += "a\xc3\xa9";
  UnattendedAuth creds{Secret::from("hunter22"), Secret::from("123456")};
  auto answer = run_sync(exchange(viewer.signal, found->sign_pk, found->seal_pk, std::nullopt, name,
                                  R"({"type":"offer","sdp":"v=0"})", std::move(creds), quick()));
  ASSERT_TRUE(answer) << answer.error().text();
  Request req = served.get();
  EXPECT_EQ(answer->sdp, R"({"type":"answer","sdp":"v=0 host"})");
  EXPECT_EQ(answer->trusted_until, 1234);
  EXPECT_EQ(answer->session, req.offer.session);
  EXPECT_EQ(req.offer.session.size(), 16u);
  std::string first60;
  for (int i = 0; i < 30; ++i) first60 += "a\xc3\xa9";
  EXPECT_EQ(req.name, first60);
  EXPECT_EQ(req.offer.name, first60);
  EXPECT_EQ(req.offer.sdp, R"({"type":"offer","sdp":"v=0"})");
  ASSERT_TRUE(req.offer.unattended);
  EXPECT_EQ(req.offer.unattended->password.reveal_text(), "hunter22");
  EXPECT_EQ(req.from_sign, viewer.sign_pk());
  EXPECT_EQ(req.from_seal, viewer.seal_pk());
}

TEST_F(HostTest, SessionIdsTheViewerChooses) {
  Device host(mp.url()), viewer(mp.url());
  auto h = start(host);
  const std::string s64(64, 's');
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> kept;  // nothing: a fresh 16-character id
  };
  const Case cases[] = {{s64, s64}, {"x", "x"}, {s64 + "s", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    auto served = serve_one(h, answer_with("{}"));
    auto a = view(viewer, host, c.given);
    ASSERT_TRUE(a) << a.error().text();
    Request req = served.get();
    if (c.kept) {
      EXPECT_EQ(req.offer.session, *c.kept);
    } else {
      EXPECT_EQ(req.offer.session.size(), 16u);
      EXPECT_TRUE(b64_decode(req.offer.session));
    }
    EXPECT_EQ(a->session, req.offer.session);
  }
}

TEST_F(HostTest, RefusalsWithAndWithoutACode) {
  Device host(mp.url()), viewer(mp.url());
  auto h = start(host);
  auto served = serve_one(h, refuse_with("busy", "that computer is already in a remote session"));
  auto a = view(viewer, host);
  served.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), Error::Kind::Denied);
  EXPECT_EQ(a.error().code(), "busy");
  EXPECT_EQ(a.error().text(), "that computer is already in a remote session");

  served = serve_one(h, refuse_with("", "not now"));
  a = view(viewer, host);
  served.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), Error::Kind::Refused);
  EXPECT_EQ(a.error().text(), "the person at the other computer declined: not now");
}

TEST_F(HostTest, StaleSessionsAndForeignKeysAreIgnored) {
  Device host(mp.url()), viewer(mp.url()), stranger(mp.url());
  auto h = start(host);
  auto served = serve_one(h, [&](const std::shared_ptr<Host>& hh, const Request& req) {
    auto send = [&](const Signal& s, std::string_view kind, const Json& body) {
      ASSERT_TRUE(s.send(req.from_sign, req.from_seal, kind, body));
    };
    // An earlier attempt's answer and refusal, a stranger's answer and refusal for this very
    // session, and a kind the exchange does not know: all passed over.
    send(*hh->signal(), "answer", {{"session", "earlier"}, {"sdp", "old"}});
    send(*hh->signal(), "refusal", {{"session", "earlier"}, {"reason", "old"}, {"code", "busy"}});
    send(*stranger.signal, "answer", {{"session", req.offer.session}, {"sdp", "forged"}});
    send(*stranger.signal, "refusal", {{"session", req.offer.session}, {"reason", "forged"}});
    send(*hh->signal(), "chat", {{"session", req.offer.session}});
    send(*hh->signal(), "answer", {{"session", req.offer.session}, {"sdp", "real"}});
  });
  auto a = view(viewer, host, "current");
  served.get();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->sdp, "real");
}

TEST_F(HostTest, MalformedAnswersAndRefusalsEndTheExchange) {
  Device host(mp.url()), viewer(mp.url());
  auto h = start(host);
  const std::pair<Json, std::string> cases[] = {
      {Json{{"kind", "answer"}, {"body", {{"session", "s1"}}}}, "malformed answer"},
      {Json{{"kind", "refusal"}, {"body", {{"session", "s1"}, {"code", "busy"}}}}, "malformed refusal"},
      {Json{{"kind", "answer"}, {"body", {{"sdp", "no session"}}}}, "malformed answer"},
  };
  for (const auto& [msg, text] : cases) {
    auto served = serve_one(h, [&](const std::shared_ptr<Host>& hh, const Request& req) {
      ASSERT_TRUE(hh->signal()->send(req.from_sign, req.from_seal, msg["kind"].get<std::string>(), msg["body"]));
    });
    auto a = view(viewer, host, "s1");
    served.get();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), Error::Kind::Invalid);
    EXPECT_EQ(a.error().text(), text);
  }
}

// One inbox reply with several offers: each is handed on in turn (a stranger's first offer standing
// before them turns none away), the preferred senders' first, and a sender that sent twice is
// handed on once, with its newer offer.
TEST_F(HostTest, EveryOfferOfAReplyIsHandedOnPreferredSendersFirst) {
  Device host(mp.url()), stranger(mp.url()), other(mp.url()), mine(mp.url());
  auto h = start(host);
  auto sealed = [&](const Device& from, const std::string& session) {
    return sealed_offer(from, host.sign_pk(), host.seal_pk(), session);
  };
  mp.admin("inject", {{"to", b64(host.sign_pk())},
                      {"messages",
                       {sealed(stranger, "stranger-old"), sealed(other, "other"), sealed(stranger, "stranger-new"),
                        sealed(mine, "mine")}}});
  Key32 mine_key = mine.sign_pk();
  Host::Preferred ours = [mine_key](const Key32& k) { return k == mine_key; };
  std::vector<std::string> handed;
  for (int i = 0; i < 3; ++i) {
    auto req = run_sync(h->next_request(ours), 20s);
    ASSERT_TRUE(req) << req.error().text();
    handed.push_back(req->offer.session);
  }
  EXPECT_EQ(handed, (std::vector<std::string>{"mine", "stranger-new", "other"}));
  // Nothing more: the stranger's older offer is gone, and the next call waits on the inbox.
  using namespace asio::experimental::awaitable_operators;
  auto more = run_sync([](std::shared_ptr<Host> h) -> rt::Task<bool> {
    auto next = h->next_request();
    auto r = co_await (std::move(next) || rt::sleep_for(2500ms));
    co_return r.index() == 0;
  }(h));
  EXPECT_FALSE(more);
}

// A stranger who knows the ID floods this computer's inbox: signed junk past 1 MiB and more
// well-formed offers than any share, in the same reply as an offer of the owner's own computer.
// The reply is read whole, the owner's offer is the first handed on, and of the strangers' only a
// bounded share is held.
TEST_F(HostTest, TheOwnersOfferIsFoundAmongAnyNumberOfStrangers) {
  Device host(mp.url()), mine(mp.url());
  auto h = start(host);
  auto offer_from = [&](const DeviceKeys& from, const std::string& session, std::size_t pad) {
    remote_proto::Offer o;
    o.session = session;
    o.name = session;
    o.sdp = std::string(pad, 'v');
    Json body = remote_proto::to_json(o);
    auto m = remote_proto::seal_message(from, host.sign_pk(), host.seal_pk(), remote_proto::KIND_OFFER, body,
                                        now());
    if (!m) throw std::runtime_error("the offer could not be sealed");
    return b64_encode(*m);
  };
  std::vector<std::string> flood;
  std::size_t bytes = 0;
  auto junk = DeviceKeys::generate();
  ASSERT_TRUE(junk);
  while (bytes < (3u << 19)) {
    flood.push_back(offer_from(*junk, "junk", 96 * 1024));
    bytes += flood.back().size();
  }
  for (int i = 0; i < 3 * static_cast<int>(SLOT_OTHERS_LIMIT); ++i) {
    auto stranger = DeviceKeys::generate();
    ASSERT_TRUE(stranger);
    flood.push_back(offer_from(*stranger, "stranger", 16));
  }
  flood.push_back(sealed_offer(mine, host.sign_pk(), host.seal_pk(), "mine"));
  mp.admin("inject", {{"to", b64(host.sign_pk())}, {"messages", flood}});
  Key32 mine_key = mine.sign_pk();
  Host::Preferred ours = [mine_key](const Key32& k) { return k == mine_key; };
  auto first = run_sync(h->next_request(ours), 30s);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->offer.session, "mine");
  using namespace asio::experimental::awaitable_operators;
  std::size_t strangers = 0;
  for (;;) {
    auto more = run_sync([](std::shared_ptr<Host> h) -> rt::Task<std::optional<std::string>> {
      auto next = h->next_request();
      auto r = co_await (std::move(next) || rt::sleep_for(2500ms));
      if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
      co_return std::get<0>(r)->offer.session;
    }(h));
    if (!more) break;
    EXPECT_EQ(*more, "stranger");
    ++strangers;
  }
  EXPECT_EQ(strangers, SLOT_OTHERS_LIMIT);
}

// Hosting stopped and started again within one long poll: the stopped registration's poll still
// runs, and an offer it brings belongs to the new registration, not to the one that left.
TEST_F(HostTest, AnOfferDuringTheLeftRegistrationsPollGoesToTheNextOne) {
  using namespace asio::experimental::awaitable_operators;
  Device host(mp.url()), viewer(mp.url());
  Timings slow = quick();
  slow.host_wait_secs = 5;
  auto old = start(host, slow);
  auto polling = std::async(std::launch::async, [old] {
    return run_sync([](std::shared_ptr<Host> h) -> rt::Task<bool> {
      auto r = co_await (h->next_request() || rt::sleep_for(2s));
      co_return r.index() == 0;
    }(old));
  });
  std::this_thread::sleep_for(500ms);  // its long poll is at the meeting point now
  old->leave();
  auto next = start(host);
  auto asked = std::async(std::launch::async, [&] { return view(viewer, host, "later"); });
  auto req = run_sync(next->next_request());
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->offer.session, "later");
  answer_with("{}")(next, *req);
  auto a = asked.get();
  EXPECT_TRUE(a) << a.error().text();
  EXPECT_FALSE(polling.get());
}

TEST_F(HostTest, HostingAndViewingAtOnceInOneProcess) {
  // `desk` hosts and, meanwhile, views `laptop`; both of desk's uses read one inbox.
  Device desk(mp.url()), laptop(mp.url()), visitor(mp.url());
  Timings t = quick();
  t.host_wait_secs = 3;  // desk's hosting poll is nearly always the one in flight
  auto desk_host = start(desk, t);
  auto laptop_host = start(laptop);

  std::atomic<int> desk_requests{0};
  auto hosting = std::async(std::launch::async, [&] {
    auto r = run_sync(desk_host->next_request());
    ++desk_requests;
    return r;
  });
  wait_waiting(desk, 0);
  std::this_thread::sleep_for(300ms);  // let the hosting poll start

  auto served = serve_one(laptop_host, answer_with("laptop answers"));
  auto viewer_signal = desk.client(mp.url());  // one client per connection attempt, same identity
  auto a = run_sync(exchange(viewer_signal, laptop.sign_pk(), laptop.seal_pk(), std::nullopt, "Desk", "{}",
                             std::nullopt, t));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->sdp, "laptop answers");
  served.get();
  EXPECT_EQ(desk_requests, 0);

  // The hosting loop still gets its own offers.
  auto v = std::async(std::launch::async, [&] { return view(visitor, desk, "visit"); });
  auto req = hosting.get();
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->offer.session, "visit");
  answer_with("desk answers")(desk_host, *req);
  auto va = v.get();
  ASSERT_TRUE(va) << va.error().text();
  EXPECT_EQ(va->sdp, "desk answers");
}

TEST_F(HostTest, NoAnswerInTimeAndMeetingPointFailures) {
  Device host(mp.url()), viewer(mp.url());
  auto h = start(host);
  Timings t = quick();
  t.answer_deadline = 2s;
  auto started = std::chrono::steady_clock::now();
  auto a = view(viewer, host, std::nullopt, "Viewer", t);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(a.error().text(), "the other computer did not answer in time");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);

  // A failing poll ends the exchange at once, not at its deadline.
  mp.fault("/v1/rc/inbox", 403, R"({"error":"this device is not allowed"})", "application/json");
  started = std::chrono::steady_clock::now();
  a = view(viewer, host);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "meeting point (403): this device is not allowed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // A failing send too; and the host's poll hands its failure to the caller.
  mp.fault("/v1/rc/send", 502, "<html>bad gateway</html>", "text/html");
  a = view(viewer, host);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "meeting point (502): <html>bad gateway</html>");
  mp.fault("/v1/rc/inbox", 500, "", "text/plain");
  auto r = run_sync(h->next_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "meeting point (500): ");
}

TEST_F(HostTest, AskInChecksCodeAndPresence) {
  Device host(mp.url()), viewer(mp.url());
  auto first = start(host);
  auto second = start(host);
  EXPECT_EQ(first->id(), second->id());
  EXPECT_NE(first->code(), second->code());  // a new salt with every start

  auto old = run_sync(ask_in(viewer.signal, second->id(), first->code()));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), Error::Kind::Remote);
  EXPECT_EQ(old.error().text(), "the session code does not match this computer: check it with the person at it");
  EXPECT_TRUE(run_sync(ask_in(viewer.signal, second->id(), second->code())));

  auto bad = run_sync(ask_in(viewer.signal, "12 34", second->code()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "that is not an ID (9 digits)");

  mp.admin("device", {{"sign_pk", b64(host.sign_pk())}, {"online", false}});
  auto off = run_sync(ask_in(viewer.signal, second->id(), second->code()));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), Error::Kind::Offline);
  EXPECT_EQ(off.error().text(), "the computer is not online");
}

TEST_F(HostTest, TelegramDecisions) {
  Device host(mp.url());
  struct Case {
    std::vector<std::string> decisions;
    std::optional<bool> approved;
    int min_answers;
  };
  const Case cases[] = {
      {{"pending", "pending", "approved"}, true, 3},
      {{"denied"}, false, 1},
      {{"waiting", "expired"}, false, 2},
      {{"pending"}, false, 2},  // never final: false once the deadline passes
  };
  Timings t = quick();
  t.telegram_deadline = 1s;
  for (const Case& c : cases) {
    mp.admin("tg", {{"decisions", c.decisions}});
    auto r = run_sync(telegram_approval(host.signal, "Desk", "Ann", "0042", t));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, *c.approved) << c.decisions.front();
  }
  json asks = mp.admin("asks");
  ASSERT_EQ(asks.size(), 4u);
  for (const auto& [id, a] : asks.items()) {
    EXPECT_EQ(a["host"], "Desk");
    EXPECT_EQ(a["controller"], "Ann");
    EXPECT_EQ(a["number"], "0042");
  }
  mp.fault("/v1/rc/tg/ask", 403, R"({"error":"Telegram is not linked"})", "application/json");
  auto r = run_sync(telegram_approval(host.signal, "Desk", "Ann", "0042", t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "meeting point (403): Telegram is not linked");
  mp.fault("/v1/rc/tg/answer", 500, "oops", "text/plain");
  r = run_sync(telegram_approval(host.signal, "Desk", "Ann", "0042", t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "meeting point (500): oops");
}

}  // namespace
}  // namespace zd::remote
