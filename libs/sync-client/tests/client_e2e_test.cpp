// The client against the fake sync server on loopback, which checks every signature: requests as
// sent, replies as read, the transport's limits, the first device and the record pass.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "sync-client/address.h"
#include "sync-client/bootstrap.h"
#include "sync-client/client.h"
#include "sync-client/identity.h"
#include "sync-client/pass.h"
#include "sync-client/recovery.h"
#include "sync-client/tests/support.h"
#include "sync-client/trusted.h"
#include "sync-proto/codes.h"

using namespace zd;
using namespace zd::sync_client;
using namespace zd::sync_client::testing;
using term::test::ScopedEnv;

namespace {

std::string header(const Json& entry, const std::string& name) {
  for (const auto& h : entry.at("headers"))
    if (h[0] == name) return h[1];
  return "";
}

// The requests of the log whose path starts with `prefix`.
std::vector<Json> requests(FakeServer& s, const std::string& prefix) {
  std::vector<Json> out;
  for (const auto& e : s.log())
    if (e.at("path").get<std::string>().starts_with(prefix)) out.push_back(e);
  return out;
}

// One device of the account: its vault (all devices share one vault key) and its identity.
struct Device {
  TempDir dir;
  std::array<std::uint8_t, 32> key = shared_key();
  TestVault vault{dir / "vault.json", key};
  SyncState state;
  std::optional<sync_proto::DeviceKeys> keys;

  Client client() {
    auto c = Client::make(state, *sync_proto::DeviceKeys::from_stored(keys->stored().reveal()));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  SResult<SyncReport> sync() {
    Client c = client();
    return sync_once(c, vault, state);
  }
  void put(const std::string& id, std::string_view kind, const Json& data) {
    ASSERT_TRUE(vault.raw().put(id, kind, data));
  }
  std::optional<vault::Record> get(const std::string& id) { return *vault.raw().get(id); }
};

// The first device, set up through the first-device flow.
std::unique_ptr<Device> first_device(FakeServer& server) {
  auto d = std::make_unique<Device>();
  auto s = bootstrap(server.base(), "test-setup-token", "First", d->vault.raw());
  EXPECT_TRUE(s) << s.error().text();
  auto id = load_identity(d->vault.raw());
  EXPECT_TRUE(id && *id);
  d->state = (*id)->state;
  d->keys.emplace(std::move((*id)->keys));
  return d;
}

// Another device of the account that already holds the vault key.
std::unique_ptr<Device> second_device(FakeServer& server, const Device& first) {
  auto d = std::make_unique<Device>();
  d->keys.emplace(*sync_proto::DeviceKeys::generate());
  d->state = first.state;
  d->state.device_id = server.add_device("Second", *d->keys);
  d->state.cursor = 0;
  d->state.synced.clear();
  EXPECT_TRUE(save_identity(d->vault.raw(), d->state, *d->keys));
  return d;
}

}  // namespace

TEST(Server, InfoChecks) {
  FakeServer server;
  auto info = server_info(server.base() + "/");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->open_for_bootstrap);
  EXPECT_TRUE(sync_proto::unb64_32(info->signing_pk));

  struct Case {
    int status;
    std::string body, text;
  };
  const std::vector<Case> cases = {
      {204, "", "server said 204: "},
      {200, R"({"server":"zavik-sync ","version":"1","signing_pk":"k","kid":"a","open_for_bootstrap":true})",
       "that address is not a Zavik Deck sync server"},
      {200, "<html>hello</html>", "that address is not a Zavik Deck sync server"},
      {503, R"({"error":"down for maintenance"})", "server said 503: down for maintenance"},
  };
  for (const auto& c : cases) {
    server.faults(Json::array({{{"path", "/v1/info"}, {"status", c.status}, {"body", c.body}}}));
    auto r = server_info(server.base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(Server, FirstDevice) {
  FakeServer server;
  Device d;
  auto s = bootstrap(server.base(), "  test-setup-token \n", " My Laptop ", d.vault.raw());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->server, server.base());
  EXPECT_EQ(s->epoch, 0u);
  EXPECT_EQ(s->cursor, 0);
  EXPECT_FALSE(s->device_id.empty());
  EXPECT_FALSE(s->account_id.empty());
  EXPECT_EQ(s->server_pk, server_info(server.base())->signing_pk);
  auto sent = requests(server, "/v1/bootstrap");
  ASSERT_EQ(sent.size(), 1u);
  auto body = Json::parse(sent[0].at("body").get<std::string>());
  EXPECT_EQ(body.at("setup_token"), "test-setup-token");
  EXPECT_EQ(body.at("name"), " My Laptop ");
  EXPECT_EQ(header(sent[0], "x-sig"), "");  // unsigned
  auto stored = load_identity(d.vault.raw());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, *s);

  // The account has a device now: a second first device is refused and nothing is stored.
  Device other;
  auto again = bootstrap(server.base(), "test-setup-token", "Other", other.vault.raw());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "this server already has a first device; join it from that device instead");
  EXPECT_FALSE(load_identity(other.vault.raw())->has_value());
}

TEST(Server, WrongTokenStoresNothing) {
  FakeServer server;
  Device d;
  auto s = bootstrap(server.base(), "nope", "x", d.vault.raw());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "server said 403: wrong setup token");
  EXPECT_FALSE(load_identity(d.vault.raw())->has_value());
}

TEST(Server, SignedRequestsAsSent) {
  FakeServer server;
  auto a = first_device(server);
  Client c = a->client();
  server.clear_log();

  auto devices = c.json("GET", "/v1/devices", std::nullopt, read_device_list);
  ASSERT_TRUE(devices) << devices.error().text();  // the server checked the signature
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->at(0).id, a->state.device_id);

  auto r = c.json("POST", "/v1/enroll/abc/reject", std::nullopt, read_any);
  EXPECT_EQ(r.error().text(), "server said 404: no such request");
  auto page = c.call("GET", "/v1/changes?since=0&limit=500", {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);  // signed with its query

  auto log = server.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].at("body"), "");
  EXPECT_EQ(log[1].at("body"), "null");
  std::vector<std::string> names;
  for (const auto& h : log[0].at("headers")) names.push_back(h[0]);
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("x-device"), pos("x-ts"));
  EXPECT_LT(pos("x-ts"), pos("x-nonce"));
  EXPECT_LT(pos("x-nonce"), pos("x-sig"));
  EXPECT_EQ(header(log[0], "content-type"), "application/json");
  EXPECT_EQ(header(log[0], "x-device"), a->state.device_id);
  EXPECT_NE(header(log[0], "x-nonce"), header(log[2], "x-nonce"));

  // Another key under this device's id is refused by the server.
  auto forged = Client::make(a->state, *sync_proto::DeviceKeys::generate());
  auto refused = forged->json("GET", "/v1/devices", std::nullopt, read_device_list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::NotAllowed);
}

TEST(Server, RepliesThatAreNotSuccess) {
  FakeServer server;
  auto a = first_device(server);
  Client c = a->client();
  std::string html = "<!doctype html><html><body>" + std::string(273, 'x');
  struct Case {
    Json rule;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"path", "/v1/devices"}, {"status", 302}, {"body", ""}, {"headers", {{"Location", server.base() + "/v1/info"}}}},
       "server said 302: "},
      {{{"path", "/v1/devices"}, {"status", 500}, {"body", html}, {"headers", {{"Content-Type", "text/html"}}}},
       "server said 500: " + html.substr(0, 120)},
      {{{"path", "/v1/devices"}, {"status", 401}, {"body", R"({"error":"clock skew"})"}},
       "this device is not allowed (revoked, unknown, or its clock is wrong)"},
      {{{"path", "/v1/devices"}, {"status", 200}, {"body", ""}}, "unexpected server reply: "},
      {{{"path", "/v1/devices"}, {"status", 200}, {"body", R"([{"id":"x"}])"}},
       "unexpected server reply: missing field `name`"},
  };
  for (const auto& k : cases) {
    server.faults(Json::array({k.rule}));
    server.clear_log();
    auto r = c.json("GET", "/v1/devices", std::nullopt, read_device_list);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(k.text)) << r.error().text();
    EXPECT_EQ(server.log().size(), 1u) << "one request, nothing followed";
  }
}

TEST(Server, BodyLimitAndTls) {
  FakeServer server;
  for (auto [size, ok] : {std::pair{MAX_REPLY_BYTES, true}, std::pair{MAX_REPLY_BYTES + 1, false}}) {
    server.faults(Json::array({{{"path", "/v1/info"}, {"status", 200}, {"body", "x"}, {"repeat", size}}}));
    Agent agent;
    auto r = agent.send(*build_request("GET", server.base() + "/v1/info", {}, Signing{}));
    EXPECT_EQ(r.has_value(), ok) << size;
    if (ok) {
      EXPECT_EQ(r->body.size(), size);
    } else {
      EXPECT_EQ(r.error().kind(), SyncError::Kind::Network);
    }
  }

  TempDir certs;
  FakeServer tls({"--tls", certs.path().string()});
  auto info = server_info("https://127.0.0.1:" + std::to_string(tls.port()));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), SyncError::Kind::Network);
  EXPECT_TRUE(info.error().text().starts_with("network error: ")) << info.error().text();
}

TEST(Server, ProxyFromTheEnvironment) {
  FakeServer server;
  // Nothing listens here: only the proxy can answer.
  std::string target = "http://127.0.0.1:" + std::to_string(term::test::free_port());
  for (const char* n : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy"})
    unsetenv(n);
  {
    ScopedEnv proxy("http_proxy", server.base());
    auto info = server_info(target);
    ASSERT_TRUE(info) << info.error().text();
    auto log = server.log();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().at("proxied").get<bool>());
    {
      ScopedEnv bypass("NO_PROXY", "127.0.0.1");
      auto direct = server_info(target);
      ASSERT_FALSE(direct);
      EXPECT_EQ(direct.error().kind(), SyncError::Kind::Network);
    }
    {
      // The earlier name wins: a dead proxy in ALL_PROXY is used, not the working one.
      ScopedEnv first("ALL_PROXY", target);
      EXPECT_FALSE(server_info(target));
    }
  }
  auto none = server_info(target);
  EXPECT_FALSE(none);
}

TEST(Pass, TwoDevicesAndPages) {
  FakeServer server;
  auto a = first_device(server);
  auto b = second_device(server, *a);
  for (int i = 0; i < 5; ++i) a->put("rec" + std::to_string(i), "macro", Json{{"name", "m" + std::to_string(i)}});
  auto pushed = a->sync();
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_EQ(pushed->pushed, 5u);
  EXPECT_EQ(a->state.synced.size(), 5u);
  EXPECT_GT(a->state.last_sync, 0);
  auto again = a->sync();
  EXPECT_EQ(again->pushed, 0u);  // synced revisions are not sent again
  EXPECT_EQ(again->pulled, 0u);

  server.control("/_test/state", Json{{"page_max", 2}});
  server.clear_log();
  auto pulled = b->sync();
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_EQ(pulled->pulled, 5u);
  EXPECT_EQ(pulled->pushed, 0u);
  EXPECT_EQ(requests(server, "/v1/changes").size(), 3u);
  EXPECT_EQ(b->state.cursor, 5);
  EXPECT_EQ(b->get("rec3")->data, (Json{{"name", "m3"}}));
  EXPECT_EQ(b->state.synced.at("rec3"), 1u);

  // The first device pulls its own records back as stale: no counts, nothing sent.
  a->state.cursor = 0;
  a->state.synced.erase("rec0");
  auto stale = a->sync();
  EXPECT_EQ(stale->pulled, 0u);
  EXPECT_EQ(stale->pushed, 0u);
  EXPECT_EQ(a->state.synced.at("rec0"), 1u);  // same revision, no entry: it gets one

  // Something the vault cannot open is counted and left alone.
  Client c = a->client();
  PutRecordReq junk{1, false, b64_encode(Bytes(24, 1)), b64_encode(Bytes(40, 2)), 0};
  ASSERT_EQ(c.call("PUT", "/v1/records/junk", to_bytes(to_json(junk).dump()))->status, 200);
  auto bad = b->sync();
  EXPECT_EQ(bad->invalid, 1u);
  EXPECT_FALSE(b->state.synced.contains("junk"));
  EXPECT_FALSE(b->get("junk"));
}

TEST(Pass, Conflicts) {
  FakeServer server;
  auto a = first_device(server);
  auto b = second_device(server, *a);
  a->put("web", "session", Json{{"name", "web"}, {"host", "h1"}});
  a->put("gone", "macro", Json{{"name", "old"}});
  a->put("info", "session", Json{{"name", "db"}, {"host", "d"}});
  a->put("tomb", "macro", Json{{"name", "t"}});
  ASSERT_TRUE(a->sync());
  ASSERT_TRUE(b->sync());

  // Both edit "web"; both change only "info" of "info"; A deletes "tomb" while B edits it;
  // B deletes "gone" while A edits it.
  a->put("web", "session", Json{{"name", "web"}, {"host", "from-a"}});
  b->put("web", "session", Json{{"name", "web"}, {"host", "from-b"}});
  a->put("info", "session", Json{{"name", "db"}, {"host", "d"}, {"info", {{"os", "a"}}}});
  b->put("info", "session", Json{{"name", "db"}, {"host", "d"}, {"info", {{"os", "b"}}}});
  ASSERT_TRUE(a->vault.raw().delete_record("tomb"));
  b->put("tomb", "macro", Json{{"name", "t2"}});
  a->put("gone", "macro", Json{{"name", "new"}});
  ASSERT_TRUE(b->vault.raw().delete_record("gone"));
  ASSERT_TRUE(a->sync());

  auto r = b->sync();
  ASSERT_TRUE(r) << r.error().text();
  // Pulled first: the server's newer copies win for every record B had not yet sent; B's own edits
  // of the same revision come back as conflicts.
  auto copies = [&](Device& d) {
    std::vector<std::string> names;
    for (const auto& s : d.vault.raw().sealed_records()) {
      auto rec = d.get(s.id);
      if (rec && rec->data.is_object() && rec->data.value("name", "").ends_with(" (conflict copy)"))
        names.push_back(rec->data.value("name", "") + "=" + rec->data.value("host", ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(b->get("web")->data.at("host"), "from-a");
  EXPECT_EQ(b->get("info")->data.at("info").at("os"), "a");
  EXPECT_EQ(b->get("gone")->data.at("name"), "new");
  std::vector<std::string> want = {"t2 (conflict copy)=", "web (conflict copy)=from-b"};
  EXPECT_EQ(copies(*b), want);
  EXPECT_EQ(r->conflicts, 3u);  // web and tomb made copies, gone undid a local deletion
  EXPECT_EQ(r->pushed, 2u);     // the two copies, in the next cycle
  EXPECT_EQ(r->invalid, 0u);

  ASSERT_TRUE(a->sync());
  EXPECT_EQ(copies(*a), want);
}

TEST(Pass, RefusalsAndEpochs) {
  FakeServer server;
  auto a = first_device(server);
  a->put("big", "macro", Json{{"name", "big"}});
  server.faults(Json::array({{{"method", "PUT"}, {"path", "/v1/records/big"}, {"status", 413}, {"body", "{}"}, {"count", 1}}}));
  auto r = a->sync();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_EQ(a->state.synced.at("big"), 1u);
  server.clear_log();
  ASSERT_TRUE(a->sync());
  EXPECT_TRUE(requests(server, "/v1/records/").empty());  // not offered again until it changes

  struct Case {
    std::string body;
    std::string text;
    std::optional<std::uint32_t> rotated;
  };
  const std::vector<Case> cases = {
      {R"({"error":"epoch moved"})", "", 1},
      {"not json", "", 1},
      {R"({"error":"epoch moved","epoch":-3})", "", 1},
      {R"({"error":"epoch moved","epoch":7})", "", 7},
      {R"({"error":"epoch moved","epoch":0})", "server said 412: epoch moved", std::nullopt},
  };
  for (const auto& c : cases) {
    a->put("big", "macro", Json{{"name", "bigger"}});
    server.faults(Json::array({{{"method", "PUT"}, {"status", 412}, {"body", c.body}}}));
    auto e = a->sync();
    ASSERT_FALSE(e) << c.body;
    if (c.rotated) {
      EXPECT_EQ(e.error().kind(), SyncError::Kind::KeyRotated) << c.body;
      EXPECT_EQ(e.error().epoch(), *c.rotated);
    } else {
      EXPECT_EQ(e.error().text(), c.text);
    }
  }
  server.faults(Json::array());
  a->put("seen", "macro", Json{{"name", "s"}});
  ASSERT_TRUE(a->sync());

  // A change page from a server ahead of this device: nothing applied, cursor kept, nothing sent.
  auto b = second_device(server, *a);
  b->put("local", "macro", Json{{"name", "l"}});
  server.control("/_test/state", Json{{"epoch", 2}});
  server.clear_log();
  auto ahead = b->sync();
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().kind(), SyncError::Kind::KeyRotated);
  EXPECT_EQ(b->state.cursor, 0);
  EXPECT_FALSE(b->get("seen"));
  EXPECT_TRUE(requests(server, "/v1/records/").empty());

  // A server rolled back behind this device.
  b->state.epoch = 3;
  auto behind = b->sync();
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().text(),
            "the sync server is behind this device (it may have been restored from an old backup), so nothing was sent");
}

// Only a recovery key this device made is sent: the record is any key holder's to write.
TEST(Pass, RecoveryEnvelopeUploadedOnce) {
  FakeServer server;
  auto a = first_device(server);
  Bytes secret(20, 9);
  a->put("sync-recovery", "sync-recovery",
         Json::parse(to_json(RecoveryRecord{sync_proto::format_recovery_key(secret), 0, 1}).dump()));
  ASSERT_TRUE(a->sync());
  Client c = a->client();
  EXPECT_FALSE(*ensure_recovery(c, a->vault, a->state));
  ASSERT_TRUE(note_recovery_made(a->vault.raw(),
                                 b64_encode(sync_proto::recovery_keys(secret).device_keys().sign_pk()), 0));
  auto sent = ensure_recovery(c, a->vault, a->state);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(*sent);
  ASSERT_TRUE(a->sync());  // the page now reports the server's recovery key
  EXPECT_FALSE(*ensure_recovery(c, a->vault, a->state));
  a->vault.reachable = false;
  EXPECT_EQ(ensure_recovery(c, a->vault, a->state).error().text(), "vault error: the vault is locked");
}

// A conflict answer about another record than the one sent is a protocol error: neither record
// changes, and the one sent stays unsynced, to be offered again.
TEST(Pass, ConflictAnswerAboutAnotherRecordIsRefused) {
  FakeServer server;
  auto a = first_device(server);
  auto b = second_device(server, *a);
  a->put("x", "macro", Json{{"name", "x1"}});
  a->put("y", "macro", Json{{"name", "y1"}});
  ASSERT_TRUE(a->sync());
  ASSERT_TRUE(b->sync());
  a->put("x", "macro", Json{{"name", "x from a"}});
  ASSERT_TRUE(a->sync());

  // B does not see A's edit before it uploads its own, so the server answers with a conflict,
  // and that answer names "y".
  b->put("x", "macro", Json{{"name", "x from b"}});
  Json empty{{"records", Json::array()}, {"cursor", b->state.cursor}, {"more", false}, {"epoch", 0}};
  server.faults(Json::array({{{"path", "/v1/changes"}, {"status", 200}, {"body", empty.dump()}, {"count", 1}}}));
  server.control("/_test/state", Json{{"flags", {{"swap_conflict_id", true}}}});
  auto y_before = b->vault.raw().file().records.at("y");
  auto r = b->sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the server answered a conflict with another record than the one sent, so nothing of it was applied");
  EXPECT_EQ(b->vault.raw().file().records.at("y"), y_before);
  EXPECT_EQ(b->get("x")->data.at("name"), "x from b");
  EXPECT_EQ(b->state.synced.at("x"), 1u);
  EXPECT_EQ(b->vault.raw().sealed_records().size(), 2u);  // no copy either

  server.control("/_test/state", Json{{"flags", Json::object()}});
  auto settled = b->sync();
  ASSERT_TRUE(settled) << settled.error().text();
  EXPECT_EQ(settled->conflicts, 1u);
  EXPECT_EQ(b->get("x")->data.at("name"), "x from a");
}

// A server that always answers that more changes follow: a cursor that stays ends the pass at the
// first such page, one that creeps on ends it at the page bound; nothing is pushed either way.
TEST(Pass, EndlessMoreEndsThePass) {
  FakeServer server;
  auto a = first_device(server);
  a->put("x", "macro", Json{{"name", "x"}});
  struct Case {
    std::string mode;
    std::size_t pages;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"stuck", 1, "the sync server keeps answering that more changes follow without moving on, so the sync was stopped"},
      {"creep", static_cast<std::size_t>(MAX_PAGES),
       "the sync server keeps sending pages of changes, far more than an account holds, so the sync was stopped"},
  };
  for (const auto& c : cases) {
    server.control("/_test/state", Json{{"flags", {{"endless_more", c.mode}}}});
    server.clear_log();
    auto r = a->sync();
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(requests(server, "/v1/changes").size(), c.pages) << c.mode;
    EXPECT_TRUE(requests(server, "/v1/records/").empty()) << c.mode;
  }
  server.control("/_test/state", Json{{"flags", Json::object()}});
  auto ok = a->sync();
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->pushed, 1u);
}

namespace {

// Records sealed under the shared key put straight into the server's store, as uploads by another
// device would leave them.
void seed(FakeServer& server, int n, int first = 0) {
  auto key = shared_key();
  Json records = Json::array();
  for (int i = first; i < first + n; ++i) {
    std::string id = "seed" + std::to_string(i);
    auto blob = vault::seal_record(key, id, 1, "macro", Json{{"name", "m" + std::to_string(i)}, {"pad", std::string(200, 'x')}});
    records.push_back({{"id", id}, {"rev", 1}, {"deleted", false}, {"nonce", blob->nonce}, {"ct", blob->ct}});
  }
  server.control("/_test/records", Json{{"records", records}});
}

// Bytes this process has handed to write calls so far (files and sockets alike).
std::uint64_t written() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return 0;
}

}  // namespace

// A first pull writes the vault file once, not once per record (nor once per page: both grow with
// the square of the records); a pull whose write fails leaves nothing of itself behind, in memory
// or on disk, and the cursor where it was.
TEST(Pass, FirstPullWritesTheVaultOnce) {
  FakeServer server;
  auto a = first_device(server);
  auto b = second_device(server, *a);
  seed(server, 3000);
  server.control("/_test/state", Json{{"page_max", 200}});
  std::uint64_t before = written();
  auto r = b->sync();
  ASSERT_TRUE(r) << r.error().text();
  std::uint64_t spent = written() - before;
  EXPECT_EQ(r->pulled, 3000u);
  auto file = std::filesystem::file_size(b->dir / "vault.json");
  // Fifteen pages of 200, written once at the end; the requests besides.
  EXPECT_LT(spent, file + file / 2) << "file " << file;

  server.control("/_test/state", Json{{"page_max", nullptr}});
  seed(server, 200, 3000);
  std::filesystem::create_directory(b->dir / "vault.tmp");  // the next write cannot happen
  auto records_before = b->vault.raw().file().records;
  auto cursor = b->state.cursor;
  auto failed = b->sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Vault);
  EXPECT_EQ(b->vault.raw().file().records, records_before);
  EXPECT_EQ(b->state.cursor, cursor);
  EXPECT_FALSE(b->state.synced.contains("seed3000"));
  EXPECT_EQ(open_unlocked(b->dir / "vault.json", b->key).file().records, records_before);
  std::filesystem::remove(b->dir / "vault.tmp");
  auto rest = b->sync();
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->pulled, 200u);
}

// An edit made elsewhere while this device holds edits of the same record it has not sent yet is a
// conflict whatever the revision numbers: the server's copy wins and ours stays as a copy. Before,
// a lower incoming number was taken for stale and our upload overwrote the other edit everywhere.
TEST(Pass, ConcurrentEditsConflictWhateverTheRevisions) {
  struct Case {
    std::string name;
    int a_edits;        // edits on A before it syncs; 0: A deletes after one edit
    int b_edits;        // edits on B, synced first
    std::size_t copies;  // conflict copies A makes
  };
  const std::vector<Case> cases = {
      {"A two edits, B one", 2, 1, 1},
      {"A one edit, B two", 1, 2, 1},
      {"A edits then deletes, B edits", 0, 1, 0},
  };
  for (const auto& c : cases) {
    FakeServer server;
    auto a = first_device(server);
    auto b = second_device(server, *a);
    a->put("x", "macro", Json{{"name", "x"}, {"v", 0}});
    ASSERT_TRUE(a->sync());
    ASSERT_TRUE(b->sync());
    for (int i = 1; i <= c.b_edits; ++i) b->put("x", "macro", Json{{"name", "x"}, {"v", "b" + std::to_string(i)}});
    ASSERT_TRUE(b->sync());
    if (c.a_edits == 0) {
      a->put("x", "macro", Json{{"name", "x"}, {"v", "a1"}});
      ASSERT_TRUE(a->vault.raw().delete_record("x"));
    }
    for (int i = 1; i <= c.a_edits; ++i) a->put("x", "macro", Json{{"name", "x"}, {"v", "a" + std::to_string(i)}});

    auto r = a->sync();
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->conflicts, 1u) << c.name;
    Json b_last{{"name", "x"}, {"v", "b" + std::to_string(c.b_edits)}};
    ASSERT_TRUE(a->get("x")) << c.name;
    EXPECT_EQ(a->get("x")->data, b_last) << c.name;
    ASSERT_TRUE(b->sync());
    EXPECT_EQ(b->get("x")->data, b_last) << c.name;  // the other device's edit survives on both
    std::size_t copies = 0;
    for (const auto& s : b->vault.raw().sealed_records())
      if (auto rec = b->get(s.id); rec && rec->data.value("name", "") == "x (conflict copy)") {
        ++copies;
        EXPECT_EQ(rec->data.at("v"), "a" + std::to_string(c.a_edits)) << c.name;
      }
    EXPECT_EQ(copies, c.copies) << c.name;
  }
}
