// The client's rules that need no server: the address check, request building,
// strict record reading, non-success replies, the epoch rule, conflict helpers and the identity's
// stored forms.
#include <gtest/gtest.h>


#include "base/base64.h"
#include "sync-client/address.h"
#include "sync-client/client.h"
#include "sync-client/http.h"
#include "sync-client/identity.h"
#include "sync-client/pass.h"
#include "sync-client/records.h"
#include "sync-client/tests/support.h"
#include "sync-proto/codes.h"

using namespace zd;
using namespace zd::sync_client;
using namespace zd::sync_client::testing;

namespace {
const std::string HTTPS_ONLY = "the server address must start with https://";
const std::string NOT_VALID = "the server address is not valid";
const std::string LOCAL_ONLY = "plain http:// is only allowed for localhost; use https://";
}  // namespace

TEST(Address, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  https://sync.example.com///  ", "https://sync.example.com"},
      {"\thttps://sync.example.com/base/\n", "https://sync.example.com/base"},
      {"https://sync.example.com:8443", "https://sync.example.com:8443"},
      {"HTTPS://sync.example.com", HTTPS_ONLY},
      {"ftp://sync.example.com", HTTPS_ONLY},
      {"sync.example.com", HTTPS_ONLY},
      {"https://", HTTPS_ONLY},
      {"http:/", HTTPS_ONLY},
      {"https://user@sync.example.com", NOT_VALID},
      {"https://sync example.com", NOT_VALID},
      {"https://sync\\example.com", NOT_VALID},
      {"https:///path", NOT_VALID},
      {"https://a\u00a0b", NOT_VALID},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://LOCALHOST", LOCAL_ONLY},
      {"http://localhost.example.com", LOCAL_ONLY},
      {"http://10.0.0.1", LOCAL_ONLY},
      {"http://[::2]:80", LOCAL_ONLY},
  };
  for (const auto& c : cases) {
    auto r = validate_base(c.in);
    EXPECT_EQ(r ? *r : r.error().text(), c.out) << c.in;
    if (!r) {
      EXPECT_EQ(r.error().kind(), SyncError::Kind::Message);
    }
  }
}

TEST(Request, SignedPathAndHeaders) {
  EXPECT_EQ(signed_path("https://h.example/v1/changes?since=3&limit=500"), "/v1/changes?since=3&limit=500");
  EXPECT_EQ(signed_path("https://h.example/base/v1/info"), "/base/v1/info");
  EXPECT_EQ(signed_path("https://h.example"), "/");

  auto keys = *sync_proto::DeviceKeys::generate();
  auto r = build_request("PUT", "https://h.example/v1/records/x", to_bytes("{}"), Signing{&keys, "dev1", 1700000000, "n1"});
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (auto& [n, v] : r->headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-device", "x-ts", "x-nonce", "x-sig"}));
  EXPECT_EQ(r->headers[4].second.size(), 88u);

  auto unsigned_req = build_request("GET", "https://h.example/v1/info", {}, Signing{});
  ASSERT_TRUE(unsigned_req);
  EXPECT_EQ(unsigned_req->headers.size(), 1u);

  // A device id from the server must not be able to add headers of its own.
  for (std::string bad : {std::string("dev\r\nx-evil: 1"), std::string("dev\n"), std::string("dev\0x", 5)}) {
    auto refused = build_request("GET", "https://h.example/v1/devices", {}, Signing{&keys, bad, 1, "n"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::Message);
  }
  EXPECT_FALSE(build_request("GE T", "https://h.example/", {}, Signing{}));
  EXPECT_FALSE(build_request("GET", "https://h.example/a b\r\n", {}, Signing{}));
}

TEST(Records, StrictReading) {
  struct Case {
    std::string body;
    bool ok;
  };
  auto info = [](const std::string& b) { return parse_body(as_bytes(b), read_info); };
  auto i = info(R"({"server":"zavik-sync","version":"1","signing_pk":"k","kid":"a","open_for_bootstrap":true,"extra":[1]})");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->epoch, 0u);
  EXPECT_FALSE(i->recovery);
  EXPECT_FALSE(i->multi_account);
  EXPECT_FALSE(info(R"({"server":"zavik-sync","version":"1","signing_pk":"k","kid":"a"})"));
  EXPECT_FALSE(info(R"({"server":"zavik-sync","version":"1","signing_pk":"k","kid":"a","open_for_bootstrap":"yes"})"));
  EXPECT_FALSE(info(R"({"server":"zavik-sync","version":"1","signing_pk":"k","kid":"a","open_for_bootstrap":true,"epoch":4294967296})"));
  EXPECT_FALSE(info(R"({"server":"zavik-sync","server":"x","version":"1","signing_pk":"k","kid":"a","open_for_bootstrap":true})"));

  auto rec = [](const std::string& b) { return parse_body(as_bytes(b), read_record_wire); };
  auto r = rec(R"({"id":"a","rev":3,"deleted":false,"nonce":"n","ct":"c"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 0);
  EXPECT_EQ(r->updated_at, 0);
  const std::vector<Case> wires = {
      {R"({"id":"a","rev":3,"deleted":false,"nonce":"n"})", false},
      {R"({"id":"a","id":"b","rev":3,"deleted":false,"nonce":"n","ct":"c"})", false},
      {R"({"id":"a","rev":-1,"deleted":false,"nonce":"n","ct":"c"})", false},
      {R"({"id":"a","rev":1.5,"deleted":false,"nonce":"n","ct":"c"})", false},
      {R"({"id":"a","rev":3,"deleted":0,"nonce":"n","ct":"c"})", false},
      {R"({"id":"a","rev":3,"deleted":false,"nonce":"n","ct":"c","seq":"1"})", false},
      {R"({"id":"a","rev":3,"deleted":false,"nonce":"n","ct":"c","seq":-4,"updated_at":9})", true},
      {R"([])", false},
  };
  for (const auto& c : wires) EXPECT_EQ(rec(c.body).has_value(), c.ok) << c.body;

  auto changes = [](const std::string& b) { return parse_body(as_bytes(b), read_changes); };
  EXPECT_FALSE(changes(R"({"records":[],"cursor":1,"more":false,"recovery":null})")->recovery);
  EXPECT_FALSE(changes(R"({"records":[],"cursor":1,"more":false})")->recovery);
  EXPECT_EQ(*changes(R"({"records":[],"cursor":1,"more":false,"recovery":"k"})")->recovery, "k");
  EXPECT_FALSE(changes(R"({"records":[{"id":"a"}],"cursor":1,"more":false})"));
  EXPECT_FALSE(changes(R"({"records":[],"more":false})"));

  auto pending = parse_body(as_bytes(R"([{"request_id":"r","name":"n","sign_pk":"a","seal_pk":"b","created":1}])"),
                            read_pending_list);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->at(0).proof, "");
  EXPECT_TRUE(parse_body(as_bytes("[]"), read_device_list)->empty());
  EXPECT_FALSE(parse_body(as_bytes(R"({"status":"pending","envelope":5})"), read_enroll_status));
  EXPECT_FALSE(parse_body(as_bytes(""), read_any));
}

TEST(Records, WrittenInOrder) {
  EXPECT_EQ(to_json(BootstrapReq{"t", "n", "s", "e"}).dump(), R"({"setup_token":"t","name":"n","sign_pk":"s","seal_pk":"e"})");
  EXPECT_EQ(to_json(PutRecordReq{2, true, "n", "c", 5}).dump(), R"({"rev":2,"deleted":true,"nonce":"n","ct":"c","epoch":5})");
  EXPECT_EQ(to_json(RecoveryEnrollReq{"n", "s", "e", "r"}).dump(), R"({"name":"n","sign_pk":"s","seal_pk":"e","recovery_pk":"r"})");
  EXPECT_EQ(to_json(DeviceInfo{"i", "n", "s", "e", 1, 2, false, true}).dump(),
            R"({"id":"i","name":"n","sign_pk":"s","seal_pk":"e","created":1,"last_seen":2,"revoked":false,"via_recovery":true})");
  RotateReq rot{"d", 3, {RecordWire{"a", 2, false, "n", "c", 0, 0}}, {{"x", "env"}}};
  EXPECT_EQ(to_json(rot).dump(),
            R"({"revoke":"d","from_epoch":3,"records":[{"id":"a","rev":2,"deleted":false,"nonce":"n","ct":"c","seq":0,"updated_at":0}],"envelopes":[{"device_id":"x","envelope":"env"}]})");
}

TEST(Replies, ServerError) {
  std::string html = "<html>" + std::string(294, 'x');
  struct Case {
    std::uint16_t status;
    std::string body, text;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":"bad signature"})", "this device is not allowed (revoked, unknown, or its clock is wrong)"},
      {403, R"({"error":"wrong setup token"})", "server said 403: wrong setup token"},
      {500, html, "server said 500: " + html.substr(0, 120)},
      {502, "\xff\xfe", "server said 502: \xef\xbf\xbd\xef\xbf\xbd"},
      {204, "", "server said 204: "},
      {400, R"({"error":1})", R"(server said 400: {"error":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_error(c.status, as_bytes(c.body)).text(), c.text) << c.status;
  // Characters, not bytes: 120 of them even when each takes two bytes.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(server_error(500, as_bytes(wide)).detail().size(), 240u);
}

TEST(Pass, EpochRuleAndConflictHelpers) {
  EXPECT_TRUE(check_epoch(3, 3));
  auto up = check_epoch(3, 5);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind(), SyncError::Kind::KeyRotated);
  EXPECT_EQ(up.error().epoch(), 5u);
  EXPECT_EQ(up.error().text(), "another device replaced the vault key: enter your passphrase to switch to the new one");
  EXPECT_EQ(check_epoch(5, 3).error().text(),
            "the sync server is behind this device (it may have been restored from an old backup), so nothing was sent");

  vault::Record a{"x", "session", Json{{"name", "web"}, {"info", {{"os", "linux"}}}}, 1};
  vault::Record b{"x", "session", Json{{"name", "web"}, {"info", {{"os", "bsd"}}}}, 2};
  EXPECT_TRUE(same_edit(a, b));
  b.data["host"] = "h";
  EXPECT_FALSE(same_edit(a, b));
  vault::Record c{"x", "macro", Json{{"name", "m"}, {"info", 1}}, 1};
  vault::Record d{"x", "macro", Json{{"name", "m"}, {"info", 2}}, 1};
  EXPECT_FALSE(same_edit(c, d));
  EXPECT_FALSE(same_edit(a, vault::Record{"x", "group", a.data, 1}));

  EXPECT_EQ(name_it(Json{{"name", "web"}, {"x", 1}}), (Json{{"name", "web (conflict copy)"}, {"x", 1}}));
  EXPECT_EQ(name_it(Json{{"name", 4}}), (Json{{"name", 4}}));
  EXPECT_EQ(name_it(Json::array({1})), Json::array({1}));
}

TEST(Identity, StoredForms) {
  TempDir dir;
  auto key = shared_key();
  TestVault tv(dir / "vault.json", key);
  vault::Vault& v = tv.raw();
  auto keys = *sync_proto::DeviceKeys::generate();

  EXPECT_FALSE(load_identity(v)->has_value());
  SyncState s{"https://h.example", "dev", "acct", "spk", 42, 3, {{"b", 2}, {"a", 7}}, 1700, "boom", "rk"};
  ASSERT_TRUE(save_identity(v, s, keys));
  auto back = load_identity(v);
  ASSERT_TRUE(back && *back);
  SyncState want = s;
  want.server_recovery.reset();
  EXPECT_EQ((*back)->state, want);
  EXPECT_EQ((*back)->keys.stored(), keys.stored());
  // Written byte for byte: every key always, an error that is not there as null, the memory-only
  // recovery key never.
  const std::pair<SyncState, std::string_view> written[] = {
      {s,
       R"({"server":"https://h.example","device_id":"dev","account_id":"acct","server_pk":"spk","cursor":42,"epoch":3,"synced":{"a":7,"b":2},"last_sync":1700,"last_error":"boom"})"},
      {SyncState{},
       R"({"server":"","device_id":"","account_id":"","server_pk":"","cursor":0,"epoch":0,"synced":{},"last_sync":0,"last_error":null})"},
      {SyncState{"s", "d", "a", "p", -1, 4294967295u, {{"z", 18446744073709551615u}}, -5, "", std::nullopt},
       R"({"server":"s","device_id":"d","account_id":"a","server_pk":"p","cursor":-1,"epoch":4294967295,"synced":{"z":18446744073709551615},"last_sync":-5,"last_error":""})"},
  };
  for (const auto& [state, text] : written) EXPECT_EQ(to_json(state).dump(), text);

  // Keys without a state, or a state without keys: not set up.
  ASSERT_TRUE(v.delete_local("sync-state"));
  EXPECT_FALSE(load_identity(v)->has_value());
  ASSERT_TRUE(save_state(v, s));
  for (std::size_t n : {63u, 65u}) {
    ASSERT_TRUE(v.put_local("sync-device-keys", Bytes(n, 1)));
    EXPECT_EQ(load_identity(v).error().text(), "vault error: malformed key or signature") << n;
  }
  ASSERT_TRUE(v.put_local("sync-device-keys", keys.stored().reveal()));
  ASSERT_TRUE(v.put_local("sync-state", as_bytes(R"({"server":"s","device_id":"d","account_id":"a","server_pk":"p","cursor":1,"synced":{},"last_sync":0})")));
  EXPECT_EQ((*load_identity(v))->state.epoch, 0u);
  ASSERT_TRUE(v.put_local("sync-state", as_bytes(R"({"server":"s","device_id":"d","account_id":"a","server_pk":"p","synced":{},"last_sync":0})")));
  auto no_cursor = load_identity(v);
  ASSERT_FALSE(no_cursor);
  EXPECT_EQ(no_cursor.error().kind(), SyncError::Kind::Vault);

  ASSERT_TRUE(forget_identity(v));
  EXPECT_FALSE(load_identity(v)->has_value());
  EXPECT_TRUE(forget_identity(v));  // nothing left to delete is no failure
}

TEST(Identity, RecoveryRecordStates) {
  TempDir dir;
  auto key = shared_key();
  TestVault tv(dir / "vault.json", key);
  vault::Vault& v = tv.raw();
  SyncState s;
  s.epoch = 4;
  EXPECT_EQ(*recovery_state(v, s), RecoveryState::None);

  Bytes secret(20);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
  std::string canonical = sync_proto::format_recovery_key(secret);
  std::string sloppy;
  for (char c : canonical) sloppy += c == '-' ? ' ' : static_cast<char>(std::tolower(c));

  ASSERT_TRUE(v.put("sync-recovery", "sync-recovery", Json::parse(to_json(RecoveryRecord{sloppy, 3, 1}).dump())));
  EXPECT_EQ(label(*recovery_state(v, s)), "stale");
  EXPECT_FALSE(recovery_key_text(v, s)->has_value());

  ASSERT_TRUE(v.put("sync-recovery", "sync-recovery", Json::parse(to_json(RecoveryRecord{sloppy, 4, 1}).dump())));
  EXPECT_EQ(label(*recovery_state(v, s)), "set");
  EXPECT_EQ(**recovery_key_text(v, s), canonical);

  ASSERT_TRUE(v.put("sync-recovery", "sync-recovery", Json{{"key", "SYNC-nope"}, {"epoch", 4}, {"created", 1}}));
  EXPECT_EQ(label(*recovery_state(v, s)), "stale");
  ASSERT_TRUE(v.put("sync-recovery", "note", Json{{"key", canonical}, {"epoch", 4}, {"created", 1}}));
  EXPECT_EQ(label(*recovery_state(v, s)), "none");
  ASSERT_TRUE(v.put("sync-recovery", "sync-recovery", Json{{"key", canonical}}));
  EXPECT_EQ(label(*recovery_state(v, s)), "none");
}
