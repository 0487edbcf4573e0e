// Sealed peer messages against the Python oracle: each side opens what the other sealed, and
// damaged, stale, future, misaddressed and malformed messages are refused with their sentences.
#include "remote-proto/message.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "remote-proto/bodies.h"
#include "remote-proto/tests/oracle.h"
#include "sync-proto/sealed_box.h"

using namespace zd;
using namespace zd::remote_proto;
using zd::remote_proto::testing::hx;
using zd::remote_proto::testing::run_oracle;

namespace {

constexpr std::int64_t T = 1'765'000'000;

struct Peers {
  DeviceKeys viewer = *DeviceKeys::generate();
  DeviceKeys host = *DeviceKeys::generate();
  DeviceKeys other = *DeviceKeys::generate();
};

Bytes H(const Json& j) { return hex_decode(j.get<std::string>()).value_or(Bytes{}); }

// A request for the oracle to seal a message from `from` to `to`, signed as it should be.
Json python_seal(const DeviceKeys& from, const DeviceKeys& to, const Json& body, std::int64_t ts = T) {
  return {{"op", "seal_message"},  {"seed", hx(from.sign_seed())}, {"seal_secret", hx(from.seal_secret())},
          {"to_sign", hx(to.sign_pk())}, {"to_seal", hx(to.seal_pk())}, {"kind", "offer"},
          {"body", body},           {"ts", ts}};
}

Json sample_offer() {
  Offer o{"sess-1", "Büro-Mac \u00e9", "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}",
          UnattendedAuth{Secret::from("pässword\"\\"), Secret::from("123456")}};
  return to_json(o);
}

}  // namespace

TEST(Message, PythonOpensWhatWeSeal) {
  Peers p;
  std::vector<std::pair<std::string, Json>> sent = {
      {"offer", sample_offer()},
      {"answer", to_json(Answer{"sess-1", "{\"type\":\"answer\",\"sdp\":\"v=0\"}", 1'765'086'400})},
      {"refusal", to_json(Refusal{"sess-1", "Nobody is at the computer.", "busy"})},
      // Keys that sort differently as bytes than as letters, nesting, escapes and non-ASCII.
      {"anything", Json::parse(R"({"b":[1,-2,{"z":null,"A":true}],"a":"\u0001\u001f\u007f\b\t\n\f\r\"\\/",
                                  "\u00e9":"\ud83d\ude00","B":{},"":0})")},
  };
  Json reqs = Json::array();
  for (const auto& [kind, body] : sent) {
    auto sealed = seal_message(p.viewer, p.host.sign_pk(), p.host.seal_pk(), kind, body, T);
    ASSERT_TRUE(sealed) << sealed.error().text();
    reqs.push_back({{"op", "open_message"},
                    {"seal_secret", hx(p.host.seal_secret())},
                    {"own_sign", hx(p.host.sign_pk())},
                    {"sealed", hx(*sealed)},
                    {"now", T + 120}});
  }
  Json answers = run_oracle(reqs);
  ASSERT_EQ(answers.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Json& a = answers[i];
    ASSERT_FALSE(a.contains("error")) << a.dump();
    EXPECT_EQ(a["from_sign"], hx(p.viewer.sign_pk()));
    EXPECT_EQ(a["from_seal"], hx(p.viewer.seal_pk()));
    EXPECT_EQ(a["kind"], sent[i].first);
    EXPECT_EQ(a["body"], sent[i].second);
    EXPECT_EQ(a["ts"], T);
    EXPECT_EQ(b64_decode(a["nonce"].get<std::string>()).value_or(Bytes{}).size(), MESSAGE_NONCE_BYTES);
    EXPECT_EQ(a["inner_keys"],
              Json::parse(R"(["from_sign","from_seal","to_sign","kind","body","ts","nonce","sig"])"));
  }
}

TEST(Message, WeOpenWhatPythonSeals) {
  Peers p;
  Json reqs = Json::array();
  reqs.push_back(python_seal(p.viewer, p.host, sample_offer()));
  // Another writer's member order and spaces: both sides sign the body as rewritten from its value.
  Json spaced = python_seal(p.viewer, p.host, nullptr);
  spaced["body_raw"] = R"({ "sdp" : "x",  "name":"n", "session" : "s", "unattended" : null })";
  reqs.push_back(spaced);
  Json answers = run_oracle(reqs);
  ASSERT_EQ(answers.size(), 2u);

  auto m = open_message(p.host, H(answers[0]["sealed"]), T);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->from_sign, p.viewer.sign_pk());
  EXPECT_EQ(m->from_seal, p.viewer.seal_pk());
  EXPECT_EQ(m->kind, "offer");
  EXPECT_EQ(m->ts, T);
  auto offer = read_offer(m->body);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->name, "Büro-Mac \u00e9");
  ASSERT_TRUE(offer->unattended);
  EXPECT_EQ(offer->unattended->password.reveal_text(), "pässword\"\\");
  EXPECT_EQ(offer->unattended->totp.reveal_text(), "123456");

  auto spaced_msg = open_message(p.host, H(answers[1]["sealed"]), T);
  ASSERT_TRUE(spaced_msg) << spaced_msg.error().text();
  auto spaced_offer = read_offer(spaced_msg->body);
  ASSERT_TRUE(spaced_offer);
  EXPECT_FALSE(spaced_offer->unattended);
  EXPECT_EQ(to_json(*spaced_offer), Json::parse(R"({"session":"s","name":"n","sdp":"x"})"));
}

TEST(Message, DamagedStaleAndMisaddressedMessagesAreRefused) {
  Peers p;
  const std::string not_for_me = "this message is not for this device";
  const std::string clock = "the message is too old or from the future (check the clock)";
  const std::string malformed = "malformed message";
  const std::string bad_key = "malformed key or signature";
  const std::string bad_sig = "bad signature";
  const std::string undecryptable = "decryption failed";
  Json body = to_json(Refusal{"s", "no", ""});
  Json base = python_seal(p.viewer, p.host, body);
  auto with = [&](Json changes) {
    Json r = base;
    for (auto& [k, v] : changes.items()) r[k] = v;
    return r;
  };
  struct Case {
    const char* name;
    Json request;
    std::int64_t now;
    std::string error;  // empty: opens
  } cases[] = {
      {"at the window's old edge", base, T + 120, ""},
      {"at the window's future edge", base, T - 120, ""},
      {"stale", base, T + 121, clock},
      {"from the future", base, T - 121, clock},
      {"extra member", with({{"extra", {{"x", 1}}}}), T, ""},
      {"body changed", with({{"mutate", {{"body", to_json(Refusal{"s", "nO", ""})}}}}), T, bad_sig},
      {"kind changed", with({{"mutate", {{"kind", "answer"}}}}), T, bad_sig},
      {"nonce changed", with({{"mutate", {{"nonce", b64_encode(Bytes(16, 7))}}}}), T, bad_sig},
      {"ts moved", with({{"mutate", {{"ts", T + 3}}}}), T, bad_sig},
      {"sender's key swapped", with({{"mutate", {{"from_sign", b64_encode(p.other.sign_pk())}}}}), T, bad_sig},
      // A number beyond 64-bit integers does not survive reading and writing, so it cannot verify.
      {"body not kept", with({{"body_raw", R"({"n":18446744073709551616})"}}), T, bad_sig},
      // Sealed to this device by somebody without the addressee's keys, naming the addressee.
      {"addressed to another", with({{"to_sign", hx(p.other.sign_pk())}, {"aad_sign", hx(p.host.sign_pk())}}), T,
       not_for_me},
      {"sealed to another", with({{"to_seal", hx(p.other.seal_pk())}}), T, undecryptable},
      {"other associated data", with({{"aad_label", "zavik-remote messagE\n"}}), T, undecryptable},
      {"no nonce", with({{"drop", {"nonce"}}}), T, malformed},
      {"no body", with({{"drop", {"body"}}}), T, malformed},
      {"ts as text", with({{"mutate", {{"ts", "1765000000"}}}}), T, malformed},
      {"ts fractional", with({{"mutate", {{"ts", 1.5}}}}), T, malformed},
      {"repeated member", with({{"extra", {{"kind", "offer"}}}}), T, malformed},
      {"not JSON", with({{"raw_inner", "{\"from_sign\":"}}), T, malformed},
      {"not an object", with({{"raw_inner", "[]"}}), T, malformed},
      {"signature cut short", with({{"sig_len", 63}}), T, malformed},
      {"signature not Base64", with({{"mutate", {{"sig", "%%%%"}}}}), T, bad_key},
      {"sender key not 32 bytes", with({{"mutate", {{"from_seal", b64_encode(Bytes(31, 1))}}}}), T, bad_key},
      {"addressee key not Base64", with({{"mutate", {{"to_sign", "AAAA"}}}}), T, bad_key},
  };
  Json reqs = Json::array();
  for (const Case& c : cases) reqs.push_back(c.request);
  Json answers = run_oracle(reqs);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Bytes sealed = H(answers[i]["sealed"]);
    auto m = open_message(p.host, sealed, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().text();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), c.error) << c.name;
    }
  }
}

TEST(Message, ShortOrAlteredBytesAndTheWrongReaderFailToOpen) {
  Peers p;
  auto sealed = seal_message(p.viewer, p.host.sign_pk(), p.host.seal_pk(), "offer", sample_offer(), T);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open_message(p.host, ByteView(*sealed).first(71), T).error().text(), "malformed key or signature");
  Bytes flipped = *sealed;
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_EQ(open_message(p.host, flipped, T).error().text(), "decryption failed");
  EXPECT_EQ(open_message(p.other, *sealed, T).error().text(), "decryption failed");
  // The same record re-sealed to another device by someone holding only public keys.
  auto inner = sync_proto::open_sealed(p.host.seal_secret(), message_aad(p.host.sign_pk()), *sealed);
  ASSERT_TRUE(inner);
  auto resealed = sync_proto::seal(p.other.seal_pk(), message_aad(p.other.sign_pk()), inner->reveal());
  ASSERT_TRUE(resealed);
  EXPECT_EQ(open_message(p.other, *resealed, T).error().text(), "this message is not for this device");
  // Times at the ends of the 64-bit range do not wrap into the window.
  auto far = seal_message(p.viewer, p.host.sign_pk(), p.host.seal_pk(), "offer", Json::object(),
                          std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(far);
  EXPECT_EQ(open_message(p.host, *far, std::numeric_limits<std::int64_t>::max()).error(), RemoteErrc::Clock);
}

TEST(Message, SignedTextAndAssociatedDataHaveTheirFixedForm) {
  EXPECT_EQ(signed_bytes("offer", "FS", "FX", "TS", -5, "N", "{}"),
            "zavik-remote/v1\nmessage\noffer\nFS\nFX\nTS\n-5\nN\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  Key32 k;
  k.fill(0xAB);
  Bytes aad = message_aad(k);
  ASSERT_EQ(aad.size(), 53u);
  EXPECT_EQ(as_chars(ByteView(aad).first(21)), "zavik-remote message\n");
  EXPECT_EQ(aad.back(), 0xAB);
}

TEST(Bodies, ReadersTakeDefaultsAndRefuseMissingRequiredMembers) {
  auto answer = read_answer(Json::parse(R"({"session":"s","sdp":"x","other":1})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->trusted_until, 0);
  auto refusal = read_refusal(Json::parse(R"({"session":"s","reason":"r"})"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, "");
  auto offer = read_offer(Json::parse(R"({"session":"s","name":"n","sdp":"x","unattended":{"password":"p"}})"));
  ASSERT_TRUE(offer && offer->unattended);
  EXPECT_TRUE(offer->unattended->totp.empty());
  for (const char* bad : {
           R"({"session":"s"})",                                             // refusal without reason
           R"({"session":"s","reason":5})",
       })
    EXPECT_FALSE(read_refusal(Json::parse(bad))) << bad;
  for (const char* bad : {
           R"({"session":"s","name":"n"})",
           R"({"session":"s","name":"n","sdp":"x","unattended":{"totp":"1"}})",
           R"({"session":"s","name":"n","sdp":"x","unattended":"p"})",
           R"({"session":"s","name":"n","sdp":"x","unattended":{"password":"p","totp":1}})",
       })
    EXPECT_FALSE(read_offer(Json::parse(bad))) << bad;
  EXPECT_FALSE(read_answer(Json::parse(R"({"session":"s","sdp":"x","trusted_until":1.5})")));
  EXPECT_EQ(to_json(Answer{"s", "x", 0}), Json::parse(R"({"session":"s","sdp":"x","trusted_until":0})"));
}

TEST(Bodies, IceServersKeepTheBrowserDictionaryForm) {
  std::vector<IceServer> list = {{{"stun:127.0.0.1:3478"}, {}, {}},
                                 {{"turn:127.0.0.1:3478", "turn:[::1]:3478"}, "u", "c"}};
  OJson j = ice_servers_json(list);
  EXPECT_EQ(j.dump(), R"([{"urls":["stun:127.0.0.1:3478"]},)"
                      R"({"urls":["turn:127.0.0.1:3478","turn:[::1]:3478"],"username":"u","credential":"c"}])");
  auto back = read_ice_servers(Json::parse(j.dump()));
  ASSERT_TRUE(back && back->size() == 2);
  EXPECT_EQ((*back)[1].credential, "c");
  EXPECT_FALSE((*back)[0].username);
  EXPECT_FALSE(read_ice_servers(Json::parse(R"([{"urls":"stun:x"}])")));
  ASSERT_EQ(default_ice_servers().size(), 1u);
  EXPECT_TRUE(default_ice_servers()[0].urls[0].ends_with(":3478"));
}
