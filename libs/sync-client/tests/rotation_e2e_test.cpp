// Removing a device and changing the vault key against the fake sync server: the order of steps,
// the devices that may receive the new key, catching up on other devices, and the recovery key
// text kept when a later step fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/base64.h"
#include "sync-client/bootstrap.h"
#include "sync-client/pass.h"
#include "sync-client/rotation.h"
#include "sync-client/trusted.h"
#include "sync-client/tests/support.h"
#include "sync-proto/codes.h"

using namespace zd;
using namespace zd::sync_client;
using namespace zd::sync_client::testing;

namespace {

const std::string PASS = "test passphrase";

struct Device {
  TempDir dir;
  std::array<std::uint8_t, 32> key = shared_key();
  TestVault vault{dir / "vault.json", key};
  SyncState state;
  std::optional<sync_proto::DeviceKeys> keys;
  Client client() { return std::move(*Client::make(state, *sync_proto::DeviceKeys::from_stored(keys->stored().reveal()))); }
  SResult<SyncReport> sync() {
    Client c = client();
    return sync_once(c, vault, state);
  }
  TrustedDevice trusted() const { return trusted_self(state.device_id, *keys); }
};

struct Account {
  FakeServer server;
  std::vector<std::unique_ptr<Device>> devices;

  Account(int n) {
    auto a = std::make_unique<Device>();
    EXPECT_TRUE(bootstrap(server.base(), "test-setup-token", "A", a->vault.raw()));
    auto id = std::move(**load_identity(a->vault.raw()));
    a->state = id.state;
    a->keys.emplace(std::move(id.keys));
    devices.push_back(std::move(a));
    for (int i = 1; i < n; ++i) add(true);
  }
  // Another device holding the key; `trusted`: the first device let it in.
  Device& add(bool trusted) {
    auto d = std::make_unique<Device>();
    d->keys.emplace(*sync_proto::DeviceKeys::generate());
    d->state = devices[0]->state;
    d->state.device_id = server.add_device("D" + std::to_string(devices.size()), *d->keys);
    d->state.cursor = 0;
    d->state.synced.clear();
    if (trusted) {  // as an approval by the first device does
      EXPECT_TRUE(trust_device(devices[0]->vault.raw(), d->trusted()));
      EXPECT_TRUE(add_root(d->vault.raw(), b64_encode(devices[0]->keys->sign_pk())));
    }
    devices.push_back(std::move(d));
    return *devices.back();
  }
  Device& operator[](std::size_t i) { return *devices[i]; }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : server.log())
      if (e.at("path").get<std::string>().starts_with(prefix)) ++n;
    return n;
  }
};

bool vouches_for(Device& d, const std::string& id) {
  auto all = trusted_devices(d.vault.raw());
  EXPECT_TRUE(all);
  return std::any_of(all->begin(), all->end(), [&](const TrustedDevice& t) { return t.device_id == id; });
}

KeyChange remove(Device& d, const std::string& id, const std::string& pass = PASS) {
  Client c = d.client();
  return rotate_and_remove(c, d.vault, d.state, pass, id);
}

KeyChange catch_up(Device& d) {
  Client c = d.client();
  return catch_up_rotations(c, d.vault, d.state, PASS);
}

}  // namespace

TEST(Rotation, RemoveAndCatchUp) {
  Account acct(3);
  Device &a = acct[0], &b = acct[1], &c = acct[2];
  ASSERT_TRUE(a.vault.raw().put("rec", "macro", Json{{"name", "m"}}));
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());

  KeyChange self = remove(a, a.state.device_id);
  EXPECT_EQ(self.error->text(), "this is the device you are using; disconnect it instead of removing it");
  acct.server.clear_log();
  KeyChange wrong = remove(a, c.state.device_id, "not it at all");
  EXPECT_EQ(wrong.error->text(), "that is not your passphrase");
  EXPECT_TRUE(acct.server.log().empty());
  EXPECT_EQ(remove(a, "nobody").error->text(), "that device is not on the account (any more)");

  KeyChange done = remove(a, c.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  ASSERT_TRUE(done.recovery);
  EXPECT_EQ(a.state.epoch, 1u);
  EXPECT_EQ(a.state.synced.at("rec"), 2u);
  EXPECT_FALSE(vouches_for(a, c.state.device_id));
  EXPECT_TRUE(vouches_for(a, a.state.device_id));  // the remover vouches for itself
  ASSERT_TRUE(a.sync());

  auto stopped = b.sync();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), SyncError::Kind::KeyRotated);
  KeyChange caught = catch_up(b);
  ASSERT_FALSE(caught.error) << caught.error->text();
  EXPECT_TRUE(caught.recovery);
  EXPECT_EQ(b.state.epoch, 1u);
  auto again = b.sync();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(b.vault.raw().get("rec")->value().data, (Json{{"name", "m"}}));
  EXPECT_FALSE(catch_up(b).recovery);  // nothing left to apply

  EXPECT_EQ(c.sync().error().kind(), SyncError::Kind::NotAllowed);
  EXPECT_EQ(remove(a, c.state.device_id).error->text(), "that device is not on the account (any more)");
}

TEST(Rotation, OnlyToDevicesLetIn) {
  Account acct(2);
  Device& a = acct[0];
  Device& stranger = acct.add(false);
  ASSERT_TRUE(a.sync());
  KeyChange r = remove(a, acct[1].state.device_id);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text().starts_with(
      "the server lists a device that no device of this account let in (\"D2\"), so the vault key was not changed."))
      << r.error->text();
  EXPECT_FALSE(r.recovery);
  EXPECT_EQ(acct.count("/v1/rotate"), 0u);
  EXPECT_EQ(a.state.epoch, 0u);
  (void)stranger;
}

// The second of two key changes cannot be had at first: the first one's recovery key text still
// comes back, with what failed; the next catch-up applies the rest.
TEST(Rotation, TwoInARowAndTheLastTextKept) {
  Account acct(4);
  Device &a = acct[0], &b = acct[1];
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());
  ASSERT_FALSE(remove(a, acct[2].state.device_id).error);
  ASSERT_FALSE(remove(a, acct[3].state.device_id).error);
  EXPECT_EQ(a.state.epoch, 2u);

  acct.server.faults(Json::array({{{"path", "/v1/rotation/2"}, {"status", 503}, {"body", R"({"error":"try later"})"}}}));
  KeyChange half = catch_up(b);
  ASSERT_TRUE(half.error);
  EXPECT_EQ(half.error->text(), "server said 503: try later");
  ASSERT_TRUE(half.recovery);
  EXPECT_EQ(b.state.epoch, 1u);
  // The text is the vault's recovery key now: it opens the vault.
  auto reopened = vault::Vault::open(b.dir / "vault.json");
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->unlock_with_recovery(*half.recovery));

  acct.server.faults(Json::array());
  KeyChange rest = catch_up(b);
  ASSERT_FALSE(rest.error) << rest.error->text();
  ASSERT_TRUE(rest.recovery);
  EXPECT_EQ(b.state.epoch, 2u);
  ASSERT_TRUE(b.sync());
}

TEST(Rotation, NewChangesStopItAndForeignRecordsBecomeTombstones) {
  Account acct(3);
  Device &a = acct[0], &b = acct[1];
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());
  // Something on the server that does not open under the vault key.
  Client bc = b.client();
  PutRecordReq junk{1, false, b64_encode(Bytes(24, 1)), b64_encode(Bytes(40, 2)), 0};
  ASSERT_EQ(bc.call("PUT", "/v1/records/junk", to_bytes(to_json(junk).dump()))->status, 200);

  // B changes a record that A's own pass does not see (its page comes back empty): A finds it
  // while reading the feed for the new key.
  ASSERT_TRUE(b.vault.raw().put("late", "macro", Json{{"name", "late"}}));
  ASSERT_TRUE(b.sync());
  Json empty{{"records", Json::array()}, {"cursor", a.state.cursor}, {"more", false}, {"epoch", 0}};
  acct.server.faults(Json::array({{{"path", "/v1/changes"}, {"status", 200}, {"body", empty.dump()}, {"count", 1}}}));
  acct.server.clear_log();
  KeyChange r = remove(a, acct[2].state.device_id);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "new changes arrived from another device while the key change was being prepared: sync and try again");
  EXPECT_EQ(acct.count("/v1/rotate"), 0u);
  EXPECT_EQ(a.state.epoch, 0u);

  ASSERT_TRUE(a.sync());
  KeyChange ok = remove(a, acct[2].state.device_id);
  ASSERT_FALSE(ok.error) << ok.error->text();
  auto records = acct.server.records();
  EXPECT_TRUE(records.at("junk").at("deleted").get<bool>());
  EXPECT_EQ(records.at("junk").at("rev"), 2);
}

TEST(Rotation, NewRecoveryKeyAfterRemovalOnlyWhenOneExisted) {
  Account acct(3);
  Device& a = acct[0];
  ASSERT_TRUE(a.sync());
  ASSERT_FALSE(remove(a, acct[2].state.device_id).error);
  EXPECT_FALSE(*recovery_record(a.vault.raw()));

  Client c = a.client();
  auto text = new_recovery(c, a.vault, a.state);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(label(*recovery_state(a.vault.raw(), a.state)), "set");
  ASSERT_TRUE(a.sync());
  Device& d = acct.add(true);
  (void)d;
  ASSERT_TRUE(a.sync());
  ASSERT_FALSE(remove(a, acct[1].state.device_id).error);
  auto rec = *recovery_record(a.vault.raw());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->epoch, 2u);
  EXPECT_NE(rec->key, *text);
  EXPECT_EQ(label(*recovery_state(a.vault.raw(), a.state)), "set");
}

// Another device uploads an edit after the remover read the feed and before its key change reached
// the server, which the key change then overwrites with the remover's older copy. That device sends
// its edit again once it switched to the new key, so both end with it.
TEST(Rotation, AnEditSlippedInBeforeTheKeyChangeIsSentAgain) {
  Account acct(3);
  Device &a = acct[0], &b = acct[1];
  ASSERT_TRUE(a.vault.raw().put("x", "macro", Json{{"name", "x"}, {"v", 0}}));
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());

  acct.server.faults(Json::array({{{"path", "/v1/rotate"}, {"hold", true}, {"count", 1}}}));
  KeyChange removed;
  std::thread remover([&] { removed = remove(a, acct[2].state.device_id); });
  ASSERT_TRUE(term::test::wait_until([&] { return acct.count("/v1/rotate") == 1; }, 20s));
  ASSERT_TRUE(b.vault.raw().put("x", "macro", Json{{"name", "x"}, {"v", "from b"}}));
  auto slipped = b.sync();
  ASSERT_TRUE(slipped) << slipped.error().text();
  EXPECT_EQ(slipped->pushed, 1u);
  acct.server.control("/_test/release");
  remover.join();
  ASSERT_FALSE(removed.error) << removed.error->text();

  ASSERT_FALSE(catch_up(b).error);
  auto resent = b.sync();
  ASSERT_TRUE(resent) << resent.error().text();
  EXPECT_EQ(resent->pushed, 1u);
  ASSERT_TRUE(a.sync());
  EXPECT_EQ(a.vault.raw().get("x")->value().data.at("v"), "from b");
  EXPECT_EQ(b.vault.raw().get("x")->value().data.at("v"), "from b");
}

// The device being removed holds the vault key, so it can let in an attacker's device that the
// server lists, and the server may deliver that entry before any other. Whichever device removes it,
// and whether the entry came with the removal's own pass or an earlier one, the removal goes through
// naming the attacker's device, which gets neither this key nor the next.
TEST(Rotation, WhatTheRemovedDeviceLetInGetsNoKey) {
  struct Case {
    std::size_t remover;  // 0: the first device, which let the stolen one in; 2: another one
    bool pulled_before;
  };
  for (Case k : {Case{0, false}, Case{0, true}, Case{2, false}, Case{2, true}}) {
    SCOPED_TRACE("removed by device " + std::to_string(k.remover) + (k.pulled_before ? ", pulled before" : ""));
    Account acct(3);
    Device &a = acct[0], &stolen = acct[1], &remover = acct[k.remover], &stays = acct[k.remover == 0 ? 2 : 0];
    ASSERT_TRUE(trust_device(a.vault.raw(), a.trusted()));
    auto attacker_keys = *sync_proto::DeviceKeys::generate();
    std::string attacker = acct.server.add_device("Attacker", attacker_keys);
    ASSERT_TRUE(trust_device(stolen.vault.raw(), trusted_self(attacker, attacker_keys), *stolen.keys));
    ASSERT_TRUE(stolen.sync());  // first in the feed
    ASSERT_TRUE(a.sync());
    if (k.pulled_before) {
      ASSERT_TRUE(remover.sync());
    }

    KeyChange first = remove(remover, stolen.state.device_id);
    ASSERT_FALSE(first.error) << first.error->text();
    EXPECT_EQ(first.left_out, std::vector<std::string>{"Attacker"});
    KeyChange second = remove(remover, attacker);
    ASSERT_FALSE(second.error) << second.error->text();
    EXPECT_EQ(remover.state.epoch, 2u);
    EXPECT_FALSE(vouches_for(remover, attacker));

    Json envelopes = acct.server.control("/_test/rotations", std::nullopt);
    for (const char* epoch : {"1", "2"}) {
      std::vector<std::string> to = envelopes.at(epoch);
      EXPECT_EQ(std::count(to.begin(), to.end(), attacker), 0) << epoch;
      EXPECT_EQ(std::count(to.begin(), to.end(), stays.state.device_id), 1) << epoch;
    }
    ASSERT_FALSE(catch_up(stays).error);
    EXPECT_EQ(stays.state.epoch, 2u);
  }
}
