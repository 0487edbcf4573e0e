// The account's computers through the dispatcher, against the fake sync server (one computer
// revoked there) and the fake meeting point (online states, the seen report) on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/tests/records_support.h"
#include "app/remote/devices.h"
#include "base/base64.h"
#include "fixtures/meeting_point.h"
#include "remote-host/unattended.h"
#include "sync-client/tests/support.h"
#include "vault/vault.h"

using namespace zd;
using namespace zd::testing;
using zd::remote::testing::MeetingPoint;
using zd::sync_client::testing::FakeServer;

namespace {

std::string pk_of(const sync_proto::DeviceKeys& k) {
  auto pk = k.sign_pk();
  return b64_encode(ByteView(pk.data(), pk.size()));
}
std::string seal_of(const sync_proto::DeviceKeys& k) {
  auto pk = k.seal_pk();
  return b64_encode(ByteView(pk.data(), pk.size()));
}

// Another computer of the account: its remote identity, and its sync device on the server.
struct Other {
  std::string name;
  sync_proto::DeviceKeys keys = *sync_proto::DeviceKeys::generate();
  std::string sync_device;
};

std::size_t seen_reports(const MeetingPoint& mp) {
  std::size_t n = 0;
  for (const auto& e : mp.log())
    if (e["path"] == "/v1/rc/seen") ++n;
  return n;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(RemoteDevices, ListsPrunesAndReportsPresence) {
  FakeServer sync_server;
  MeetingPoint mp;
  ScopedEnv env("ZAVIKTERM_SYNC_SERVER", mp.url());
  RecordsApp a;
  ASSERT_TRUE(a.call("sync_setup_first", Json{{"server", sync_server.base()},
                                              {"setupToken", "test-setup-token"},
                                              {"deviceName", "A"}}));

  auto add_sync = [&](const std::string& name, bool revoked) {
    auto keys = *sync_proto::DeviceKeys::generate();
    Json r = sync_server.control("/_test/device", Json{{"name", name}, {"sign_pk", pk_of(keys)},
                                                       {"seal_pk", seal_of(keys)}, {"revoked", revoked}});
    return r.value("id", "");
  };
  Other beta{"beta"}, gamma{"gamma"}, alpha{"Alpha"};
  beta.sync_device = add_sync("beta", false);
  gamma.sync_device = add_sync("gamma", true);  // left the account
  for (const Other* o : {&beta, &gamma, &alpha}) {
    remote::DeviceRecord r{o->name, pk_of(o->keys), seal_of(o->keys), o == &beta, "Debian", "Box", "1.0", o->sync_device};
    auto id = *a.with_vault([&](vault::Vault& v) { return v.blind_id(remote::DEVICE_KIND, r.sign_pk); });
    a.put(id, remote::DEVICE_KIND, Json(remote::to_json(r)));
  }
  mp.admin("device", {{"sign_pk", pk_of(beta.keys)}, {"online", true}, {"country", "DE"}, {"last_seen", 1700000000}});
  mp.admin("device", {{"sign_pk", pk_of(alpha.keys)}, {"online", false}, {"running", true}, {"last_seen", 5}});
  std::int64_t now = remote::now();
  remote::save_trust(a.state(), pk_of(beta.keys), now + 3600);
  remote::save_trust(a.state(), pk_of(alpha.keys), now - 1);
  remote::save_password(a.state(), pk_of(beta.keys), "Beta-password-1");

  // The sync server fails once: nothing is dropped then.
  sync_server.faults(Json::array({{{"path", "/v1/devices"}, {"status", 500}, {"body", "{}"}, {"count", 1}}}));
  auto first = a.call("remote_devices");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 4u);

  auto rows = a.call("remote_devices");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u) << rows->dump();
  auto keys = remote::identity(a.state());
  ASSERT_TRUE(keys);
  const Json& me = (*rows)[0];
  EXPECT_TRUE(me["me"].get<bool>());
  EXPECT_EQ(me["sign_pk"], pk_of(*keys));
  EXPECT_FALSE(me["password_saved"].get<bool>());
  EXPECT_EQ((*rows)[1]["name"], "Alpha");
  EXPECT_EQ((*rows)[2]["name"], "beta");
  // Values from the record, the meeting point, the trust file and the vault.
  const Json& b = (*rows)[2];
  EXPECT_EQ(b["sign_pk"], pk_of(beta.keys));
  EXPECT_TRUE(b["unattended"].get<bool>());
  EXPECT_EQ(b["os"], "Debian");
  EXPECT_TRUE(b["online"].get<bool>());
  EXPECT_TRUE(b["running"].get<bool>());
  EXPECT_EQ(b["last_seen"], 1700000000);
  EXPECT_EQ(b["country"], "DE");
  EXPECT_FALSE(b["me"].get<bool>());
  EXPECT_EQ(b["trusted_until"], now + 3600);
  EXPECT_TRUE(b["password_saved"].get<bool>());
  const Json& al = (*rows)[1];
  EXPECT_FALSE(al["online"].get<bool>());
  EXPECT_TRUE(al["running"].get<bool>());
  EXPECT_EQ(al["country"], "");
  EXPECT_EQ(al["trusted_until"], 0);  // ended
  EXPECT_FALSE(al["password_saved"].get<bool>());

  // gamma's record is gone from the vault; the computers that may ask are the three left.
  auto live = remote::account_records(a.state());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 3u);
  for (const auto& r : *live) EXPECT_NE(r.name, "gamma");
  auto peers = unattended::load_peers(remote::data_dir(a.state()));
  ASSERT_EQ(peers.size(), 3u);
  for (const auto& p : peers) EXPECT_NE(p.name, "gamma");

  // One seen report for the marker that publishing made.
  EXPECT_EQ(read_file(remote::data_dir(a.state()) / std::string(remote::PRESENCE_FILE)), "1");
  ASSERT_TRUE(term::test::wait_until([&] { return seen_reports(mp) >= 1; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen_reports(mp), 1u);
}

TEST(RemoteDevices, MeetingPointDownLosesOnlyTheOnlineStates) {
  MeetingPoint mp;
  ScopedEnv env("ZAVIKTERM_SYNC_SERVER", mp.url());
  RecordsApp a;
  mp.fault("/v1/rc/status", 503, R"({"error":"down"})", "application/json");
  auto rows = a.call("remote_devices");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0]["online"].get<bool>());
  EXPECT_EQ(seen_reports(mp), 0u);  // sync is not set up: no presence
  EXPECT_FALSE(fs::exists(remote::data_dir(a.state()) / std::string(remote::PRESENCE_FILE)));

  ScopedEnv bad("ZAVIKTERM_SYNC_SERVER", "ftp://example.org");
  EXPECT_EQ(a.call("remote_devices").error(), "the meeting point must be an https:// address");
}

// A record whose key does not decode to 32 bytes (another device's, as sync brought it) is listed
// but never sent to the meeting point; the status request carries only real keys.
TEST(RemoteDevices, KeysThatDoNotDecodeAreNotAsked) {
  MeetingPoint mp;
  ScopedEnv env("ZAVIKTERM_SYNC_SERVER", mp.url());
  RecordsApp a;
  for (const std::string& pk : {std::string("not base64!"), b64_encode(as_bytes(std::string(31, 'k')))}) {
    remote::DeviceRecord r{"odd " + std::to_string(pk.size()), pk, pk, false, "", "", "", ""};
    auto id = *a.with_vault([&](vault::Vault& v) { return v.blind_id(remote::DEVICE_KIND, r.sign_pk); });
    a.put(id, remote::DEVICE_KIND, Json(remote::to_json(r)));
  }
  auto rows = a.call("remote_devices");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 3u);
  auto keys = remote::identity(a.state());
  std::size_t asked = 0;
  for (const auto& e : mp.log()) {
    if (e["path"] != "/v1/rc/status") continue;
    ++asked;
    auto body = Json::parse(e["body"].get<std::string>());
    EXPECT_EQ(body["keys"], Json::array({pk_of(*keys)}));
  }
  EXPECT_EQ(asked, 1u);
}
