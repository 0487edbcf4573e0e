// Removing a device and changing the vault key against the fake sync server: the order of steps,
// the devices that may receive the new key, catching up on other devices, and the recovery key
// text kept when a later step fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/base64.h"
#include "base/unicode.h"
#include "sync-client/bootstrap.h"
#include "sync-client/join.h"
#include "sync-client/pass.h"
#include "sync-client/recovery.h"
#include "sync-client/rotation.h"
#include "sync-client/trusted.h"
#include "sync-client/tests/support.h"
#include "sync-proto/codes.h"
#include "sync-proto/keyed_check.h"
#include "sync-proto/recovery.h"

using namespace zd;
using namespace zd::sync_client;
using namespace zd::sync_client::testing;

namespace {

const std::string PASS = "test passphrase";

struct Device {
  explicit Device(std::array<std::uint8_t, 32> k = shared_key()) : key(k) {}
  TempDir dir;
  std::array<std::uint8_t, 32> key;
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
  // Another device holding the key (`key`, by default the account's first); `trusted`: the first
  // device let it in.
  Device& add(bool trusted, std::optional<std::array<std::uint8_t, 32>> key = std::nullopt) {
    auto d = std::make_unique<Device>(key.value_or(shared_key()));
    d->keys.emplace(*sync_proto::DeviceKeys::generate());
    d->state = devices[0]->state;
    d->state.device_id = server.add_device("D" + std::to_string(devices.size()), *d->keys);
    d->state.cursor = 0;
    d->state.synced.clear();
    if (trusted) {  // as an approval by the first device, and the new device finding it, do
      EXPECT_TRUE(trust_device(devices[0]->vault.raw(), d->trusted(), *devices[0]->keys, devices[0]->state.epoch));
      EXPECT_TRUE(trust_device(d->vault.raw(), devices[0]->trusted(), *d->keys, devices[0]->state.epoch));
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

// The server's devices, as the device list reads them.
std::vector<DeviceInfo> listed(Device& d) {
  Client c = d.client();
  auto list = c.json("GET", "/v1/devices", std::nullopt, read_device_list);
  EXPECT_TRUE(list) << list.error().text();
  return list ? *list : std::vector<DeviceInfo>{};
}

std::string listed_key(Device& d, const std::string& id) {
  for (const auto& x : listed(d))
    if (x.id == id) return x.sign_pk;
  return "";
}

// Removes `id` with the key the server lists for it now; `named`: the ids of the devices named as
// going along.
KeyChange remove(Device& d, const std::string& id, const std::string& pass = PASS,
                 const std::optional<std::vector<std::string>>& named = std::nullopt) {
  std::optional<std::vector<std::string>> keys;
  if (named) {
    keys.emplace();
    for (const auto& n : *named) keys->push_back(listed_key(d, n));
  }
  std::string key = listed_key(d, id);
  Client c = d.client();
  return rotate_and_remove(c, d.vault, d.state, pass, id, key, keys);
}

// What the removal dialog is told about the server's devices, as the device list reads it.
DeviceTrace trace(Device& d) {
  auto t = trace_devices(d.vault, d.state, *d.keys, listed(d));
  EXPECT_TRUE(t) << t.error().text();
  return t ? *t : DeviceTrace{};
}

// A removal as the person makes it: with the devices the dialog named going along.
KeyChange remove_as_shown(Device& d, const std::string& id) {
  DeviceTrace t = trace(d);
  EXPECT_FALSE(t.problem) << *t.problem;
  return remove(d, id, PASS, t.along[id]);
}

// Puts `data` as a record of `kind` in `d`'s vault and sends it.
void write_and_send(Device& d, std::string_view kind, const Json& data) {
  ASSERT_TRUE(d.vault.raw().put(*sync_proto::random_id(), kind, data));
  ASSERT_TRUE(d.sync());
}

Secret key_of(Device& d) { return std::move(*d.vault.raw().export_key()); }

// Which of `who` opened the key of each epoch in (from, to], starting from the key `before`.
std::vector<std::string> opened(FakeServer& server, std::uint32_t from, std::uint32_t to, const Secret& before,
                                std::vector<std::pair<std::string, const sync_proto::DeviceKeys*>> who) {
  std::vector<std::string> out;
  for (const auto& [id, keys] : who) {
    Secret key = before.clone();
    for (std::uint32_t e = from + 1; e <= to; ++e) {
      Json all = server.control("/_test/envelopes", std::nullopt);
      if (!all.contains(std::to_string(e)) || !all.at(std::to_string(e)).contains(id)) break;
      auto env = b64_decode(all.at(std::to_string(e)).at(id).get<std::string>());
      auto next = sync_proto::open_rotation(keys->seal_secret(), key.reveal(), e, id, *env);
      if (!next || std::all_of(next->reveal().begin(), next->reveal().end(), [](std::uint8_t b) { return b == 0; })) break;
      out.push_back(id + "@" + std::to_string(e));
      key = std::move(*next);
    }
  }
  return out;
}

// The ids of the server's records of `kind` that open under `key`.
std::vector<std::string> server_ids_of(FakeServer& server, const Secret& key, std::string_view kind) {
  std::vector<std::string> out;
  const Json all = server.records();
  for (const auto& [id, w] : all.items()) {
    auto rec = vault::open_record(key.reveal(), id, vault::Sealed{w.at("rev"), w.at("deleted"), w.at("nonce"), w.at("ct")});
    if (rec && rec->kind == kind) out.push_back(id);
  }
  return out;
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
  const std::string c_key = listed_key(a, c.state.device_id);
  acct.server.clear_log();
  Client ac = a.client();
  KeyChange wrong = rotate_and_remove(ac, a.vault, a.state, "not it at all", c.state.device_id, c_key);
  EXPECT_EQ(wrong.error->text(), "that is not your passphrase");
  EXPECT_TRUE(acct.server.log().empty());
  EXPECT_EQ(remove(a, "nobody").error->text(), "that device is not on the account (any more)");

  KeyChange done = remove(a, c.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  ASSERT_TRUE(done.recovery);
  EXPECT_EQ(a.state.epoch, 1u);
  EXPECT_EQ(a.state.synced.at("rec"), 2u);
  EXPECT_FALSE(vouches_for(a, c.state.device_id));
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

// A device nobody let in goes with the one removed, in a key change of its own, but only when the
// person was told before: named by the dialog, or the removal stops before anything is sent.
TEST(Rotation, OnlyToDevicesLetIn) {
  Account acct(2);
  Device &a = acct[0], &b = acct[1];
  Device& stranger = acct.add(false);
  ASSERT_TRUE(a.sync());
  Secret zero = key_of(a);
  DeviceTrace t = trace(a);
  EXPECT_EQ(t.untraced, std::vector<std::string>{stranger.state.device_id});
  EXPECT_EQ(t.along[b.state.device_id], std::vector<std::string>{stranger.state.device_id});
  EXPECT_EQ(t.code, device_code(a.trusted()));

  KeyChange r = remove(a, b.state.device_id, PASS, std::vector<std::string>{});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(),
            "\u201cD2\u201d would be removed along with \u201cD1\u201d, which was not said before you started, so "
            "nothing was removed. Open the list of devices again and choose again");
  EXPECT_EQ(acct.count("/v1/rotate"), 0u);
  EXPECT_EQ(a.state.epoch, 0u);

  KeyChange done = remove_as_shown(a, b.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(done.also_removed, std::vector<std::string>{"D2"});
  EXPECT_EQ(opened(acct.server, 0, 2, zero, {{stranger.state.device_id, &*stranger.keys}, {b.state.device_id, &*b.keys}}),
            std::vector<std::string>{});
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

// R, a member, writes the recovery record for the next key with a recovery key of its own; A removes
// R, and A's own new recovery record does not reach B. B, which did not make R's recovery key, never
// sends the new key sealed to it: R cannot join with it.
TEST(Rotation, APlantedRecoveryRecordIsNeverSent) {
  Account acct(3);
  Device &a = acct[0], &b = acct[1], &r = acct[2];
  {
    Client c = a.client();
    ASSERT_TRUE(new_recovery(c, a.vault, a.state));
  }
  auto secret = sync_proto::rand_secret(sync_proto::RECOVERY_SECRET_BYTES);
  const std::string planted = sync_proto::format_recovery_key(secret->reveal());
  ASSERT_TRUE(r.vault.raw().put(std::string(RECOVERY_ID), RECOVERY_ID, Json::parse(to_json(RecoveryRecord{planted, 1, 1}).dump())));
  ASSERT_TRUE(r.sync());
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());
  ASSERT_FALSE(remove_as_shown(a, r.state.device_id).error);
  acct.server.faults(Json::array({{{"method", "PUT"}, {"path", "/v1/records/sync-recovery"}, {"status", 400},
                                   {"body", R"({"error":"too big"})"}}}));
  ASSERT_TRUE(a.sync());
  acct.server.faults(Json::array());
  ASSERT_FALSE(catch_up(b).error);
  ASSERT_TRUE(b.sync());
  Client c = b.client();
  auto sent = ensure_recovery(c, b.vault, b.state);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_FALSE(*sent);
  auto joined = join_with_recovery(acct.server.base(), "R again", planted);
  EXPECT_FALSE(joined);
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
// and whether the entry came with the removal's own pass or an earlier one, the attacker's device is
// removed along with it (named), each in a key change of its own, and opens neither key.
TEST(Rotation, WhatTheRemovedDeviceLetInGoesWithIt) {
  struct Case {
    std::size_t remover;  // 0: the first device, which let the stolen one in; 2: another one
    bool pulled_before;
  };
  for (Case k : {Case{0, false}, Case{0, true}, Case{2, false}, Case{2, true}}) {
    SCOPED_TRACE("removed by device " + std::to_string(k.remover) + (k.pulled_before ? ", pulled before" : ""));
    Account acct(3);
    Device &a = acct[0], &stolen = acct[1], &remover = acct[k.remover], &stays = acct[k.remover == 0 ? 2 : 0];
    auto attacker_keys = *sync_proto::DeviceKeys::generate();
    std::string attacker = acct.server.add_device("Attacker", attacker_keys);
    ASSERT_TRUE(trust_device(stolen.vault.raw(), trusted_self(attacker, attacker_keys), *stolen.keys, 0));
    ASSERT_TRUE(stolen.sync());  // first in the feed
    ASSERT_TRUE(a.sync());
    if (k.pulled_before) {
      ASSERT_TRUE(remover.sync());
    }
    Secret before = key_of(a);

    KeyChange done = remove(remover, stolen.state.device_id);
    ASSERT_FALSE(done.error) << done.error->text();
    EXPECT_EQ(done.also_removed, std::vector<std::string>{"Attacker"});
    EXPECT_EQ(remover.state.epoch, 2u);
    EXPECT_FALSE(vouches_for(remover, attacker));
    EXPECT_EQ(opened(acct.server, 0, 2, before,
                     {{attacker, &attacker_keys}, {stolen.state.device_id, &*stolen.keys}, {stays.state.device_id, &*stays.keys}}),
              (std::vector<std::string>{stays.state.device_id + "@1", stays.state.device_id + "@2"}));
    ASSERT_FALSE(catch_up(stays).error);
    EXPECT_EQ(stays.state.epoch, 2u);
  }
}

// A device the server lists once the first of two key changes went stops the second, named as the
// server names it: its quote marks cannot end the quote, so that the rest reads as this program's.
TEST(Rotation, ADeviceThatAppearsMidwayIsNamedInItsQuote) {
  Account acct(3);
  Device &a = acct[0], &stolen = acct[1];
  auto attacker_keys = *sync_proto::DeviceKeys::generate();
  std::string attacker = acct.server.add_device("Attacker", attacker_keys);
  ASSERT_TRUE(trust_device(stolen.vault.raw(), trusted_self(attacker, attacker_keys), *stolen.keys, 0));
  ASSERT_TRUE(stolen.sync());
  ASSERT_TRUE(a.sync());

  // The list is asked for by the test, ahead of the removal, and between its two key changes: the
  // third one waits while the device is added.
  const std::size_t before = acct.count("/v1/devices");
  acct.server.faults(Json::array({{{"method", "GET"}, {"path", "/v1/devices"}, {"count", 2}},
                                  {{"method", "GET"}, {"path", "/v1/devices"}, {"hold", true}, {"count", 1}}}));
  KeyChange removed;
  std::thread remover([&] { removed = remove(a, stolen.state.device_id); });
  ASSERT_TRUE(term::test::wait_until([&] { return acct.count("/v1/devices") == before + 3; }, 20s));
  EXPECT_EQ(acct.count("/v1/rotate"), 1u);
  acct.server.add_device("Phone\"), so the vault key was changed. Nothing to do (\"", *sync_proto::DeviceKeys::generate());
  acct.server.control("/_test/release");
  remover.join();
  ASSERT_TRUE(removed.error);
  EXPECT_EQ(removed.error->text(),
            "the server lists a device that appeared while devices were being removed (\"Phone\\x22), so the vault "
            "key was changed. Nothing to do (\\x22\"), so the vault key was not changed again. Open the list of "
            "devices and remove again; if you do not know that device, check your server");
}

// Four devices: A let in B and R, B let in N. Removing B from A takes N with it (B alone let it in);
// removing B from N, which took on B and A (who approved B) when it joined, keeps A and R.
TEST(Rotation, RemovingADeviceThatLetOthersIn) {
  for (bool from_n : {false, true}) {
    SCOPED_TRACE(from_n ? "N removes B" : "A removes B");
    Account acct(3);
    Device &a = acct[0], &b = acct[1], &r = acct[2];
    Device& n = acct.add(false);
    ASSERT_TRUE(trust_device(b.vault.raw(), n.trusted(), *b.keys, 0));  // B's approval of N
    ASSERT_TRUE(a.sync());
    ASSERT_TRUE(b.sync());
    ASSERT_TRUE(n.sync());
    for (const Device* d : {&b, &a, &n})  // N takes on B and A, who approved B, when it joins
      ASSERT_TRUE(trust_device(n.vault.raw(), d->trusted(), *n.keys, 0));
    Secret before = key_of(a);

    Device& remover = from_n ? n : a;
    KeyChange done = remove(remover, b.state.device_id);
    ASSERT_FALSE(done.error) << done.error->text();
    std::vector<std::string> got =
        opened(acct.server, 0, 2, before, {{a.state.device_id, &*a.keys}, {b.state.device_id, &*b.keys},
                                           {r.state.device_id, &*r.keys}, {n.state.device_id, &*n.keys}});
    if (from_n) {
      EXPECT_EQ(done.also_removed, std::vector<std::string>{});
      EXPECT_EQ(got, (std::vector<std::string>{a.state.device_id + "@1", r.state.device_id + "@1", n.state.device_id + "@1"}));
    } else {
      EXPECT_EQ(done.also_removed, std::vector<std::string>{"D3"});
      EXPECT_EQ(got, (std::vector<std::string>{a.state.device_id + "@1", a.state.device_id + "@2",
                                               r.state.device_id + "@1", r.state.device_id + "@2"}));
    }
  }
}

// A removal whose later key change fails names as gone along only the devices the server took.
TEST(Rotation, AFailedLaterStepNamesOnlyWhoWent) {
  Account acct(3);
  Device &a = acct[0], &b = acct[1];
  Device& n = acct.add(false);
  ASSERT_TRUE(trust_device(b.vault.raw(), n.trusted(), *b.keys, 0));  // B alone let N in
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());
  acct.server.faults(Json::array({{{"method", "POST"}, {"path", "/v1/rotate"}, {"count", 1}},
                                  {{"method", "POST"}, {"path", "/v1/rotate"}, {"status", 503}, {"body", R"({"error":"try later"})"}}}));
  KeyChange half = remove(a, b.state.device_id);
  ASSERT_TRUE(half.error);
  EXPECT_EQ(half.error->text(), "server said 503: try later");
  EXPECT_TRUE(half.recovery);
  EXPECT_EQ(half.also_removed, std::vector<std::string>{});
  // N, still listed, got no key in the first key change: it is told it was removed, not that the
  // key change may have been forged.
  KeyChange told = catch_up(n);
  ASSERT_TRUE(told.error);
  EXPECT_EQ(told.error->kind(), SyncError::Kind::NotAllowed) << told.error->text();

  acct.server.faults(Json::array());
  KeyChange rest = remove(a, n.state.device_id);
  ASSERT_FALSE(rest.error) << rest.error->text();
  EXPECT_EQ(a.state.epoch, 2u);
}

// A member about to be removed signs, with the account's sync recovery key (or one of its own
// making), an entry for a device whose keys the server holds. The recovery key vouches for nobody:
// that device goes with the member, and no key reaches it.
TEST(Rotation, TheRecoveryKeyVouchesForNobody) {
  for (bool account_key : {true, false}) {
    SCOPED_TRACE(account_key ? "the account's recovery key" : "a recovery record of its own");
    Account acct(3);
    Device &a = acct[0], &r = acct[1];
    std::string key_text;
    if (account_key) {
      Client c = a.client();
      auto made = new_recovery(c, a.vault, a.state);
      ASSERT_TRUE(made) << made.error().text();
      key_text = *made;
      ASSERT_TRUE(a.sync());
      ASSERT_TRUE(r.sync());
    } else {
      auto secret = *sync_proto::rand_secret(sync_proto::RECOVERY_SECRET_BYTES);
      key_text = sync_proto::format_recovery_key(secret.reveal());
      ASSERT_TRUE(r.vault.raw().put("sync-recovery", "sync-recovery",
                                    Json{{"key", key_text}, {"epoch", 0}, {"created", 1}}));
    }
    auto secret = *sync_proto::parse_recovery_key(key_text);
    auto rk = sync_proto::recovery_keys(secret.reveal());
    auto own = *sync_proto::DeviceKeys::generate();
    std::string servers = acct.server.add_device("Server's own", own, true);
    ASSERT_TRUE(add_entry(r.vault.raw(), signed_entry(trusted_self(servers, own), rk.device_keys(), 0)));
    ASSERT_TRUE(r.sync());
    Secret zero = key_of(a);

    KeyChange done = remove_as_shown(a, r.state.device_id);
    ASSERT_FALSE(done.error) << done.error->text();
    EXPECT_EQ(done.also_removed, std::vector<std::string>{"Server's own"});
    EXPECT_EQ(opened(acct.server, 0, 2, zero, {{servers, &own}, {acct[2].state.device_id, &*acct[2].keys}}),
              (std::vector<std::string>{acct[2].state.device_id + "@1", acct[2].state.device_id + "@2"}));
  }
}

// The server lists a device of its own as having joined with the recovery key, under the name of a
// real one. Nothing makes it a member: removing another device takes it along, named before, and
// it opens no key; the real device of that name gets both.
TEST(Rotation, APlantedDeviceNamedLikeARealOneOpensNothing) {
  Account acct(3);
  Device &a = acct[0], &b = acct[1], &r = acct[2];
  auto planted_keys = *sync_proto::DeviceKeys::generate();
  std::string planted = acct.server.add_device("D1", planted_keys, true);
  ASSERT_TRUE(a.sync());
  Secret zero = key_of(a);
  DeviceTrace t = trace(a);
  EXPECT_EQ(t.untraced, std::vector<std::string>{planted});
  KeyChange done = remove_as_shown(a, r.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(done.also_removed, std::vector<std::string>{"D1"});
  EXPECT_EQ(opened(acct.server, 0, 2, zero, {{planted, &planted_keys}, {r.state.device_id, &*r.keys}, {b.state.device_id, &*b.keys}}),
            (std::vector<std::string>{b.state.device_id + "@1", b.state.device_id + "@2"}));
}

// A removes X; B applies the new key and reads its list. R, still a member, then writes its own list
// for that key change over A's (same id, next revision, naming a puppet the server lists and nobody
// removed), or deletes A's list, and puts A's old let-in entry for X back; the server lists X again.
// What B read stands: B's removal of R takes X and the puppet along, named, and seals the next keys
// to A and B only. A list deleted on the server is written back by B.
TEST(Rotation, AListRewrittenOrDeletedAfterTheKeyChangeChangesNothing) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "list deleted" : "list rewritten");
    Account acct(4);
    Device &a = acct[0], &b = acct[1], &r = acct[2], &x = acct[3];
    for (Device* d : {&a, &b, &r, &x}) ASSERT_TRUE(d->sync());
    auto x_entries = a.vault.raw().list(TRUSTED_KIND);
    ASSERT_TRUE(x_entries);
    Json x_entry;
    for (const auto& rec : *x_entries)
      if (rec.data.value("device_id", "") == x.state.device_id) x_entry = rec.data;
    ASSERT_FALSE(remove(a, x.state.device_id).error);
    for (Device* d : {&b, &r}) ASSERT_FALSE(catch_up(*d).error);
    for (Device* d : {&a, &b, &r}) ASSERT_TRUE(d->sync());
    Secret one = key_of(a);
    std::vector<std::string> lists = server_ids_of(acct.server, one, KEY_CHANGE_KIND);
    ASSERT_EQ(lists.size(), 1u);

    auto puppet_keys = *sync_proto::DeviceKeys::generate();
    std::string puppet = acct.server.add_device("Puppet", puppet_keys);
    if (deleted) {
      ASSERT_TRUE(r.vault.raw().delete_record(lists[0]));
    } else {
      KeyChangeList forged{1, {a.trusted(), b.trusted(), r.trusted(), trusted_self(puppet, puppet_keys)}, {}};
      auto made = make_key_change(forged, *r.keys);
      ASSERT_TRUE(made);
      ASSERT_TRUE(r.vault.raw().put(lists[0], KEY_CHANGE_KIND, made->data));
    }
    ASSERT_FALSE(x_entry.is_null());
    ASSERT_TRUE(add_entry(r.vault.raw(), x_entry));
    ASSERT_TRUE(r.sync());
    acct.server.control("/_test/device/revoked", Json{{"id", x.state.device_id}, {"revoked", false}});
    ASSERT_TRUE(b.sync());
    if (deleted) {
      EXPECT_EQ(server_ids_of(acct.server, one, KEY_CHANGE_KIND), lists);  // written back
    }

    DeviceTrace t = trace(b);
    EXPECT_FALSE(t.problem) << *t.problem;
    std::vector<std::string> along = t.along[r.state.device_id];
    std::sort(along.begin(), along.end());
    std::vector<std::string> want{x.state.device_id, puppet};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(along, want);
    KeyChange done = remove_as_shown(b, r.state.device_id);
    ASSERT_FALSE(done.error) << done.error->text();
    EXPECT_EQ(opened(acct.server, 1, 4, one,
                     {{a.state.device_id, &*a.keys}, {x.state.device_id, &*x.keys}, {puppet, &puppet_keys},
                      {r.state.device_id, &*r.keys}}),
              (std::vector<std::string>{a.state.device_id + "@2", a.state.device_id + "@3", a.state.device_id + "@4"}));
  }
}

// R writes an entry with a new id, B's signing key and a puppet's sealing key, which the server
// lists; N, let in by B, takes on B when it joins. That entry gives B's signing key another id, so
// it is not taken, whoever signed it, and A's removal of R seals nothing to the puppet.
TEST(Rotation, AJoiningDeviceTakesOnOnlyItsApproversWord) {
  for (bool by_r : {false, true}) {
    SCOPED_TRACE(by_r ? "signed by R" : "signed by a throwaway key");
    Account acct(3);
    Device &a = acct[0], &b = acct[1], &r = acct[2];
    Device& n = acct.add(false);
    auto puppet_keys = *sync_proto::DeviceKeys::generate();
    TrustedDevice fake{"", b.trusted().sign_pk, b64_encode(puppet_keys.seal_pk())};
    fake.device_id = acct.server.add_device("D1", puppet_keys);
    auto throwaway = *sync_proto::DeviceKeys::generate();
    write_and_send(r, TRUSTED_KIND, signed_entry(fake, by_r ? *r.keys : throwaway, 0));
    ASSERT_TRUE(a.sync());
    // B approves N; N finds B's entry with the pairing secret and takes B on.
    Bytes secret(sync_proto::PAIRING_SECRET_BYTES, 7);
    ASSERT_TRUE(b.sync());
    write_and_send(b, TRUSTED_KIND, approver_entry(n.trusted(), *b.keys, 0, secret, "req-1",
                                                   *approver_word(b.vault.raw(), b.trusted())));
    write_and_send(b, TRUSTED_KIND, signed_entry(b.trusted(), *b.keys, 0));
    ASSERT_TRUE(keep_join_code(n.vault.raw(), "req-1", secret));
    ASSERT_TRUE(n.sync());
    auto found = adopt_approver(n.vault.raw(), *n.keys, n.state);
    ASSERT_TRUE(found && *found);
    auto seen = members(n.vault.raw(), n.trusted(), 0, {});
    ASSERT_TRUE(seen);
    EXPECT_EQ(std::find(seen->in.begin(), seen->in.end(), fake), seen->in.end());
    ASSERT_TRUE(n.sync());
    ASSERT_TRUE(a.sync());

    Secret zero = key_of(a);
    KeyChange done = remove_as_shown(a, r.state.device_id);
    ASSERT_FALSE(done.error) << done.error->text();
    std::vector<std::string> got = opened(acct.server, 0, 2, zero, {{fake.device_id, &puppet_keys}, {n.state.device_id, &*n.keys}});
    EXPECT_EQ(got, (std::vector<std::string>{n.state.device_id + "@1", n.state.device_id + "@2"}));
  }
}

// A approves R, R lets P in and approves N, N approves M, each joining device finding its approver's
// entry as a real join does. M takes on N and those that approved it, up the line (R, then A), and
// none of the devices they let in: removing R from M keeps A and N and takes P along, named; removing
// N after it still keeps A.
TEST(Rotation, AJoiningDeviceTakesOnTheLineThatApprovedIt) {
  Account acct(1);
  Device& a = acct[0];
  Device &r = acct.add(false), &p = acct.add(false), &n = acct.add(false), &m = acct.add(false);
  auto approve = [&](Device& by, Device& joining) {
    write_and_send(by, TRUSTED_KIND, signed_entry(by.trusted(), *by.keys, 0));  // as each pass does
    auto drawn = *sync_proto::rand_bytes<sync_proto::PAIRING_SECRET_BYTES>();
    Bytes secret(drawn.begin(), drawn.end());
    const std::string request = "req-" + joining.state.device_id;
    write_and_send(by, TRUSTED_KIND, approver_entry(joining.trusted(), *by.keys, 0, secret, request,
                                                    *approver_word(by.vault.raw(), by.trusted())));
    ASSERT_TRUE(keep_join_code(joining.vault.raw(), request, secret));
    ASSERT_TRUE(joining.sync());
    auto found = adopt_approver(joining.vault.raw(), *joining.keys, joining.state);
    ASSERT_TRUE(found && *found);
  };
  approve(a, r);
  write_and_send(r, TRUSTED_KIND, signed_entry(p.trusted(), *r.keys, 0));
  approve(r, n);
  approve(n, m);
  for (Device* d : {&a, &r, &n, &m}) ASSERT_TRUE(d->sync());
  Secret zero = key_of(a);

  KeyChange done = remove_as_shown(m, r.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(done.also_removed, std::vector<std::string>{"D2"});
  EXPECT_EQ(opened(acct.server, 0, 2, zero,
                   {{a.state.device_id, &*a.keys}, {r.state.device_id, &*r.keys}, {p.state.device_id, &*p.keys},
                    {n.state.device_id, &*n.keys}}),
            (std::vector<std::string>{a.state.device_id + "@1", a.state.device_id + "@2", n.state.device_id + "@1",
                                      n.state.device_id + "@2"}));

  ASSERT_TRUE(m.sync());
  Secret two = key_of(m);
  KeyChange then = remove_as_shown(m, n.state.device_id);
  ASSERT_FALSE(then.error) << then.error->text();
  EXPECT_EQ(then.also_removed, std::vector<std::string>{});
  EXPECT_EQ(opened(acct.server, 2, 3, two, {{a.state.device_id, &*a.keys}, {n.state.device_id, &*n.keys}}),
            std::vector<std::string>{a.state.device_id + "@3"});
}

// The server withholds the list of a key change at the first sync after it and lists the removed
// device again. B, which applied the key change, takes it for one without a list: every other
// device is untraced there, and a removal that does not name them stops before anything is sent.
// Once the list comes, it stands: D goes along, named, and opens nothing.
TEST(Rotation, AWithheldListLeavesEveryDeviceUntracedUntilItComes) {
  Account acct(4);
  Device &a = acct[0], &b = acct[1], &d = acct[2], &r2 = acct[3];
  for (Device* x : {&a, &b, &d, &r2}) ASSERT_TRUE(x->sync());
  Secret zero = key_of(a);
  ASSERT_FALSE(remove(a, d.state.device_id).error);
  Secret one = key_of(a);
  acct.server.control("/_test/device/revoked", Json{{"id", d.state.device_id}, {"revoked", false}});
  acct.server.control("/_test/state", Json{{"flags", {{"hide", server_ids_of(acct.server, one, KEY_CHANGE_KIND)}}}});
  ASSERT_FALSE(catch_up(b).error);
  ASSERT_TRUE(b.sync());

  DeviceTrace t = trace(b);
  std::vector<std::string> untraced = t.untraced, everyone{a.state.device_id, d.state.device_id, r2.state.device_id};
  std::sort(untraced.begin(), untraced.end());
  std::sort(everyone.begin(), everyone.end());
  EXPECT_EQ(untraced, everyone);
  acct.server.clear_log();
  KeyChange refused = remove(b, r2.state.device_id, PASS, std::vector<std::string>{});
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->text().find("would all be removed along with") != std::string::npos) << refused.error->text();
  EXPECT_EQ(acct.count("/v1/rotate"), 0u);

  acct.server.control("/_test/state", Json{{"flags", Json::object()}});
  ASSERT_TRUE(b.sync());
  EXPECT_EQ(trace(b).untraced, std::vector<std::string>{d.state.device_id});
  KeyChange done = remove_as_shown(b, r2.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(done.also_removed, std::vector<std::string>{"D2"});
  EXPECT_TRUE(opened(acct.server, 1, 3, one, {{d.state.device_id, &*d.keys}, {r2.state.device_id, &*r2.keys}}).empty());
  EXPECT_EQ(opened(acct.server, 0, 3, zero, {{a.state.device_id, &*a.keys}}).size(), 3u);
}

// R removes X; later B removes R, and the server lists X again, whether or not it delivered R's
// deletion of X's entries. What R's key change said stands on B though R goes: X goes along, named
// before it starts, and opens no later key.
TEST(Rotation, RemovingTheLastRemoverKeepsWhatItRemoved) {
  for (bool withheld : {false, true}) {
    SCOPED_TRACE(withheld ? "deletions withheld" : "deletions delivered");
    Account acct(4);
    Device &a = acct[0], &b = acct[1], &r = acct[2], &x = acct[3];
    for (Device* d : {&a, &b, &r, &x}) ASSERT_TRUE(d->sync());
    ASSERT_FALSE(remove(r, x.state.device_id).error);
    for (Device* d : {&a, &b}) ASSERT_FALSE(catch_up(*d).error);
    for (Device* d : {&a, &b}) ASSERT_TRUE(d->sync());
    if (withheld) {
      std::vector<std::string> hide;
      auto entries = b.vault.raw().list(TRUSTED_KIND);
      ASSERT_TRUE(entries);
      for (const auto& rec : *entries)
        if (rec.data.value("device_id", "") == x.state.device_id) hide.push_back(rec.id);
      ASSERT_FALSE(hide.empty());
      acct.server.control("/_test/state", Json{{"flags", {{"hide", hide}}}});
    }
    ASSERT_TRUE(r.sync());
    ASSERT_TRUE(b.sync());
    Secret one = key_of(b);
    acct.server.control("/_test/device/revoked", Json{{"id", x.state.device_id}, {"revoked", false}});

    EXPECT_EQ(trace(b).along[r.state.device_id], std::vector<std::string>{x.state.device_id});
    KeyChange done = remove_as_shown(b, r.state.device_id);
    ASSERT_FALSE(done.error) << done.error->text();
    EXPECT_EQ(done.also_removed, std::vector<std::string>{"D3"});
    EXPECT_EQ(opened(acct.server, 1, 3, one, {{x.state.device_id, &*x.keys}, {r.state.device_id, &*r.keys}, {a.state.device_id, &*a.keys}}),
              (std::vector<std::string>{a.state.device_id + "@2", a.state.device_id + "@3"}));
  }
}

// The server takes a key change but its answer is lost (or the remover stops waiting for it): the
// removal is known on the remover all the same, which follows its own key change later and never
// seals to the removed device again, whatever the server lists.
TEST(Rotation, ARemovalSurvivesALostAnswer) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "stopped waiting" : "answer lost");
    Account acct(4);
    Device &a = acct[0], &r = acct[1], &r2 = acct[3];
    for (Device* x : {&a, &r, &acct[2], &r2}) ASSERT_TRUE(x->sync());
    Secret zero = key_of(a);
    KeyChange lost;
    if (cancelled) {
      acct.server.faults(Json::array({{{"path", "/v1/rotate"}, {"hold", true}, {"count", 1}}}));
      auto stop = std::make_shared<std::atomic<bool>>(false);
      std::thread remover([&] {
        Client c = a.client();
        c.cancel_on(stop);
        lost = rotate_and_remove(c, a.vault, a.state, PASS, r.state.device_id, r.trusted().sign_pk);
      });
      ASSERT_TRUE(term::test::wait_until([&] { return acct.count("/v1/rotate") == 1; }, 20s));
      stop->store(true);
      remover.join();
      acct.server.control("/_test/release");
      ASSERT_TRUE(term::test::wait_until([&] { return acct.server.control("/_test/envelopes", std::nullopt).contains("1"); }, 20s));
    } else {
      acct.server.faults(Json::array({{{"path", "/v1/rotate"}, {"lose", true}, {"status", 503}, {"body", R"({"error":"busy"})"}, {"count", 1}}}));
      lost = remove(a, r.state.device_id);
    }
    ASSERT_TRUE(lost.error);
    EXPECT_EQ(a.state.epoch, 0u);
    acct.server.faults(Json::array());
    acct.server.control("/_test/device/revoked", Json{{"id", r.state.device_id}, {"revoked", false}});

    EXPECT_EQ(a.sync().error().kind(), SyncError::Kind::KeyRotated);
    ASSERT_FALSE(catch_up(a).error);
    ASSERT_TRUE(a.sync());
    KeyChange next = remove(a, r2.state.device_id);
    ASSERT_FALSE(next.error) << next.error->text();
    EXPECT_EQ(next.also_removed, std::vector<std::string>{"D1"});
    EXPECT_TRUE(opened(acct.server, 0, 3, zero, {{r.state.device_id, &*r.keys}}).empty());
  }
}

// A removal whose answer never came is kept under the id the server listed, whatever text that id
// is; entries of the older "<id>\t<key>" form still read.
TEST(Rotation, APendingRemovalKeepsAnyId) {
  struct Case {
    std::optional<std::string> id;  // none: the server's own id
    bool older;
  };
  for (const Case& c : {Case{"abc\tdef", false}, Case{"[\"x\",\"y\"]", false}, Case{std::nullopt, false},
                        Case{std::nullopt, true}}) {
    Account acct(2);
    Device &a = acct[0], &r = acct[1];
    const std::string id = c.id.value_or(r.state.device_id), key = r.trusted().sign_pk;
    SCOPED_TRACE(id + (c.older ? " (older form)" : ""));
    ASSERT_TRUE(a.sync());
    if (c.older) {
      std::string text = Json::array({id + '\t' + key}).dump();
      ASSERT_TRUE(a.vault.raw().put_local(std::string(PENDING_ENTRY), as_bytes(text)));
    } else {
      ASSERT_TRUE(note_pending(a.vault.raw(), {{id, key}}));
    }
    EXPECT_EQ(trace(a).pending, std::vector<std::string>{r.state.device_id});
    auto kept = keep_pending(a.vault.raw(), id);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(*kept);
    EXPECT_TRUE(trace(a).pending.empty());
  }
}

// The server lists the device being removed twice, as it is or with another member's keys: nothing
// is removed, and the sentence says why.
TEST(Rotation, AListHoldingAnIdTwiceRemovesNothing) {
  for (bool own_keys : {true, false}) {
    SCOPED_TRACE(own_keys ? "the same row" : "another member's keys");
    Account acct(3);
    Device &a = acct[0], &r = acct[1], &b = acct[2];
    for (Device* x : {&a, &r, &b}) ASSERT_TRUE(x->sync());
    const std::string key = listed_key(a, r.state.device_id);
    Json rows = Json::array();
    for (const auto& d : listed(a)) {
      rows.push_back(Json::parse(to_json(d).dump()));
      if (d.id != r.state.device_id) continue;
      Json twice = rows.back();
      if (!own_keys) {
        twice["sign_pk"] = b.trusted().sign_pk;
        twice["seal_pk"] = b.trusted().seal_pk;
      }
      rows.push_back(twice);
    }
    acct.server.faults(Json::array({{{"method", "GET"}, {"path", "/v1/devices"}, {"status", 200}, {"body", rows.dump()}}}));
    Client c = a.client();
    KeyChange done = rotate_and_remove(c, a.vault, a.state, PASS, r.state.device_id, key);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->text(), "the server lists a device twice under one id, so nothing was removed. Check your server");
    EXPECT_EQ(a.state.epoch, 0u);
    EXPECT_EQ(acct.count("/v1/rotate"), 0u);
  }
}

// A member writes records saying that the others were removed, then deletes them: a record that
// says "removed" without a key change moves nothing, and its removal goes through to the rest.
TEST(Rotation, ARemovedRecordAloneMovesNothing) {
  Account acct(3);
  Device &a = acct[0], &r = acct[1], &b = acct[2];
  for (const Device* x : {&a, &b}) {
    std::string id = *sync_proto::random_id();
    ASSERT_TRUE(r.vault.raw().put(id, "sync-device-removed", Json{{"device_id", x->state.device_id}, {"sign_pk", x->trusted().sign_pk}}));
    ASSERT_TRUE(r.sync());
    ASSERT_TRUE(a.sync());
    ASSERT_TRUE(b.sync());
    ASSERT_TRUE(r.vault.raw().delete_record(id));
  }
  ASSERT_TRUE(r.sync());
  ASSERT_TRUE(a.sync());
  Secret zero = key_of(a);
  KeyChange done = remove(a, r.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(opened(acct.server, 0, 1, zero, {{b.state.device_id, &*b.keys}, {r.state.device_id, &*r.keys}}),
            std::vector<std::string>{b.state.device_id + "@1"});
}

namespace {

// A key change as a device that writes no list makes it: every record sealed again under a new
// random key, and an envelope for each other listed device.
void rotate_without_list(Device& by, const std::string& revoke) {
  Secret current = key_of(by);
  Secret next = *sync_proto::rand_secret(sync_proto::VAULT_KEY_BYTES);
  auto snapshot = by.vault.raw().rotation_snapshot(next.reveal(), {});
  ASSERT_TRUE(snapshot);
  RotateReq req;
  req.revoke = revoke;
  req.from_epoch = by.state.epoch;
  for (const auto& r : *snapshot) req.records.push_back(RecordWire{r.id, r.rev, r.deleted, r.nonce, r.ct, 0, 0});
  for (const auto& d : listed(by)) {
    if (d.revoked || d.id == revoke) continue;
    auto env = sync_proto::seal_rotation(*sync_proto::unb64_32(d.seal_pk), current.reveal(), by.state.epoch + 1, d.id,
                                         next.reveal());
    ASSERT_TRUE(env);
    req.envelopes.push_back(RotationEnvelopeWire{d.id, b64_encode(*env)});
  }
  Client c = by.client();
  auto done = c.json("POST", "/v1/rotate", to_json(req), read_rotate_resp);
  ASSERT_TRUE(done) << done.error().text();
}

std::size_t whole_feed_reads(FakeServer& server) {
  std::size_t n = 0;
  for (const auto& e : server.log())
    if (e.at("path").get<std::string>().starts_with("/v1/changes?since=0&")) ++n;
  return n;
}

}  // namespace

// B, following the protocol alone, removes X with a key change that carries no list. A applies it
// and reads it once: later passes go on from their cursor. Who kept the key is unknown there, so B
// and R are untraced on A: removing R names B, and both go; A removes nothing it did not name.
TEST(Rotation, AKeyChangeWithoutAListIsReadOnceAndItsDevicesAreNamed) {
  Account acct(4);
  Device &a = acct[0], &b = acct[1], &r = acct[2], &x = acct[3];
  for (Device* d : {&a, &b, &r, &x}) ASSERT_TRUE(d->sync());
  rotate_without_list(b, x.state.device_id);
  ASSERT_FALSE(catch_up(a).error);
  ASSERT_TRUE(a.sync());
  acct.server.clear_log();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.sync());
  EXPECT_EQ(whole_feed_reads(acct.server), 0u);

  DeviceTrace t = trace(a);
  EXPECT_FALSE(t.problem) << *t.problem;
  std::vector<std::string> untraced = t.untraced;
  std::sort(untraced.begin(), untraced.end());
  std::vector<std::string> others{b.state.device_id, r.state.device_id};
  std::sort(others.begin(), others.end());
  EXPECT_EQ(untraced, others);
  EXPECT_EQ(t.along[r.state.device_id], std::vector<std::string>{b.state.device_id});
  KeyChange stopped = remove(a, r.state.device_id, PASS, std::vector<std::string>{});
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(stopped.error->text().starts_with("\u201cD1\u201d would be removed along with \u201cD2\u201d"))
      << stopped.error->text();
  Secret one = key_of(a);
  KeyChange done = remove_as_shown(a, r.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(done.also_removed, std::vector<std::string>{"D1"});
  EXPECT_TRUE(opened(acct.server, 1, 3, one, {{b.state.device_id, &*b.keys}, {r.state.device_id, &*r.keys}}).empty());
}

// The device removed is the one whose keys its row showed. For the removal's own list the server
// puts B's keys under R's id (and leaves B's row out), or it lists a planted "old phone" with B's
// keys that the person removes as untraced: the removal stops with a sentence and nothing is sent.
TEST(Rotation, ARemovalNamesKeysNotIds) {
  for (bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "a planted row with B's keys" : "B's keys under R's id");
    Account acct(3);
    Device &a = acct[0], &b = acct[1], &r = acct[2];
    for (Device* d : {&a, &b, &r}) ASSERT_TRUE(d->sync());
    std::string target = r.state.device_id;
    if (planted) target = acct.server.add_device("old phone", *b.keys);
    DeviceTrace t = trace(a);
    const std::string shown = listed_key(a, target);
    std::vector<std::string> along;
    for (const auto& id : t.along[target]) along.push_back(listed_key(a, id));
    if (!planted) {
      Json forged = Json::array();
      for (const auto& d : listed(a)) {
        if (d.id == b.state.device_id) continue;
        DeviceInfo x = d;
        if (x.id == r.state.device_id) {
          x.sign_pk = b.trusted().sign_pk;
          x.seal_pk = b.trusted().seal_pk;
        }
        forged.push_back(Json::parse(to_json(x).dump()));
      }
      acct.server.faults(Json::array({{{"path", "/v1/devices"}, {"status", 200}, {"body", forged.dump()}, {"count", 1}}}));
    }
    acct.server.clear_log();
    Client c = a.client();
    KeyChange stopped = rotate_and_remove(c, a.vault, a.state, PASS, target, shown, along);
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(stopped.error->text(),
              planted ? "\u201cold phone\u201d is listed with the keys of \u201cD1\u201d, so nothing was removed: removing "
                        "it would remove \u201cD1\u201d. If you do not know \u201cold phone\u201d, check your server"
                      : "the server now lists other keys for \u201cD2\u201d than the list of devices showed, so nothing "
                        "was removed. Open the list of devices again; if this comes back, check your server");
    EXPECT_EQ(acct.count("/v1/rotate"), 0u);
    EXPECT_EQ(a.state.epoch, 0u);
    acct.server.faults(Json::array());
    if (planted) {  // it goes with the next removal, and B keeps its key
      Secret zero = key_of(a);
      KeyChange done = remove_as_shown(a, r.state.device_id);
      ASSERT_FALSE(done.error) << done.error->text();
      EXPECT_EQ(done.also_removed, std::vector<std::string>{"old phone"});
      EXPECT_EQ(opened(acct.server, 0, 2, zero, {{b.state.device_id, &*b.keys}}),
                (std::vector<std::string>{b.state.device_id + "@1", b.state.device_id + "@2"}));
    }
  }
}

// For the removal's own list the server leaves B out, or lists it as removed (for that answer, or
// for good, as a server that then takes a key change without B would), though the list of devices
// showed it: B would get no new key while no key of it is named as removed. The removal stops with a
// sentence and nothing is sent.
TEST(Rotation, AMemberTheServerLeavesOutStopsTheRemoval) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode == 0 ? "B left out" : mode == 1 ? "B listed as removed" : "B marked removed on the server");
    Account acct(3);
    Device &a = acct[0], &b = acct[1], &r = acct[2];
    for (Device* d : {&a, &b, &r}) ASSERT_TRUE(d->sync());
    DeviceTrace t = trace(a);
    EXPECT_TRUE(t.along[r.state.device_id].empty());
    const std::string shown = listed_key(a, r.state.device_id);
    if (mode == 2) {
      acct.server.control("/_test/device/revoked", Json{{"id", b.state.device_id}, {"revoked", true}});
    } else {
      Json forged = Json::array();
      for (const auto& d : listed(a)) {
        DeviceInfo x = d;
        if (x.id == b.state.device_id) {
          if (mode == 0) continue;
          x.revoked = true;
        }
        forged.push_back(Json::parse(to_json(x).dump()));
      }
      acct.server.faults(Json::array({{{"path", "/v1/devices"}, {"status", 200}, {"body", forged.dump()}, {"count", 1}}}));
    }
    acct.server.clear_log();
    Client c = a.client();
    KeyChange stopped = rotate_and_remove(c, a.vault, a.state, PASS, r.state.device_id, shown, std::vector<std::string>{});
    ASSERT_TRUE(stopped.error);
    EXPECT_TRUE(stopped.error->text().find("so it would not receive the new key") != std::string::npos) << stopped.error->text();
    EXPECT_EQ(acct.count("/v1/rotate"), 0u);
    EXPECT_EQ(a.state.epoch, 0u);
  }
}

// R, a member, approves N (which A confirms with its code) and hands it a word that says it already
// read the list of the next key change. A removes R; the server withholds that list from N for good
// and lists R again. N, which never read the list, counts R as untraced all the same: its removal
// of B takes R along, named, and R opens no later key.
TEST(Rotation, AWordSaysNothingOfKeyChangesToCome) {
  Account acct(2);
  Device &a = acct[0], &b = acct[1];
  Device &r = acct.add(true), &n = acct.add(false);
  for (Device* d : {&a, &b, &r}) ASSERT_TRUE(d->sync());
  Json word = *approver_word(r.vault.raw(), r.trusted());
  word["lists"].push_back(Json{{"epoch", 1}, {"id", "forged"}, {"data", Json::object()}});
  Bytes secret(sync_proto::PAIRING_SECRET_BYTES, 9);
  write_and_send(r, TRUSTED_KIND, approver_entry(n.trusted(), *r.keys, 0, secret, "req-n", word));
  ASSERT_TRUE(keep_join_code(n.vault.raw(), "req-n", secret));
  ASSERT_TRUE(n.sync());
  auto found = adopt_approver(n.vault.raw(), *n.keys, n.state);
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE(trust_device(a.vault.raw(), n.trusted()));  // A confirms N with its code
  ASSERT_TRUE(a.sync());

  ASSERT_FALSE(remove_as_shown(a, r.state.device_id).error);
  Secret one = key_of(a);
  acct.server.control("/_test/device/revoked", Json{{"id", r.state.device_id}, {"revoked", false}});
  acct.server.control("/_test/state", Json{{"flags", {{"hide", server_ids_of(acct.server, one, KEY_CHANGE_KIND)}}}});
  ASSERT_FALSE(catch_up(n).error);
  ASSERT_TRUE(n.sync());

  DeviceTrace t = trace(n);
  EXPECT_NE(std::find(t.untraced.begin(), t.untraced.end(), r.state.device_id), t.untraced.end());
  KeyChange done = remove_as_shown(n, b.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(opened(acct.server, 1, 3, one, {{r.state.device_id, &*r.keys}}), std::vector<std::string>{});
}

// A device from before its own record kept the keys that let it in and the removed keys apart; its
// first reading starts the record from them and the entries it holds, and keeps it.
TEST(Rotation, ADeviceFromBeforeItsRecordStartsItFromWhatItKept) {
  Account acct(3);
  Device &a = acct[0], &b = acct[1], &c = acct[2];
  auto throwaway = *sync_proto::DeviceKeys::generate();
  auto stranger = trusted_self(acct.server.add_device("S", throwaway), throwaway);
  write_and_send(a, TRUSTED_KIND, signed_entry(stranger, throwaway, 0));
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());
  auto ids = [](const Members& m) {
    std::vector<std::string> out;
    for (const auto& d : m.in) out.push_back(d.device_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto now = members(b.vault.raw(), b.trusted(), 0, {});
  ASSERT_TRUE(now) << now.error().text();
  std::vector<std::string> all{a.state.device_id, b.state.device_id, c.state.device_id};
  std::sort(all.begin(), all.end());
  ASSERT_EQ(ids(*now), all);

  ASSERT_TRUE(save_identity(b.vault.raw(), b.state, *b.keys));  // as the application keeps it
  for (bool c_removed : {false, true}) {
    SCOPED_TRACE(c_removed ? "C removed" : "nobody removed");
    ASSERT_TRUE(b.vault.raw().delete_local(std::string(MEMBERS_ENTRY)));
    const Json roots = Json::array({a.trusted().sign_pk});
    const Json removed = c_removed ? Json::array({c.trusted().sign_pk}) : Json::array();
    ASSERT_TRUE(b.vault.raw().put_local(std::string(ROOTS_ENTRY), as_bytes(roots.dump())));
    ASSERT_TRUE(b.vault.raw().put_local(std::string(REMOVED_ENTRY), as_bytes(removed.dump())));
    auto started = members(b.vault.raw(), b.trusted(), 0, {});
    ASSERT_TRUE(started) << started.error().text();
    std::vector<std::string> want = all;
    if (c_removed) std::erase(want, c.state.device_id);
    EXPECT_EQ(ids(*started), want);
    EXPECT_EQ(started->removed, removed.get<std::vector<std::string>>());
    auto kept = b.vault.raw().get_local(MEMBERS_ENTRY);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(*kept);  // started once, then read as kept
  }
}

// R, a member, signs an entry for its own keys, or for B's, under an id of its choosing. It is not
// taken: removing the device whose keys it carries goes through, and that device opens no new key.
TEST(Rotation, AMembersKeysUnderAnotherIdShieldNobody) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "R's own keys" : "B's keys");
    Account acct(3);
    Device &a = acct[0], &b = acct[1], &r = acct[2];
    for (Device* d : {&a, &b, &r}) ASSERT_TRUE(d->sync());
    Device& shielded = own ? r : b;
    const TrustedDevice alias{"elsewhere", shielded.trusted().sign_pk, shielded.trusted().seal_pk};
    write_and_send(r, TRUSTED_KIND, signed_entry(alias, *r.keys, 0));
    ASSERT_TRUE(a.sync());
    Secret zero = key_of(a);
    KeyChange done = remove_as_shown(a, shielded.state.device_id);
    ASSERT_FALSE(done.error) << done.error->text();
    EXPECT_EQ(a.state.epoch, 1u);
    EXPECT_EQ(opened(acct.server, 0, 1, zero, {{shielded.state.device_id, &*shielded.keys}}), std::vector<std::string>{});
  }
}

// A's removal of R went out and its answer was lost: R is pending on A. The word A hands to N, which
// it approves meanwhile, does not make R a member there: N's removal of C takes R along, named, and R
// opens no key.
TEST(Rotation, APendingRemovalStaysOutOfTheApproversWord) {
  Account acct(3);
  Device &a = acct[0], &r = acct[1], &c = acct[2];
  Device& n = acct.add(false);
  for (Device* d : {&a, &r, &c}) ASSERT_TRUE(d->sync());
  ASSERT_TRUE(note_pending(a.vault.raw(), {{r.state.device_id, r.trusted().sign_pk}}));
  Bytes secret(sync_proto::PAIRING_SECRET_BYTES, 5);
  write_and_send(a, TRUSTED_KIND, approver_entry(n.trusted(), *a.keys, 0, secret, "req-n",
                                                 *approver_word(a.vault.raw(), a.trusted())));
  ASSERT_TRUE(keep_join_code(n.vault.raw(), "req-n", secret));
  ASSERT_TRUE(n.sync());
  auto found = adopt_approver(n.vault.raw(), *n.keys, n.state);
  ASSERT_TRUE(found && *found);

  Secret zero = key_of(n);
  DeviceTrace t = trace(n);
  EXPECT_EQ(t.untraced, std::vector<std::string>{r.state.device_id});
  KeyChange done = remove_as_shown(n, c.state.device_id);
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(done.also_removed, std::vector<std::string>{"D1"});
  EXPECT_EQ(opened(acct.server, 0, 2, zero, {{r.state.device_id, &*r.keys}, {a.state.device_id, &*a.keys}}),
            (std::vector<std::string>{a.state.device_id + "@1", a.state.device_id + "@2"}));
}

// R, holding the key of epoch 1, writes a list of the older form for it naming A and B removed (any
// holder of the key can check one). Neither N, approved by A afterwards, nor B starting its record
// from entries it kept from before takes A or B for removed.
TEST(Rotation, AnOlderFormListRemovesNobody) {
  Account acct(4);
  Device &a = acct[0], &b = acct[1], &r = acct[2], &gone = acct[3];
  for (Device* d : {&a, &b, &r, &gone}) ASSERT_TRUE(d->sync());
  ASSERT_FALSE(remove_as_shown(a, gone.state.device_id).error);
  for (Device* d : {&b, &r}) {
    ASSERT_FALSE(catch_up(*d).error);
    ASSERT_TRUE(d->sync());
  }
  const std::string label = "zavik-key-change/v1";
  const TrustedDevice rt = r.trusted();
  const std::vector<std::string> removed{a.trusted().sign_pk, b.trusted().sign_pk};
  Bytes msg(label.begin(), label.end());
  auto e = sync_proto::be32(1);
  msg.insert(msg.end(), e.begin(), e.end());
  for (std::string_view f : {std::string_view(rt.sign_pk), std::string_view("1"), std::string_view(rt.device_id),
                             std::string_view(rt.sign_pk), std::string_view(rt.seal_pk), std::string_view("2"),
                             std::string_view(removed[0]), std::string_view(removed[1])}) {
    auto len = sync_proto::be32(static_cast<std::uint32_t>(f.size()));
    msg.insert(msg.end(), len.begin(), len.end());
    msg.insert(msg.end(), f.begin(), f.end());
  }
  Secret one = key_of(r);
  Json devices = Json::array();
  devices.push_back(Json{{"device_id", rt.device_id}, {"sign_pk", rt.sign_pk}, {"seal_pk", rt.seal_pk}});
  Json data{{"epoch", 1},
            {"devices", devices},
            {"removed", removed},
            {"signer", rt.sign_pk},
            {"signature", b64_encode(r.keys->sign(msg))},
            {"check", b64_encode(sync_proto::keyed_check(one.reveal(), label, {msg}))}};
  write_and_send(r, KEY_CHANGE_KIND, data);
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());

    // N, approved by A at epoch 1.
  std::array<std::uint8_t, 32> k{};
  std::copy(one.reveal().begin(), one.reveal().end(), k.begin());
  Device& n = acct.add(false, k);
  ASSERT_TRUE(save_identity(n.vault.raw(), n.state, *n.keys));
  Bytes secret(sync_proto::PAIRING_SECRET_BYTES, 4);
  write_and_send(a, TRUSTED_KIND, approver_entry(n.trusted(), *a.keys, 1, secret, "req-n",
                                                 *approver_word(a.vault.raw(), a.trusted())));
  ASSERT_TRUE(keep_join_code(n.vault.raw(), "req-n", secret));
  ASSERT_TRUE(n.sync());
  ASSERT_TRUE(n.sync());
  EXPECT_EQ(trace(n).untraced, std::vector<std::string>{});
  EXPECT_TRUE(trust_device(n.vault.raw(), a.trusted()));

  // B, from before its record, starts it again from the keys that let it in.
  ASSERT_TRUE(save_identity(b.vault.raw(), b.state, *b.keys));
  ASSERT_TRUE(b.vault.raw().delete_local(std::string(MEMBERS_ENTRY)));
  ASSERT_TRUE(b.vault.raw().put_local(std::string(ROOTS_ENTRY), as_bytes(Json::array({a.trusted().sign_pk}).dump())));
  auto started = members(b.vault.raw(), b.trusted(), 1, {});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(std::count(started->removed.begin(), started->removed.end(), a.trusted().sign_pk), 0);
}

// The server withholds A's entry approving N, and the list of A's later removal of R, and lists R
// again. N applies that key change without its list; the entry then comes, and its word speaks of
// before that key change: R stays untraced on N, and N's next removal takes it along, named.
TEST(Rotation, ALateWordSaysNothingOfAKeyChangeReadBeforeIt) {
  Account acct(3);
  Device &a = acct[0], &r = acct[1], &c = acct[2];
  Device& n = acct.add(false);
  for (Device* d : {&a, &r, &c}) ASSERT_TRUE(d->sync());
  ASSERT_TRUE(save_identity(n.vault.raw(), n.state, *n.keys));
  Bytes secret(sync_proto::PAIRING_SECRET_BYTES, 3);
  ASSERT_TRUE(trust_device(a.vault.raw(), n.trusted(), *a.keys, 0,
                           approver_entry(n.trusted(), *a.keys, 0, secret, "req-n",
                                          *approver_word(a.vault.raw(), a.trusted()))));
  std::string entry;
  auto entries = a.vault.raw().list(TRUSTED_KIND);
  for (const auto& rec : *entries)
    if (rec.data.contains("word")) entry = rec.id;
  ASSERT_TRUE(keep_join_code(n.vault.raw(), "req-n", secret));
  acct.server.control("/_test/state", Json{{"flags", {{"hide", {entry}}}}});
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(n.sync());

  ASSERT_FALSE(remove_as_shown(a, r.state.device_id).error);
  Secret one = key_of(a);
  std::vector<std::string> lists = server_ids_of(acct.server, one, KEY_CHANGE_KIND);
  std::vector<std::string> hidden = lists;
  hidden.push_back(entry);
  acct.server.control("/_test/state", Json{{"flags", {{"hide", hidden}}}});
  acct.server.control("/_test/device/revoked", Json{{"id", r.state.device_id}, {"revoked", false}});
  ASSERT_FALSE(catch_up(n).error);
  ASSERT_TRUE(n.sync());
  // The entry comes now, as a change after N's cursor.
  acct.server.control("/_test/state", Json{{"flags", {{"hide", lists}}}});
  acct.server.control("/_test/records", Json{{"records", Json::array({acct.server.records().at(entry)})}});
  ASSERT_TRUE(n.sync());
  ASSERT_FALSE(*n.vault.raw().get_local(JOIN_CODE_ENTRY));  // the word was found

  DeviceTrace t = trace(n);
  EXPECT_NE(std::find(t.untraced.begin(), t.untraced.end(), r.state.device_id), t.untraced.end());
  ASSERT_FALSE(remove_as_shown(n, c.state.device_id).error);
  EXPECT_EQ(opened(acct.server, 1, n.state.epoch, one, {{r.state.device_id, &*r.keys}}), std::vector<std::string>{});
}

// A name is kept only as plain text of up to 128 characters: a device let in under any other is
// named by the server alone, and nothing of the name is kept.
TEST(Rotation, ANameIsKeptOnlyAsPlainTextOfASaneLength) {
  Account acct(1);
  Device& a = acct[0];
  std::string most;
  for (int i = 0; i < 128; ++i) most += "\u00e9";
  const std::pair<std::string, bool> cases[] = {
      {most, true},
      {"Caf\u00e9 \u2615 laptop", true},
      {std::string(129, 'x'), false},
      {std::string(2 * 1024 * 1024, 'X'), false},
      {"Lap\u202etop", false},
      {"a\u2067b", false},
      {"a\u200fb", false},
      {"a\u061cb", false},
      {"line\nbreak", false},
      {std::string("a\x01") + "b", false},
      {"\x1b[31mred", false},
      {"a\u0085b", false},
      {std::string("a\x7f") + "b", false},
      {std::string("bad \xff utf-8"), false},
  };
  for (const auto& [name, kept] : cases) {
    Device& x = acct.add(false);
    ASSERT_TRUE(trust_device(a.vault.raw(), x.trusted(), name));
    EXPECT_EQ(trace(a).names.contains(x.state.device_id), kept) << Json(unicode::lossy(name.substr(0, 40))).dump();
  }
  auto stored = a.vault.raw().get_local(std::string(MEMBERS_ENTRY));
  ASSERT_TRUE(stored && *stored);
  EXPECT_LT((*stored)->reveal().size(), 64u * 1024);
}
