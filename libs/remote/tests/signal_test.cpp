// The meeting-point client against the fake meeting point on loopback, which checks every
// signature with its own Ed25519 code.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "remote-proto/codes.h"
#include "remote/inbox_reader.h"
#include "support.h"

namespace zd::remote {
namespace {

using namespace testing;
using nlohmann::json;

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_env(); }
  MeetingPoint mp;
  Salt salt_of(std::uint8_t b) {
    Salt s{};
    s.fill(b);
    return s;
  }
  // Headers of one logged request, in the order received.
  static std::vector<std::string> header_names(const json& entry) {
    std::vector<std::string> out;
    for (const auto& h : entry["headers"]) out.push_back(h[0].get<std::string>());
    return out;
  }
  static std::string header(const json& entry, const std::string& name) {
    for (const auto& h : entry["headers"])
      if (h[0] == name) return h[1].get<std::string>();
    return {};
  }
};

TEST_F(SignalTest, EveryOperationSignedAndAnsweredByTheMeetingPoint) {
  Device a(mp.url());
  auto id = a.signal->register_device(salt_of(7));
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(remote_proto::parse_id(*id));

  // Typed with blanks, asked for as the nine digits alone, unsigned.
  auto info = a.signal->lookup(" " + remote_proto::format_id(*id) + " ");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->id, *id);
  EXPECT_EQ(info->sign_pk, b64(a.sign_pk()));
  EXPECT_EQ(info->seal_pk, b64(a.seal_pk()));
  Salt s7 = salt_of(7);
  EXPECT_EQ(info->salt, b64_encode(ByteView(s7.data(), s7.size())));
  EXPECT_TRUE(info->online);

  ASSERT_TRUE(a.signal->seen());
  EXPECT_EQ(mp.admin("devices")[b64(a.sign_pk())]["seen_seal_pk"], b64(a.seal_pk()));

  // Seventy keys asked for, the first 64 sent.
  std::vector<Key32> keys{a.sign_pk()};
  for (int i = 1; i < 70; ++i) keys.push_back(Device(mp.url()).sign_pk());
  auto st = a.signal->status(keys);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(st->size(), 1u);
  EXPECT_EQ((*st)[0].id, *id);
  EXPECT_EQ((*st)[0].country, "");

  auto url = a.signal->tg_link("Desk");
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_TRUE(url->starts_with("https://t.me/"));
  auto tg = a.signal->tg_status();
  ASSERT_TRUE(tg);
  EXPECT_TRUE(tg->available);
  EXPECT_FALSE(tg->linked);
  mp.admin("tg", {{"linked", {{b64(a.sign_pk()), true}}}});
  EXPECT_TRUE(a.signal->tg_status()->linked);
  auto un = a.signal->tg_unlink();
  ASSERT_TRUE(un);
  EXPECT_FALSE(un->linked);
  auto inbox = a.signal->inbox(0);
  ASSERT_TRUE(inbox) << inbox.error().text();
  EXPECT_TRUE(inbox->empty());

  json log = mp.log();
  std::set<std::string> paths;
  for (const auto& e : log) {
    std::string path = e["path"];
    paths.insert(path);
    auto names = header_names(e);
    auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_EQ(header(e, "content-type"), "application/json") << path;
    if (path.starts_with("/v1/rc/hosts/")) {
      EXPECT_EQ(path, "/v1/rc/hosts/" + *id);
      EXPECT_EQ(pos("x-key"), static_cast<long>(names.size())) << "lookups go unsigned";
      continue;
    }
    EXPECT_LT(pos("content-type"), pos("x-key")) << path;
    EXPECT_LT(pos("x-key"), pos("x-ts")) << path;
    EXPECT_LT(pos("x-ts"), pos("x-nonce")) << path;
    EXPECT_LT(pos("x-nonce"), pos("x-sig")) << path;
    EXPECT_LT(pos("x-sig"), static_cast<long>(names.size())) << path;
    EXPECT_EQ(header(e, "x-key").size(), 44u);
    EXPECT_EQ(header(e, "x-nonce").size(), 16u);
    EXPECT_EQ(header(e, "x-sig").size(), 88u);
    if (path == "/v1/rc/status") {
      EXPECT_EQ(json::parse(std::string(e["body"]))["keys"].size(), 64u);
    }
    if (path == "/v1/rc/tg/status" || path == "/v1/rc/tg/unlink") {
      EXPECT_EQ(e["body"], "{}");
    }
    if (path == "/v1/rc/register") {
      EXPECT_EQ(e["body"], R"({"sign_pk":")" + b64(a.sign_pk()) + R"(","seal_pk":")" + b64(a.seal_pk()) +
                               R"(","salt":")" + info->salt + R"("})");
    }
    if (path.starts_with("/v1/rc/inbox")) {
      EXPECT_EQ(e["method"], "GET");
      EXPECT_EQ(e["body"], "");  // signed over the digest of zero bytes, which the server checked
    }
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/v1/rc/register", "/v1/rc/hosts/" + *id, "/v1/rc/seen", "/v1/rc/status",
                                          "/v1/rc/tg/link", "/v1/rc/tg/status", "/v1/rc/tg/unlink",
                                          "/v1/rc/inbox?wait=0"}));
}

TEST_F(SignalTest, TheAddressPathIsSentButNotSigned) {
  Device a(mp.url("/relay/"));
  EXPECT_EQ(a.signal->base(), mp.url("/relay"));
  auto id = a.signal->register_device(salt_of(1));
  ASSERT_TRUE(id) << id.error().text();  // the server checks the signature over "/v1/rc/register"
  EXPECT_EQ(mp.log().back()["path"], "/relay/v1/rc/register");
}

TEST_F(SignalTest, ConsecutiveCallsReuseOneConnection) {
  Device a(mp.url());
  ASSERT_TRUE(a.signal->register_device(salt_of(2)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.signal->seen());
  // Calls from several threads at once share the cache without harm.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (a.signal->seen()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  json log = mp.log();
  ASSERT_GE(log.size(), 8u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(log[i]["client_port"], log[0]["client_port"]) << i;
}

TEST_F(SignalTest, FailureKindsAndTheirSentences) {
  Device a(mp.url());
  ASSERT_TRUE(a.signal->register_device(salt_of(3)));
  const std::string html = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>" +
                           std::string(430, 'x') + "</body></html>";
  ASSERT_GE(html.size(), 500u);
  struct Case {
    const char* path;
    int status;
    std::string body;
    const char* content_type;
    std::function<Result<void>()> call;
    Error::Kind kind;
    std::string text;
  };
  auto send = [&] {
    return a.signal->send(a.sign_pk(), a.seal_pk(), "offer", json{{"session", "s"}});
  };
  auto seen = [&] { return a.signal->seen(); };
  auto reg = [&]() -> Result<void> {
    auto r = a.signal->register_device(salt_of(3));
    if (!r) return fail(r.error());
    return {};
  };
  auto status = [&]() -> Result<void> {
    auto r = a.signal->status({a.sign_pk()});
    if (!r) return fail(r.error());
    return {};
  };
  const Case cases[] = {
      {"/v1/rc/send", 403, R"({"error":"this device may not send"})", "application/json", send, Error::Kind::Server,
       "meeting point (403): this device may not send"},
      {"/v1/rc/send", 502, html, "text/html", send, Error::Kind::Server, "meeting point (502): " + html.substr(0, 120)},
      {"/v1/rc/seen", 500, "", "text/plain", seen, Error::Kind::Server, "meeting point (500): "},
      {"/v1/rc/seen", 429, "{\"error\": 5}", "application/json", seen, Error::Kind::Server,
       "meeting point (429): {\"error\": 5}"},
      {"/v1/rc/send", 301, "", "text/plain", send, Error::Kind::Server, "meeting point (301): "},
      {"/v1/rc/seen", 302, "moved", "text/plain", seen, Error::Kind::Server, "meeting point (302): moved"},
      {"/v1/rc/send", 200, "", "application/json", send, Error::Kind::Invalid, ""},
      {"/v1/rc/seen", 204, "", "application/json", seen, Error::Kind::Invalid, ""},
      {"/v1/rc/seen", 200, "null", "application/json", seen, Error::Kind::Invalid, "ok"},
      {"/v1/rc/register", 200, R"({"ID":"123456789"})", "application/json", reg, Error::Kind::Invalid,
       "unexpected reply from the meeting point: missing field `id`"},
      {"/v1/rc/status", 200, "<html></html>", "text/html", status, Error::Kind::Invalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    mp.fault(c.path, c.status, c.body, c.content_type, 1, mp.url() + "/v1/rc/moved-here");
    auto r = c.call();
    if (c.text == "ok") {
      EXPECT_TRUE(r) << r.error().text();  // any JSON value, null included
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == Error::Kind::Server) {
      EXPECT_EQ(r.error().status(), c.status);
    }
    if (!c.text.empty())
      EXPECT_EQ(r.error().text(), c.text);
    else
      EXPECT_TRUE(r.error().text().starts_with("unexpected reply from the meeting point: ")) << r.error().text();
  }
  // Redirects were handed back, never followed.
  for (const auto& e : mp.log()) EXPECT_NE(e["path"], "/v1/rc/moved-here");

  // Characters, not bytes: 120 of them even when each takes two bytes.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
  mp.fault("/v1/rc/seen", 503, wide + "\xff", "text/plain");
  auto r = a.signal->seen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "meeting point (503): " + wide.substr(0, 240));

  // The empty 2xx body fails with the reader's end-of-input message.
  mp.fault("/v1/rc/send", 200, "", "application/json");
  r = send();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("end of input"), std::string::npos) << r.error().text();
}

TEST_F(SignalTest, LookupChecksTheIdItGetsBack) {
  Device a(mp.url());
  auto id = a.signal->register_device(salt_of(4));
  ASSERT_TRUE(id);
  auto bad = a.signal->lookup("12345");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Remote);
  EXPECT_EQ(bad.error().text(), "that is not an ID (9 digits)");

  std::string other = *id;
  other.back() = other.back() == '9' ? '8' : static_cast<char>(other.back() + 1);
  mp.admin("device", {{"sign_pk", b64(a.sign_pk())}, {"answer_id", other}});
  auto wrong = a.signal->lookup(*id);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "the meeting point answered for another ID");

  auto missing = a.signal->lookup(other == "999999999" ? "100000000" : "999999999");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "meeting point (404): no computer has that ID");
}

TEST_F(SignalTest, UnreachableMeetingPointIsANetworkFailure) {
  // A port that was just free and is closed again.
  int port;
  {
    MeetingPoint gone;
    port = gone.port();
  }
  auto s = Signal::create("http://127.0.0.1:" + std::to_string(port), *DeviceKeys::generate());
  ASSERT_TRUE(s);
  auto r = (*s)->seen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Network);
  EXPECT_TRUE(r.error().text().starts_with("network: ")) << r.error().text();
}

TEST_F(SignalTest, ProxyTakenFromTheEnvironment) {
  // The meeting point doubles as the proxy: the address itself is a closed port.
  setenv("HTTPS_PROXY", "gopher://nowhere", 1);
  setenv("HTTP_PROXY", mp.url().c_str(), 1);
  auto s = Signal::create("http://127.0.0.1:9", *DeviceKeys::generate());
  clear_proxy_env();
  ASSERT_TRUE(s);
  auto r = (*s)->seen();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(mp.log().back()["via_proxy"], true);

  setenv("HTTP_PROXY", mp.url().c_str(), 1);
  setenv("no_proxy", "127.0.0.1", 1);
  auto direct = Signal::create("http://127.0.0.1:9", *DeviceKeys::generate());
  clear_proxy_env();
  ASSERT_TRUE(direct);
  auto d = (*direct)->seen();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), Error::Kind::Network);
}

class InboxTest : public SignalTest {
 protected:
  InboxTest() : host(mp.url()), viewer(mp.url()), stranger(mp.url()) {}
  std::string sealed_for_host(const Json& body, std::int64_t ts, const Device& to) {
    auto m = remote_proto::seal_message(viewer.keys(), to.sign_pk(), to.seal_pk(), "offer", body, ts);
    return b64_encode(*m);
  }
  void inject(const std::vector<std::string>& msgs) { mp.admin("inject", {{"to", b64(host.sign_pk())}, {"messages", msgs}}); }
  std::vector<std::string> sessions(std::int64_t at) {
    host.signal->set_clock([at] { return at; });
    auto r = host.signal->inbox(0);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> out;
    if (r)
      for (const auto& m : *r) out.push_back(m.body["session"].get<std::string>());
    return out;
  }
  Device host, viewer, stranger;
};

TEST_F(InboxTest, RepeatsAndDamagedEntriesAreDropped) {
  std::int64_t t = now();
  std::string one = sealed_for_host({{"session", "one"}}, t, host);
  std::string two = sealed_for_host({{"session", "two"}}, t, host);
  std::string damaged = one;
  damaged[5] = damaged[5] == 'A' ? '*' : 'A';
  damaged[6] = '*';
  inject({one, one, "not base64!", damaged, sealed_for_host({{"session", "else"}}, t, stranger), two});
  EXPECT_EQ(sessions(t), (std::vector<std::string>{"one", "two"}));
  // The same message again, 30 s later: a replay.
  inject({one});
  EXPECT_TRUE(sessions(t + 30).empty());
  // From the sender's future or too far past: closed by the clock window.
  inject({sealed_for_host({{"session", "late"}}, t - 121, host), sealed_for_host({{"session", "soon"}}, t + 121, host)});
  EXPECT_TRUE(sessions(t).empty());
}

TEST_F(InboxTest, NoncesAreForgottenAfter240Seconds) {
  std::int64_t t0 = now();
  inject({sealed_for_host({{"session", "a"}}, t0, host)});
  EXPECT_EQ(sessions(t0).size(), 1u);
  std::string b = sealed_for_host({{"session", "b"}}, t0 + 120, host);
  inject({b});
  EXPECT_EQ(sessions(t0 + 120).size(), 1u);
  EXPECT_EQ(host.signal->seen_count(), 2u);
  // Exactly 240 s after "a" was first seen it is still held; "b" repeated then is still a replay.
  inject({b});
  EXPECT_TRUE(sessions(t0 + 240).empty());
  EXPECT_EQ(host.signal->seen_count(), 2u);
  EXPECT_TRUE(sessions(t0 + 241).empty());
  EXPECT_EQ(host.signal->seen_count(), 1u);
}

// Two clients of one identity (the hosting loop and a viewer's exchange) poll the same inbox: a
// message one of them took must be a repeat for the other, or a replayed offer reaches the
// hosting loop twice.
TEST_F(InboxTest, AMessageSeenByOneClientIsARepeatForEveryClientOfThatIdentity) {
  std::int64_t t = now();
  std::string offer = sealed_for_host({{"session", "once"}}, t, host);
  inject({offer});
  EXPECT_EQ(sessions(t), std::vector<std::string>{"once"});
  auto second = host.client(mp.url());
  second->set_clock([t] { return t + 5; });
  inject({offer});
  auto again = second->inbox(0);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->empty()) << "the replay got through the other client";
  EXPECT_EQ(second->seen_count(), host.signal->seen_count());
  // Another identity keeps its own table.
  EXPECT_EQ(stranger.signal->seen_count(), 0u);
}

// Signed junk sent to this computer's keys makes a reply of any size: it is read message by
// message while it arrives, a message past the limit is passed over whole, and what the meeting
// point handed over besides is kept, repeats dropped as ever.
TEST_F(InboxTest, AReplyOfAnySizeIsReadMessageByMessage) {
  std::int64_t t = now();
  std::string one = sealed_for_host({{"session", "one"}}, t, host);
  std::string big =
      sealed_for_host({{"session", "big"}, {"pad", std::string(MESSAGE_LIMIT_BYTES, 'x')}}, t, host);
  std::string body = R"({"messages":[)";
  while (body.size() < (4u << 20)) body += "\"" + one + "\",\"" + big + "\",";
  body += "\"" + sealed_for_host({{"session", "two"}}, t, host) + "\"]}";
  mp.fault("/v1/rc/inbox", 200, body, "application/json");
  EXPECT_EQ(sessions(t), (std::vector<std::string>{"one", "two"}))
      << "a reply of " << body.size() << " bytes";
  EXPECT_EQ(host.signal->seen_count(), 2u);
}

// The reply is read as strictly as any record, only while it arrives: what is not an inbox reply
// fails the poll when nothing of it was taken, and a reply that breaks off after a message keeps
// that message.
TEST_F(InboxTest, TheReplyAsItArrives) {
  std::int64_t t = now();
  std::string one = sealed_for_host({{"session", "one"}}, t, host);
  std::string three = sealed_for_host({{"session", "three"}}, t, host);
  auto fresh = [&](const char* session) { return sealed_for_host({{"session", session}}, t, host); };
  std::string escaped;  // the same Base64 with every "/" written as "\/", as some writers do
  for (char c : sealed_for_host({{"session", "slash"}}, t, host))
    escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> sessions;  // none and `fails`: the poll fails
    bool fails = false;
  };
  const Case cases[] = {
      {"empty", R"({"messages":[]})", {}},
      {"blanks and other keys",
       " {\n \"x\" : {\"a\":[1,\"]}\\\"\"]} , \"messages\" : [ \"" + one + "\" ] , \"y\":null } ",
       {"one"}},
      {"escaped slashes", "{\"messages\":[\"" + escaped + "\"]}", {"slash"}},
      {"missing messages", R"({"x":[]})", {}, true},
      {"messages twice", R"({"messages":[],"messages":[]})", {}, true},
      {"another key twice", R"({"x":1,"x":2,"messages":[]})", {}, true},
      // Another key's object or array is passed over by its extent, however deep.
      {"a key twice inside another key", "{\"x\":{\"a\":1,\"a\":2},\"messages\":[\"" + fresh("e") + "\"]}", {"e"}},
      {"another key nested 30,000 deep",
       "{\"x\":" + std::string(30'000, '[') + std::string(30'000, ']') + ",\"messages\":[\"" + fresh("f") + "\"]}",
       {"f"}},
      {"brackets that do not match in another key", R"({"x":[1},"messages":[]})", {}, true},
      {"another key past its budget", "{\"x\":" + std::string(40'000, '[') + std::string(40'000, ']') + ",\"messages\":[]}",
       {}, true},
      {"a bare word that does not read in another key", R"({"x":tru,"messages":[]})", {}, true},
      {"a bare word run into a bracket in another key", R"({"x":1[],"messages":[]})", {}, true},
      {"a bad escape before a bracket in another key's text", R"({"x":"\{n","messages":[]})", {}, true},
      {"messages not an array", R"({"messages":"a"})", {}, true},
      // Anyone may send this computer anything: an entry that is no readable text is passed over
      // and costs nothing of what came with it.
      {"entries that are no texts",
       "{\"messages\":[1,\"" + fresh("a") + "\",{\"a\":[\"]},\\\"\"]},null,[[[]]],\"" + fresh("b") + "\",true]}",
       {"a", "b"}},
      {"texts that do not read",
       "{\"messages\":[\"\\ud800\",\"" + fresh("c") + "\",\"\\x\",\"\t\",\"" + fresh("d") + "\"]}",
       {"c", "d"}},
      {"a trailing comma in messages", R"({"messages":["a",]})", {}, true},
      {"an empty entry", R"({"messages":[,"a"]})", {}, true},
      {"a trailing comma", R"({"messages":[],})", {}, true},
      {"something after the object", R"({"messages":[]} x)", {}, true},
      {"an array", "[]", {}, true},
      {"ends early", R"({"messages":[])", {}, true},
      {"broken off after a message", "{\"messages\":[\"" + three + "\",\"" + three.substr(0, 20), {"three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.signal->set_clock([t] { return t; });
    mp.fault("/v1/rc/inbox", 200, c.body, "application/json");
    auto r = host.signal->inbox(0);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
      EXPECT_TRUE(r.error().text().starts_with("unexpected reply from the meeting point: "))
          << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> got;
    for (const auto& m : *r) got.push_back(m.body["session"].get<std::string>());
    EXPECT_EQ(got, c.sessions);
  }
}

}  // namespace
}  // namespace zd::remote
