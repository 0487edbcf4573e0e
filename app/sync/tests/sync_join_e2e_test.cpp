// Joining, approval, the sync recovery key, removing devices and key changes through the
// dispatcher: application states with their own data folders against the fake sync server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/core/tests/records_support.h"
#include "app/sync/join_commands.h"
#include "app/sync/sync.h"
#include "sync-client/identity.h"
#include "sync-client/trusted.h"
#include "sync-client/tests/support.h"

using namespace zd;
using namespace zd::testing;
using zd::sync_client::testing::FakeServer;

namespace {

const std::string A_PASS = "test passphrase";  // the test vault's own
const std::string NEW_PASS = "another passphrase";
const Json LAYOUT = Json{{"groups", Json::array()}};
const std::string NEW_CHANGES =
    "new changes arrived from another device while the key change was being prepared: sync and try again";
const std::string ROTATED = "another device replaced the vault key: enter your passphrase to switch to the new one";

struct Device : RecordsApp {
  explicit Device(Start start = Start::Unlocked) : RecordsApp(start) {}
  HeadlessApp::Answer call(const std::string& name, Json args = Json::object()) {
    return app().invoke_wait(name, std::move(args));
  }
  Json status() { return *call("sync_status"); }
  std::string device_id() { return status().at("device_id").get<std::string>(); }
  sync_client::SyncState stored_state() {
    auto id = sync::with_identity(state());
    EXPECT_TRUE(id && *id);
    return id && *id ? (*id)->state : sync_client::SyncState{};
  }
  std::vector<std::string> layout_names() {
    std::vector<std::string> out;
    for (const auto& rec : list("layout")) out.push_back(rec.data.value("name", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  void save_layout(const std::string& name) { ASSERT_TRUE(call("layout_save", Json{{"name", name}, {"layout", LAYOUT}})); }
  // The vault file as it is on disk opens with this recovery key.
  bool opens_with(const std::string& recovery) {
    auto v = vault::Vault::open(state().vault_path);
    return v && v->unlock_with_recovery(recovery).has_value();
  }
};

HeadlessApp::Answer setup_first(Device& d, FakeServer& server) {
  return d.call("sync_setup_first", Json{{"server", server.base()}, {"setupToken", "test-setup-token"}, {"deviceName", "A"}});
}

std::vector<std::string> requests(FakeServer& server, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : server.log())
    if (e.at("path").get<std::string>().starts_with(prefix)) out.push_back(e.at("path").get<std::string>());
  return out;
}

std::string request_id(Device& by, const std::string& name) {
  auto devices = by.call("sync_devices");
  EXPECT_TRUE(devices) << devices.error();
  if (!devices) return "";
  std::string newest;  // the server lists requests oldest first
  for (const auto& p : devices->at("pending"))
    if (p.at("name") == name) {
      EXPECT_TRUE(p.at("has_proof").get<bool>());
      newest = p.at("request_id");
    }
  EXPECT_FALSE(newest.empty()) << "no pending request of " << name;
  return newest;
}

// A fresh device joins by pairing code, approved by `by`; answers the new vault's recovery key.
std::string join_by_code(Device& fresh, Device& by, FakeServer& server, const std::string& name) {
  auto started = fresh.call("join_start", Json{{"server", server.base()}, {"deviceName", name}});
  EXPECT_TRUE(started) << started.error();
  if (!started) return "";
  std::string code = started->at("code");
  EXPECT_EQ(code.size(), 19u);
  EXPECT_EQ(fresh.ok_text(fresh.call("join_poll")), "pending");
  auto approved = by.call("sync_approve", Json{{"requestId", request_id(by, name)}, {"code", code}});
  EXPECT_TRUE(approved) << approved.error();
  EXPECT_EQ(fresh.ok_text(fresh.call("join_poll")), "approved");
  server.clear_log();
  EXPECT_EQ(fresh.ok_text(fresh.call("join_poll")), "approved");
  EXPECT_TRUE(requests(server, "/v1/enroll/").empty());  // answered without asking the server again
  auto finished = fresh.call("join_finish", Json{{"passphrase", NEW_PASS}});
  EXPECT_TRUE(finished) << finished.error();
  return finished ? finished->get<std::string>() : "";
}

// Another device of the account that `by` let in, without an application of its own: registered
// with the server and vouched for in `by`'s vault, as an approval does.
std::string add_listed_device(Device& by, FakeServer& server, const std::string& name,
                              sync_proto::DeviceKeys keys = *sync_proto::DeviceKeys::generate()) {
  std::string id = server.add_device(name, keys);
  auto ok = by.with_vault([&](vault::Vault& v) { return sync_client::trust_device(v, sync_client::trusted_self(id, keys)); });
  EXPECT_TRUE(ok) << ok.error().text();
  return id;
}

// The arguments of a removal as the dialog sends them: the device's id and the signing key its row
// showed, and the signing keys of the devices named as going along (by id).
Json revoke_args(Device& by, const std::string& id, const std::string& pass, const Json& along_ids = Json::array()) {
  auto list = by.call("sync_devices");
  EXPECT_TRUE(list) << list.error();
  std::map<std::string, std::string> keys;
  if (list)
    for (const auto& d : list->at("devices")) keys[d.at("id")] = d.at("sign_pk");
  Json along = Json::array();
  for (const auto& a : along_ids) along.push_back(keys[a.get<std::string>()]);
  return Json{{"deviceId", id}, {"key", keys[id]}, {"passphrase", pass}, {"along", along}};
}

// A removal as the dialog makes it: with the devices the list says go along.
HeadlessApp::Answer revoke_as_shown(Device& by, const std::string& id, const std::string& pass) {
  auto list = by.call("sync_devices");
  EXPECT_TRUE(list) << list.error();
  Json along = list && list->at("along").contains(id) ? list->at("along").at(id) : Json::array();
  return by.call("sync_revoke", revoke_args(by, id, pass, along));
}

// How many key changes from the vault key `before` the device's keys open, one after the other.
int keys_opened(FakeServer& server, Device& d, const std::string& id, Secret before) {
  auto identity = sync::with_identity(d.state());
  EXPECT_TRUE(identity && *identity);
  int n = 0;
  for (std::uint32_t e = 1;; ++e) {
    Json all = server.control("/_test/envelopes", std::nullopt);
    if (!all.contains(std::to_string(e)) || !all.at(std::to_string(e)).contains(id)) return n;
    auto env = b64_decode(all.at(std::to_string(e)).at(id).get<std::string>());
    auto next = sync_proto::open_rotation((*identity)->keys.seal_secret(), before.reveal(), e, id, *env);
    if (!next || std::all_of(next->reveal().begin(), next->reveal().end(), [](std::uint8_t b) { return b == 0; })) return n;
    before = std::move(*next);
    ++n;
  }
}

std::string join_by_recovery(Device& fresh, FakeServer& server, const std::string& name, const std::string& key) {
  auto joined = fresh.call("join_recovery", Json{{"server", server.base()}, {"deviceName", name}, {"recoveryKey", key}});
  EXPECT_TRUE(joined) << joined.error();
  auto finished = fresh.call("join_finish", Json{{"passphrase", NEW_PASS}});
  EXPECT_TRUE(finished) << finished.error();
  return finished ? finished->get<std::string>() : "";
}

}  // namespace

TEST(SyncJoin, FourDevicesJoinAndTwoAreRemoved) {
  FakeServer server;
  Device a, b(Device::Start::NoVault), c(Device::Start::NoVault), d(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  a.save_layout("Shared");
  ASSERT_TRUE(a.call("sync_now"));

  EXPECT_EQ(a.call("join_start", Json{{"server", server.base()}, {"deviceName", "x"}}).error(),
            "this device already has a vault; joining is only offered on a fresh install");
  std::string b_recovery = join_by_code(b, a, server, "B");
  EXPECT_TRUE(b.opens_with(b_recovery));
  EXPECT_TRUE(b.status().at("configured").get<bool>());
  EXPECT_EQ(b.layout_names(), std::vector<std::string>{"Shared"});
  EXPECT_EQ(b.call("join_poll").error(), "no join in progress");

  // The account's sync recovery key, then a join with it that needs no poll.
  EXPECT_EQ(a.call("sync_recovery_show", Json{{"passphrase", A_PASS}}).error(),
            "This account has no sync recovery key that works. Make a new one.");
  EXPECT_EQ(a.call("sync_recovery_new", Json{{"passphrase", "wrong one"}}).error(), "That is not your passphrase.");
  auto key = a.call("sync_recovery_new", Json{{"passphrase", A_PASS}});
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*a.call("sync_recovery_show", Json{{"passphrase", A_PASS}}), *key);
  EXPECT_EQ(a.status().at("recovery"), "set");
  ASSERT_TRUE(a.call("sync_now"));  // the key's record goes to the account
  join_by_recovery(c, server, "C", key->get<std::string>());
  EXPECT_EQ(c.layout_names(), std::vector<std::string>{"Shared"});
  EXPECT_EQ(c.status().at("recovery"), "set");  // the record reached C with the first sync
  join_by_code(d, b, server, "D");              // approved by a device that joined itself
  ASSERT_TRUE(b.call("sync_now"));              // B's entry for D reaches the account

  auto devices = a.call("sync_devices");
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->at("devices").size(), 4u);
  EXPECT_EQ(devices->at("this_device"), a.device_id());
  EXPECT_TRUE(devices->at("pending").empty());
  EXPECT_EQ(a.call("sync_revoke", revoke_args(a, a.device_id(), A_PASS)).error(),
            "this is the device you are using; disconnect it instead of removing it");
  EXPECT_EQ(a.call("sync_revoke", revoke_args(a, c.device_id(), "wrong one")).error(),
            "that is not your passphrase");

  // A removes C, then D: two key changes in a row.
  std::string old_sync_key = key->get<std::string>();
  auto removed = a.call("sync_revoke", revoke_args(a, c.device_id(), A_PASS));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->contains("error"));
  EXPECT_EQ(removed->at("also_removed"), Json::array());
  EXPECT_TRUE(a.opens_with(removed->at("recovery")));
  ASSERT_TRUE(removed->at("sync_recovery").is_string());  // a new one: the old one stopped working
  EXPECT_NE(removed->at("sync_recovery"), old_sync_key);
  EXPECT_FALSE(std::filesystem::exists(a.state().vault_path.string() + ".pre-rotation"));
  auto removed_too = a.call("sync_revoke", revoke_args(a, d.device_id(), A_PASS));
  ASSERT_TRUE(removed_too) << removed_too.error();
  EXPECT_EQ(a.stored_state().epoch, 2u);
  EXPECT_EQ(a.status().at("recovery"), "set");

  // B catches up. The second key change cannot be had at first: the first one's recovery key still
  // comes back (it is the one that opens the vault now), and the status says what failed.
  EXPECT_EQ(b.call("sync_now").error(), ROTATED);
  EXPECT_TRUE(b.status().at("ui").at("rotation_pending").get<bool>());
  EXPECT_EQ(b.call("sync_apply_rotation", Json{{"passphrase", "wrong one"}}).error(), "that is not your passphrase");
  server.faults(Json::array({{{"path", "/v1/rotation/2"}, {"status", 503}, {"body", R"({"error":"try later"})"}}}));
  auto half = b.call("sync_apply_rotation", Json{{"passphrase", NEW_PASS}});
  ASSERT_TRUE(half) << half.error();
  EXPECT_TRUE(b.opens_with(half->get<std::string>()));
  EXPECT_FALSE(b.opens_with(b_recovery));
  EXPECT_EQ(b.stored_state().epoch, 1u);
  Json ui = b.status().at("ui");
  EXPECT_EQ(ui.at("last_error"), "The vault key was changed, but a later step failed: server said 503: try later");
  EXPECT_TRUE(ui.at("rotation_pending").get<bool>());

  server.faults(Json::array());
  auto applied = b.call("sync_apply_rotation", Json{{"passphrase", NEW_PASS}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(b.opens_with(applied->get<std::string>()));
  EXPECT_FALSE(b.status().at("ui").at("rotation_pending").get<bool>());
  EXPECT_EQ(b.stored_state().epoch, 2u);
  EXPECT_EQ(b.call("sync_apply_rotation", Json{{"passphrase", NEW_PASS}}).error(), "there is no key change to apply");
  b.save_layout("After");
  ASSERT_TRUE(b.call("sync_now"));
  ASSERT_TRUE(a.call("sync_now"));
  EXPECT_EQ(a.layout_names(), (std::vector<std::string>{"After", "Shared"}));
  EXPECT_EQ(*b.call("sync_recovery_show", Json{{"passphrase", NEW_PASS}}), removed_too->at("sync_recovery"));

  // The removed devices are out.
  for (Device* gone : {&c, &d})
    EXPECT_EQ(gone->call("sync_now").error(),
              "This device is not (or no longer) allowed on the server. If it was removed, disconnect it here and join "
              "again.");
  EXPECT_EQ(a.call("sync_revoke", revoke_args(a, c.device_id(), A_PASS)).error(),
            "that device is not on the account (any more)");
}

TEST(SyncJoin, AServerListingADeviceOfItsOwnGetsNoKey) {
  FakeServer server;
  Device a, b(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  join_by_code(b, a, server, "B");
  auto own = *sync_proto::DeviceKeys::generate();
  server.add_device("Server's own", own);
  server.clear_log();
  auto r = a.call("sync_revoke", revoke_args(a, b.device_id(), A_PASS));
  EXPECT_EQ(r.error(), "\u201cServer's own\u201d would be removed along with \u201cB\u201d, which was not said before you "
                       "started, so nothing was removed. Open the list of devices again and choose again");
  EXPECT_TRUE(requests(server, "/v1/rotate").empty());  // no envelope went anywhere
  EXPECT_EQ(a.stored_state().epoch, 0u);
  EXPECT_TRUE(a.call("sync_now"));
  EXPECT_TRUE(b.call("sync_now"));
}

TEST(SyncJoin, JoinStepsAndRefusals) {
  FakeServer server;
  Device a, b(Device::Start::NoVault), locked(Device::Start::Locked);
  EXPECT_EQ(b.call("join_start", Json{{"server", server.base()}, {"deviceName", "B"}}).error(),
            "this server has no devices yet; set it up as the first device instead");
  ASSERT_TRUE(setup_first(a, server));
  EXPECT_EQ(locked.call("join_start", Json{{"server", server.base()}, {"deviceName", "L"}}).error(),
            "this device already has a vault; joining is only offered on a fresh install");
  EXPECT_EQ(locked.call("join_recovery", Json{{"server", server.base()}, {"deviceName", "L"}, {"recoveryKey", "x"}}).error(),
            "this device already has a vault; joining is only offered on a fresh install");
  EXPECT_EQ(b.call("join_poll").error(), "no join in progress");
  EXPECT_EQ(b.call("join_finish", Json{{"passphrase", NEW_PASS}}).error(), "no join in progress");

  ASSERT_TRUE(b.call("join_start", Json{{"server", server.base()}, {"deviceName", "B"}}));
  EXPECT_EQ(b.call("join_finish", Json{{"passphrase", NEW_PASS}}).error(), "this device has not been approved yet");
  EXPECT_EQ(b.call("join_finish", Json{{"passphrase", NEW_PASS}}).error(), "no join in progress");

  auto started = b.call("join_start", Json{{"server", server.base()}, {"deviceName", "B"}});
  ASSERT_TRUE(started);
  std::string request = request_id(a, "B");
  EXPECT_EQ(a.call("sync_approve", Json{{"requestId", "gone"}, {"code", started->at("code")}}).error(),
            "that request is gone or expired");
  EXPECT_TRUE(a.call("sync_approve", Json{{"requestId", request}, {"code", "ABCD-EFGH-JKLM-NPQR"}})
                  .error()
                  .starts_with("that code does not match this request."));
  EXPECT_EQ(a.status().at("ui").at("pending_joins"), Json::array({"B", "B"}));  // the first request never ended
  ASSERT_TRUE(a.call("sync_reject", Json{{"requestId", request}}));
  EXPECT_EQ(b.ok_text(b.call("join_poll")), "rejected");
  EXPECT_EQ(b.call("join_poll").error(), "no join in progress");

  // A recovery key of another account.
  EXPECT_TRUE(a.call("sync_recovery_new", Json{{"passphrase", A_PASS}}));
  auto other = b.call("join_recovery", Json{{"server", server.base()},
                                            {"deviceName", "B"},
                                            {"recoveryKey", "SYNC-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA"}});
  EXPECT_TRUE(other.error().starts_with("that is not this account's sync recovery key")) << other.error();
  EXPECT_FALSE(std::filesystem::exists(b.state().vault_path));
}

// The last step of a join fails: nothing is left behind, and the next join finishes.
TEST(SyncJoin, AFailedFinishLeavesNoVault) {
  FakeServer server;
  Device a, b(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  auto key = pristine_key();
  Secret vault_key(ByteView(key.data(), key.size()));
  const auto path = b.state().vault_path;
  auto failing = [](vault::Vault&) -> std::expected<void, std::string> { return std::unexpected(std::string("disk full")); };
  auto nothing_left = [&] {
    for (const char* name : {"vault.json", "vault.json.joining", "vault.json.tmp"})
      if (std::filesystem::exists(path.parent_path() / name)) return false;
    return true;
  };
  EXPECT_EQ(sync::make_joined_vault(path, NEW_PASS, vault_key, failing).error(), "disk full");
  EXPECT_TRUE(nothing_left());

  // A vault that appeared meanwhile is never replaced.
  std::filesystem::create_directory(path);
  auto started = b.call("join_start", Json{{"server", server.base()}, {"deviceName", "B"}});
  ASSERT_TRUE(started);
  ASSERT_TRUE(a.call("sync_approve", Json{{"requestId", request_id(a, "B")}, {"code", started->at("code")}}));
  EXPECT_EQ(b.ok_text(b.call("join_poll")), "approved");
  EXPECT_EQ(b.call("join_finish", Json{{"passphrase", NEW_PASS}}).error(), "vault already exists");
  std::filesystem::remove(path);
  EXPECT_TRUE(nothing_left());

  EXPECT_FALSE(join_by_code(b, a, server, "B again").empty());
  EXPECT_TRUE(b.status().at("configured").get<bool>());
}

TEST(SyncJoin, AGenuineNewerRecordStopsARemoval) {
  FakeServer server;
  Device a, b(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  join_by_code(b, a, server, "B");
  std::string c = add_listed_device(a, server, "C");
  ASSERT_TRUE(a.call("sync_now"));
  b.save_layout("Late");
  ASSERT_TRUE(b.call("sync_now"));
  // A's own pass comes back empty, so the record is first seen while the new key is prepared.
  Json empty{{"records", Json::array()}, {"cursor", a.stored_state().cursor}, {"more", false}, {"epoch", 0}};
  server.faults(Json::array({{{"path", "/v1/changes"}, {"status", 200}, {"body", empty.dump()}, {"count", 1}}}));
  server.clear_log();
  EXPECT_EQ(a.call("sync_revoke", revoke_args(a, c, A_PASS)).error(), NEW_CHANGES);
  EXPECT_TRUE(requests(server, "/v1/rotate").empty());
  ASSERT_TRUE(a.call("sync_now"));
  ASSERT_TRUE(a.call("sync_revoke", revoke_args(a, c, A_PASS)));
  EXPECT_EQ(a.layout_names(), std::vector<std::string>{"Late"});
}

TEST(SyncJoin, ABackgroundRunWaitsForARemoval) {
  FakeServer server;
  Device a;
  ASSERT_TRUE(setup_first(a, server));
  add_listed_device(a, server, "B");
  std::string c = add_listed_device(a, server, "C");
  a.save_layout("Work");
  ASSERT_TRUE(a.call("sync_now"));
  ASSERT_TRUE(a.call("sync_now"));  // pulls back what the first one sent
  std::int64_t cursor = a.stored_state().cursor;
  ASSERT_GT(cursor, 0);

  const Json args = revoke_args(a, c, A_PASS);
  server.faults(Json::array({{{"path", "/v1/devices"}, {"delay", 2}, {"count", 1}}}));
  server.clear_log();
  auto removal = a.app().invoke("sync_revoke", args);
  ASSERT_TRUE(term::test::wait_until([&] { return !requests(server, "/v1/devices").empty(); }, 20s));
  auto run = a.app().invoke("sync_now", Json::object());  // as the automatic sync would
  auto removed = removal.get();
  ASSERT_TRUE(removed) << removed.error();
  auto ran = run.get();
  ASSERT_TRUE(ran) << ran.error();

  // No pass of the run went out while the removal prepared and sent the new key: between the
  // device list and the rotation only the removal's own read of the whole feed.
  std::vector<std::string> order;
  for (const auto& e : server.log()) order.push_back(e.at("path"));
  auto listed = std::find(order.begin(), order.end(), "/v1/devices");
  auto rotate = std::find(order.begin(), order.end(), "/v1/rotate");
  ASSERT_NE(rotate, order.end());
  ASSERT_LT(listed, rotate);
  for (auto it = listed + 1; it != rotate; ++it) EXPECT_TRUE(it->starts_with("/v1/changes?since=0&")) << *it;
  // The stored state is the rotated one, and it syncs.
  EXPECT_EQ(a.stored_state().epoch, 1u);
  EXPECT_TRUE(a.call("sync_now"));
  EXPECT_FALSE(a.status().at("ui").at("rotation_pending").get<bool>());
}

// The copy of the vault file from before a key change stays until a sync run after it worked: with
// the run after sync_revoke, and after sync_apply_rotation, failing, the copy is there.
TEST(SyncJoin, PreRotationCopyStaysWhileTheSyncAfterFails) {
  FakeServer server;
  Device a, b(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  join_by_code(b, a, server, "B");
  std::string c = add_listed_device(a, server, "C");
  ASSERT_TRUE(a.call("sync_now"));
  ASSERT_TRUE(b.call("sync_now"));
  const Json failing = Json::array({{{"method", "PUT"}, {"path", "/v1/records/"}, {"status", 500}, {"body", R"({"error":"disk full"})"}}});
  auto copy_of = [](Device& d) { return std::filesystem::path(d.state().vault_path.string() + ".pre-rotation"); };

  server.faults(failing);  // the removal sends no record itself; the run after it has C's entry to delete
  auto removed = a.call("sync_revoke", revoke_args(a, c, A_PASS));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(a.status().at("ui").at("last_error"), "server said 500: disk full");
  ASSERT_TRUE(std::filesystem::exists(copy_of(a)));
  // It is the vault as it was before the change: the new recovery key does not open it.
  auto before = vault::Vault::open(copy_of(a));
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->unlock_with_recovery(removed->at("recovery").get<std::string>()));

  b.save_layout("Unsent");  // something for B's run after the switch to send
  EXPECT_EQ(b.call("sync_now").error(), ROTATED);
  auto applied = b.call("sync_apply_rotation", Json{{"passphrase", NEW_PASS}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(b.status().at("ui").at("last_error"), "server said 500: disk full");
  EXPECT_TRUE(std::filesystem::exists(copy_of(b)));

  server.faults(Json::array());
  ASSERT_TRUE(b.call("sync_now"));
  ASSERT_TRUE(a.call("sync_now"));
  EXPECT_EQ(a.layout_names(), std::vector<std::string>{"Unsent"});
}

namespace {

// The devices that received the key of `epoch`, by id.
std::vector<std::string> sealed_to(FakeServer& server, int epoch) {
  Json all = server.control("/_test/rotations", std::nullopt);
  std::string e = std::to_string(epoch);
  return all.contains(e) ? all.at(e).get<std::vector<std::string>>() : std::vector<std::string>{};
}

bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Four devices, let in by two of them: A approves B and R, then B approves N. A lost device is
// removed from whichever device the person uses, against a server that wants an envelope for every
// device it lists. Removing B from A takes N with it (only B let it in), named; from N, which took
// on B and A (who approved B) when it joined, A and R stay.
namespace {

struct LostOne {
  const char* remover;
  const char* removed;
  std::vector<std::string> also;
};

// Each case sets up four devices of its own: a test of its own keeps each within a loaded
// machine's time limit.
void PrintTo(const LostOne& k, std::ostream* os) { *os << k.removed << " removed from " << k.remover; }

class AnyDeviceOfFour : public ::testing::TestWithParam<LostOne> {};

}  // namespace

TEST_P(AnyDeviceOfFour, RemovesALostOne) {
  const LostOne& k = GetParam();
  FakeServer server;
  Device a, b(Device::Start::NoVault), r(Device::Start::NoVault), n(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  join_by_code(b, a, server, "B");
  join_by_code(r, a, server, "R");
  join_by_code(n, b, server, "N");
  for (Device* d : {&b, &a, &r, &n}) ASSERT_TRUE(d->call("sync_now"));

  std::map<std::string, Device*> named{{"A", &a}, {"B", &b}, {"R", &r}, {"N", &n}};
  Device& by = *named.at(k.remover);
  Device& gone = *named.at(k.removed);
  auto removed = revoke_as_shown(by, gone.device_id(), &by == &a ? A_PASS : NEW_PASS);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->at("also_removed"), Json(k.also));
  for (auto& [name, d] : named) {
    const bool stays = d != &gone && std::find(k.also.begin(), k.also.end(), name) == k.also.end();
    if (!stays) {
      EXPECT_TRUE(d->call("sync_now").error().starts_with("This device is not (or no longer) allowed")) << name;
      continue;
    }
    if (d != &by) {
      ASSERT_TRUE(d->call("sync_apply_rotation", Json{{"passphrase", d == &a ? A_PASS : NEW_PASS}})) << name;
    }
    EXPECT_EQ(d->stored_state().epoch, 1u + k.also.size()) << name;
    EXPECT_TRUE(d->call("sync_now")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(SyncJoin, AnyDeviceOfFour,
                         ::testing::Values(LostOne{"A", "R", {}}, LostOne{"N", "R", {}}, LostOne{"A", "B", {"N"}},
                                           LostOne{"N", "B", {}}),
                         [](const ::testing::TestParamInfo<LostOne>& i) {
                           return std::string(i.param.removed) + "From" + i.param.remover;
                         });

// A lets R in; R lets P in (a device of its own, say), then approves N. Removing R takes P with it
// whichever device removes it, named before it starts, and P opens no later key: N took on who let
// R in when it joined, not whom R let in. From A, N goes too (only R let it in); from N, A stays.
TEST(SyncJoin, WhatARemovedApproverLetInGoesWithItEverywhere) {
  struct Case {
    const char* remover;
    std::vector<std::string> also;
  };
  for (const Case& k : {Case{"A", {"P", "N"}}, Case{"N", {"P"}}}) {
    SCOPED_TRACE(std::string("R removed from ") + k.remover);
    FakeServer server;
    Device a, r(Device::Start::NoVault), n(Device::Start::NoVault);
    ASSERT_TRUE(setup_first(a, server));
    join_by_code(r, a, server, "R");
    auto p_keys = *sync_proto::DeviceKeys::generate();
    std::string p = add_listed_device(r, server, "P", *sync_proto::DeviceKeys::from_stored(p_keys.stored().reveal()));
    ASSERT_TRUE(r.call("sync_now"));  // R's entry for P is in the account before N joins
    join_by_code(n, r, server, "N");
    for (Device* d : {&a, &r, &n}) ASSERT_TRUE(d->call("sync_now"));
    Secret zero = a.with_vault([](vault::Vault& v) { return *v.export_key(); });

    Device& by = std::string(k.remover) == "A" ? a : n;
    auto list = by.call("sync_devices");
    ASSERT_TRUE(list) << list.error();
    std::map<std::string, std::string> names;
    for (const auto& d : list->at("devices")) names[d.at("id")] = d.at("name");
    std::vector<std::string> along;
    for (const auto& id : list->at("along").at(r.device_id())) along.push_back(names[id]);
    EXPECT_EQ(along, k.also);
    auto removed = revoke_as_shown(by, r.device_id(), &by == &a ? A_PASS : NEW_PASS);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->at("also_removed"), Json(k.also));
    const int changes = static_cast<int>(k.also.size()) + 1;
    EXPECT_EQ(keys_opened(server, a, a.device_id(), zero.clone()), changes);
    EXPECT_EQ(keys_opened(server, by, by.device_id(), zero.clone()), changes);
    EXPECT_FALSE(server.opens_key(1, p, p_keys, zero.reveal()));
  }
}

// A device that joined with the sync recovery key has no device that let it in, and the key vouches
// for nobody (every member holds it). The person confirms it on a member, or a member on it, by
// typing the code the other one shows: then a removal from either side seals the new key to both.
TEST(SyncJoin, ADeviceJoinedWithTheRecoveryKeyCountsOnceConfirmedWithItsCode) {
  for (const char* remover : {"A", "C"}) {
    SCOPED_TRACE(std::string("removed from ") + remover);
    FakeServer server;
    Device a, b(Device::Start::NoVault), c(Device::Start::NoVault);
    ASSERT_TRUE(setup_first(a, server));
    auto key = a.call("sync_recovery_new", Json{{"passphrase", A_PASS}});
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(a.call("sync_now"));
    join_by_recovery(c, server, "C", key->get<std::string>());
    join_by_code(b, a, server, "B");
    for (Device* d : {&a, &c, &b}) ASSERT_TRUE(d->call("sync_now"));

    Device& by = std::string(remover) == "A" ? a : c;
    Device& other = &by == &a ? c : a;
    const std::string pass = &by == &a ? A_PASS : NEW_PASS;
    auto list = by.call("sync_devices");
    ASSERT_TRUE(list);
    // C traces B only through A once A is confirmed there.
    EXPECT_TRUE(has(list->at("untraced").get<std::vector<std::string>>(), other.device_id()));
    EXPECT_EQ(list->at("along").at(b.device_id()), Json::array({other.device_id()}));
    std::string code = other.call("sync_devices")->at("code");
    EXPECT_EQ(by.call("sync_confirm_device", Json{{"deviceId", other.device_id()}, {"code", "AAAA-AAAA-AAAA-AAAA"}}).error(),
              std::string("that code does not match \u201c") + (&other == &a ? "A" : "C") +
                  "\u201d. Check the code on that device; if it is right, the server may be showing another device in "
                  "its place: do not confirm it");
    // Confirmed under the name the dialog showed, which this device keeps for it from now on.
    // That name is what the server listed then, checked by nobody: B, which checked neither, names
    // `other` as it did before (A from its approver's word, C by the server alone).
    const std::string shown = &other == &a ? "A" : "C";
    EXPECT_FALSE(list->value("names", Json::object()).contains(other.device_id()));
    const Json on_b = b.call("sync_devices")->value("names", Json::object());
    ASSERT_TRUE(by.call("sync_confirm_device", Json{{"deviceId", other.device_id()}, {"code", code}, {"name", shown}}));
    EXPECT_EQ(by.call("sync_devices")->at("untraced"), Json::array());
    EXPECT_EQ(by.call("sync_devices")->value("names", Json::object()).value(other.device_id(), ""), shown);
    ASSERT_TRUE(by.call("sync_now"));
    ASSERT_TRUE(b.call("sync_now"));
    EXPECT_EQ(b.call("sync_devices")->value("names", Json::object()), on_b);
    auto removed = revoke_as_shown(by, b.device_id(), pass);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->at("also_removed"), Json::array());
    std::vector<std::string> to = sealed_to(server, 1);
    EXPECT_TRUE(has(to, a.device_id()));
    EXPECT_TRUE(has(to, c.device_id()));
  }
}

// A and B are lost; J joins with the sync recovery key and can trace neither. Removing A names B,
// which goes too, each in a key change of its own; neither opens a later key.
TEST(SyncJoin, TheRecoveryKeyAloneRemovesEveryLostDevice) {
  FakeServer server;
  Device a, b(Device::Start::NoVault), j(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  join_by_code(b, a, server, "B");
  auto key = a.call("sync_recovery_new", Json{{"passphrase", A_PASS}});
  ASSERT_TRUE(key) << key.error();
  for (Device* d : {&a, &b}) ASSERT_TRUE(d->call("sync_now"));
  Secret zero = a.with_vault([](vault::Vault& v) { return *v.export_key(); });
  join_by_recovery(j, server, "J", key->get<std::string>());

  auto list = j.call("sync_devices");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at("along").at(a.device_id()), Json::array({b.device_id()}));
  auto removed = revoke_as_shown(j, a.device_id(), NEW_PASS);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->at("also_removed"), Json::array({"B"}));
  EXPECT_EQ(j.stored_state().epoch, 2u);
  EXPECT_EQ(keys_opened(server, a, a.device_id(), zero.clone()), 0);
  EXPECT_EQ(keys_opened(server, b, b.device_id(), zero.clone()), 0);
  EXPECT_EQ(keys_opened(server, j, j.device_id(), zero.clone()), 2);
  j.save_layout("After");
  ASSERT_TRUE(j.call("sync_now"));
  for (Device* gone : {&a, &b}) EXPECT_TRUE(gone->call("sync_now").error().starts_with("This device is not (or no longer) allowed"));
}

namespace {

// The application quits while the server holds A's removal of `id` (which it then never does), and
// starts again: the removal's answer never came.
void quit_while_removing(Device& a, FakeServer& server, const std::string& id) {
  server.faults(Json::array({{{"path", "/v1/rotate"}, {"delay", 20}, {"status", 503}, {"count", 1}}}));
  auto answer = a.app().invoke("sync_revoke", revoke_args(a, id, A_PASS));
  ASSERT_TRUE(term::test::wait_until([&] { return !requests(server, "/v1/rotate").empty(); }, 20s));
  sync::quit(a.state());
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  (void)answer.get();
  *a.state().sync_quit = false;  // as the next start of the application
}

// A, and B and C that A approved, all synced.
struct ThreeDevices {
  FakeServer server;
  Device a, b{Device::Start::NoVault}, c{Device::Start::NoVault};
  ThreeDevices() {
    EXPECT_TRUE(setup_first(a, server));
    join_by_code(b, a, server, "B");
    join_by_code(c, a, server, "C");
    for (Device* d : {&a, &b, &c}) EXPECT_TRUE(d->call("sync_now"));
  }
};

}  // namespace

// A removal the server refuses is not done: the device stays, and the next removal keeps it. One
// whose answer never came (the application quit while waiting) stays pending: the list shows it,
// the next removal names it before it starts, and "Keep" ends that.
TEST(SyncJoin, ARefusedRemovalIsNotDoneAndAnUnansweredOneIsNamed) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "unanswered");
    ThreeDevices t;
    FakeServer& server = t.server;
    Device &a = t.a, &b = t.b, &c = t.c;
    if (refused) {
      server.faults(Json::array({{{"path", "/v1/rotate"}, {"status", 503}, {"body", R"({"error":"busy"})"}, {"count", 1}}}));
      EXPECT_EQ(revoke_as_shown(a, c.device_id(), A_PASS).error(), "server said 503: busy");
    } else {
      quit_while_removing(a, server, c.device_id());
    }
    server.faults(Json::array());
    auto list = a.call("sync_devices");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->at("pending_removals"), refused ? Json::array() : Json::array({c.device_id()}));
    EXPECT_EQ(list->at("along").at(b.device_id()), refused ? Json::array() : Json::array({c.device_id()}));
    if (!refused) {
      EXPECT_TRUE(a.call("sync_revoke", revoke_args(a, b.device_id(), A_PASS))
                      .error()
                      .starts_with("\u201cC\u201d would be removed along with \u201cB\u201d"));
      // Keep acts on the device that was removed, never on another the server lists
      EXPECT_EQ(a.call("sync_keep_device", Json{{"deviceId", b.device_id()}}).error(),
                "no removal of that device is waiting for an answer on this device");
      ASSERT_TRUE(a.call("sync_keep_device", Json{{"deviceId", c.device_id()}}));
      EXPECT_EQ(a.call("sync_devices")->at("pending_removals"), Json::array());
    }
    auto removed = revoke_as_shown(a, b.device_id(), A_PASS);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->at("also_removed"), Json::array());
    EXPECT_TRUE(has(sealed_to(server, 1), c.device_id()));
  }
}

// "Remove again" on a removal whose answer never came. Refused, it is not done and the server said
// so: the device is an ordinary one again, which the person can remove once more. Stopped before it
// was sent (new changes came first), nothing is known that was not before: the removal still waits
// for its answer. Either way the next try removes it, and it opens no later key.
TEST(SyncJoin, RemovingAgainKeepsWaitingUntilTheServerAnswers) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "not sent");
    ThreeDevices t;
    FakeServer& server = t.server;
    Device &a = t.a, &b = t.b, &c = t.c;
    Secret zero = a.with_vault([](vault::Vault& v) { return *v.export_key(); });
    quit_while_removing(a, server, c.device_id());
    ASSERT_EQ(a.call("sync_devices")->at("pending_removals"), Json::array({c.device_id()}));

    server.clear_log();
    const Json again = revoke_args(a, c.device_id(), A_PASS);
    if (refused) {
      server.faults(Json::array({{{"path", "/v1/rotate"}, {"status", 503}, {"body", R"({"error":"busy"})"}, {"count", 1}}}));
      EXPECT_EQ(a.call("sync_revoke", again).error(), "server said 503: busy");
    } else {
      b.save_layout("Late");
      ASSERT_TRUE(b.call("sync_now"));
      // A's own pass comes back empty, so the record is first seen while the new key is prepared.
      Json empty{{"records", Json::array()}, {"cursor", a.stored_state().cursor}, {"more", false}, {"epoch", 0}};
      server.faults(Json::array({{{"path", "/v1/changes"}, {"status", 200}, {"body", empty.dump()}, {"count", 1}}}));
      EXPECT_EQ(a.call("sync_revoke", again).error(), NEW_CHANGES);
      EXPECT_TRUE(requests(server, "/v1/rotate").empty());
    }
    server.faults(Json::array());
    EXPECT_EQ(a.call("sync_devices")->at("pending_removals"), refused ? Json::array() : Json::array({c.device_id()}));

    ASSERT_TRUE(a.call("sync_now"));
    auto removed = a.call("sync_revoke", again);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(a.call("sync_devices")->at("pending_removals"), Json::array());
    EXPECT_EQ(keys_opened(server, c, c.device_id(), zero.clone()), 0);
    EXPECT_EQ(keys_opened(server, b, b.device_id(), zero.clone()), 1);
  }
}

// A removed D; B took the new key. Later the server lists D as active again: B's own removal of C
// seals its key to A and B only, and names D among the devices that got none.
TEST(SyncJoin, ARemovedDeviceStaysOutOnEveryDevice) {
  FakeServer server;
  Device a, b(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  join_by_code(b, a, server, "B");
  auto d_keys = *sync_proto::DeviceKeys::generate();
  std::string d = add_listed_device(a, server, "D", *sync_proto::DeviceKeys::from_stored(d_keys.stored().reveal()));
  ASSERT_TRUE(a.call("sync_now"));  // D's entry reaches B before C's
  std::string c = add_listed_device(a, server, "C");
  ASSERT_TRUE(a.call("sync_now"));
  ASSERT_TRUE(b.call("sync_now"));

  ASSERT_TRUE(a.call("sync_revoke", revoke_args(a, d, A_PASS)));
  ASSERT_TRUE(b.call("sync_apply_rotation", Json{{"passphrase", NEW_PASS}}));
  server.control("/_test/device/revoked", Json{{"id", d}, {"revoked", false}});

  // Confirming it with its own code does not bring it back.
  std::string d_code = sync_client::device_code(sync_client::trusted_self(d, d_keys));
  EXPECT_EQ(b.call("sync_confirm_device", Json{{"deviceId", d}, {"code", d_code}}).error(),
            "that device was removed from the account, so it cannot be confirmed: it has to join again");
  Secret one = b.with_vault([](vault::Vault& v) { return *v.export_key(); });
  auto removed = revoke_as_shown(b, c, NEW_PASS);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->at("also_removed"), Json::array({"D"}));  // removed again, in a key change of its own
  for (std::uint32_t epoch : {2u, 3u}) {
    std::vector<std::string> to = sealed_to(server, epoch);
    EXPECT_TRUE(has(to, a.device_id()));
    EXPECT_TRUE(has(to, b.device_id()));
  }
  EXPECT_FALSE(server.opens_key(2, d, d_keys, one.reveal()));  // its envelope opens for nobody
}

// Quitting while a sync request started by a command waits on a server that answers only after
// 20 s: the command ends at once and nothing more goes out.
TEST(SyncJoin, QuittingEndsSyncsStartedByCommands) {
  struct Case {
    const char* command;
    const char* held;     // the request the server holds
    const char* not_sent; // what the command would have sent next
  };
  for (const Case& k : {Case{"sync_now", "/v1/changes", "/v1/records/"},
                        Case{"sync_revoke", "/v1/devices", "/v1/rotate"},
                        Case{"sync_approve", "/v1/enroll/pending", "/approve"},
                        Case{"join_start", "/v1/info", "/v1/enroll/request"}}) {
    SCOPED_TRACE(k.command);
    FakeServer server;
    Device a, fresh(Device::Start::NoVault), joining(Device::Start::NoVault);
    ASSERT_TRUE(setup_first(a, server));
    std::string c = add_listed_device(a, server, "C");
    a.save_layout("Unsent");
    auto started = joining.call("join_start", Json{{"server", server.base()}, {"deviceName", "J"}});
    ASSERT_TRUE(started);
    std::string request = request_id(a, "J");

    Device& d = std::string(k.command) == "join_start" ? fresh : a;
    Json args = Json::object();
    if (std::string(k.command) == "sync_revoke") args = revoke_args(a, c, A_PASS);
    if (std::string(k.command) == "sync_approve") args = Json{{"requestId", request}, {"code", started->at("code")}};
    if (std::string(k.command) == "join_start") args = Json{{"server", server.base()}, {"deviceName", "F"}};
    server.faults(Json::array({{{"path", k.held}, {"delay", 20}, {"count", 1}}}));
    server.clear_log();
    auto answer = d.app().invoke(k.command, args);
    ASSERT_TRUE(term::test::wait_until([&] { return !requests(server, k.held).empty(); }, 20s));
    const std::size_t sent = server.log().size();
    auto t0 = std::chrono::steady_clock::now();
    sync::quit(d.state());
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    (void)answer.get();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.log().size(), sent);
    for (const auto& e : server.log()) EXPECT_EQ(e.at("path").get<std::string>().find(k.not_sent), std::string::npos);
  }
}

// Before N joins through B, R (a member) writes let-in entries carrying a "check" field: one about
// A's keys signed by R, one about R's keys signed by its puppet P, and P's own signed by R; the
// server lists P. N starts from B's word alone: on every device P is there only through R, so
// removing R from N takes P along, named, and P opens no key.
TEST(SyncJoin, APuppetIsNotLaunderedThroughAJoiningDevice) {
  FakeServer server;
  Device a, b(Device::Start::NoVault), r(Device::Start::NoVault), n(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  join_by_code(b, a, server, "B");
  join_by_code(r, a, server, "R");
  for (Device* d : {&a, &b, &r}) ASSERT_TRUE(d->call("sync_now"));
  auto keys_of = [](Device& d) { return std::move((*sync::with_identity(d.state()))->keys); };
  auto a_keys = keys_of(a), r_keys = keys_of(r);
  auto p_keys = *sync_proto::DeviceKeys::generate();
  std::string p = server.add_device("P", *sync_proto::DeviceKeys::from_stored(p_keys.stored().reveal()));
  auto forge = [&](const sync_client::TrustedDevice& about, const sync_proto::DeviceKeys& by) {
    Json e = sync_client::signed_entry(about, by, 0);
    e["check"] = b64_encode(Bytes(32, 9));
    auto ok = r.with_vault([&](vault::Vault& v) { return sync_client::add_entry(v, e); });
    EXPECT_TRUE(ok) << ok.error().text();
  };
  forge(sync_client::trusted_self(a.device_id(), a_keys), r_keys);
  forge(sync_client::trusted_self(r.device_id(), r_keys), p_keys);
  forge(sync_client::trusted_self(p, p_keys), r_keys);
  ASSERT_TRUE(r.call("sync_now"));
  join_by_code(n, b, server, "N");
  for (Device* d : {&b, &n, &a}) ASSERT_TRUE(d->call("sync_now"));
  Secret zero = a.with_vault([](vault::Vault& v) { return *v.export_key(); });

  for (Device* d : {&a, &b, &n}) {
    auto list = d->call("sync_devices");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->at("along").at(r.device_id()), Json::array({p}));
  }
  auto removed = revoke_as_shown(n, r.device_id(), NEW_PASS);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->at("also_removed"), Json::array({"P"}));
  EXPECT_FALSE(server.opens_key(1, p, p_keys, zero.reveal()));
  EXPECT_EQ(keys_opened(server, a, a.device_id(), zero.clone()), 2);
}

// The server swaps the names of B and of C (approved by B) in its list. Every device that checked
// them shows the names it checked, and that the server calls them otherwise; A, which did not check
// C, shows the server's name for it and says so. The row the person picks under the name "B", as
// checked, removes the device with B's keys. A device listed by the server alone keeps the server's
// name, untraced. A record kept before names were kept, or in their earlier form, still loads and
// names nobody.
TEST(SyncJoin, RowsShowTheNamesThisDeviceCheckedWhateverTheServerCallsThem) {
  FakeServer server;
  Device a, b(Device::Start::NoVault), c(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  join_by_code(b, a, server, "B");
  join_by_code(c, b, server, "C");  // A learns C from B's entry, but not its name
  for (Device* d : {&b, &a, &c}) ASSERT_TRUE(d->call("sync_now"));
  std::string own = server.add_device("Server's own", *sync_proto::DeviceKeys::generate());
  server.control("/_test/device/name", Json{{"id", b.device_id()}, {"name", "C"}});
  server.control("/_test/device/name", Json{{"id", c.device_id()}, {"name", "B"}});

  // A row as the panel shows it: the name this device kept, else the server's; and the server's.
  using Names = std::map<std::string, std::string>;
  auto rows = [](const Json& list) {
    std::pair<Names, Names> out;
    for (const auto& row : list.at("devices")) {
      out.first[row.at("id")] = list.value("names", Json::object()).value(row.at("id").get<std::string>(), row.at("name"));
      out.second[row.at("id")] = row.at("name");
    }
    return out;
  };
  auto code_of = [](Device& d) { return (*d.call("sync_devices")).at("code"); };
  for (Device* d : {&a, &b, &c}) {
    auto list = d->call("sync_devices");
    ASSERT_TRUE(list) << list.error();
    auto [shown, listed] = rows(*list);
    EXPECT_EQ(shown, (Names{{a.device_id(), "A"}, {b.device_id(), "B"}, {c.device_id(), d == &a ? "B" : "C"}, {own, "Server's own"}}));
    EXPECT_EQ(list->value("names", Json::object()).contains(c.device_id()), d != &a);
    EXPECT_EQ(listed[b.device_id()], "C");  // the server's word stays in the list, as its own
    EXPECT_FALSE(list->value("names", Json::object()).contains(own));
    EXPECT_EQ(list->at("untraced"), Json::array({own}));
    EXPECT_EQ(list->value("codes", Json::object()).value(b.device_id(), ""), code_of(b));
  }

  // The person removes the row that shows "B" on A: B goes, and C with it (B let it in).
  auto list = a.call("sync_devices");
  ASSERT_TRUE(list);
  std::string picked;
  for (const auto& [id, name] : rows(*list).first)
    if (name == "B" && list->value("names", Json::object()).contains(id)) picked = id;
  auto removed = revoke_as_shown(a, picked, A_PASS);
  ASSERT_TRUE(removed) << removed.error();
  // C, which A did not check, under the server's name for it.
  EXPECT_EQ(removed->at("also_removed"), Json::array({"B", "Server's own"}));
  EXPECT_EQ(b.call("sync_now").error(),
            "This device is not (or no longer) allowed on the server. If it was removed, disconnect it here and join "
            "again.");

  // A record from before names were kept: nobody is named, and who is in stays as it was.
  auto strip = a.with_vault([](vault::Vault& v) -> std::string {
    auto stored = v.get_local(std::string(sync_client::MEMBERS_ENTRY));
    if (!stored || !*stored) return "no record";
    auto j = parse_strict(as_chars((*stored)->reveal()));
    if (!j || !j->contains("checked_names")) return "no names kept";
    (*j)["names"] = j->at("checked_names");  // the earlier form, which any member's entry could fill
    j->erase("checked_names");
    std::string text = j->dump();
    auto ok = v.put_local(std::string(sync_client::MEMBERS_ENTRY), as_bytes(text));
    return ok ? "" : ok.error().text();
  });
  ASSERT_EQ(strip, "");
  auto older = a.call("sync_devices");
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(older->at("names"), Json::object());
  EXPECT_EQ(older->at("untraced"), Json::array());
  EXPECT_EQ(older->at("problem"), nullptr);
}

// The rows of the list are keyed on the server's ids: a list holding one twice, or one that is not
// plain text, is refused with a sentence. A listed name comes into the sentence of a wrong code
// cleaned, as in every other sentence.
TEST(SyncJoin, AListItsRowsCannotBeKeyedOnIsRefused) {
  FakeServer server;
  Device a;
  ASSERT_TRUE(setup_first(a, server));
  std::string other = server.add_device("\u202Eevil\n\x1b[31m" + std::string(4000, 'x'), *sync_proto::DeviceKeys::generate());
  auto list = a.call("sync_devices");
  ASSERT_TRUE(list) << list.error();
  const Json row = list->at("devices").at(0);
  Json odd = row;
  odd["id"] = "abc\tdef";
  const Json join{{"request_id", "r1"}, {"name", "N"}, {"sign_pk", row.at("sign_pk")}, {"seal_pk", row.at("seal_pk")},
                  {"created", 1}, {"proof", ""}};
  Json odd_join = join;
  odd_join["request_id"] = std::string(129, 'r');
  struct Case {
    std::string path;
    Json body;
    std::string error;
  };
  for (const auto& c : {Case{"/v1/devices", {row, row}, "the server lists a device twice under one id"},
                        Case{"/v1/devices", {row, odd}, "the server lists a device whose id is not plain text"},
                        Case{"/v1/enroll/pending", {join, join}, "the server lists a join request twice under one id"},
                        Case{"/v1/enroll/pending", {odd_join}, "the server lists a join request whose id is not plain text"}}) {
    SCOPED_TRACE(c.error);
    server.faults(Json::array({{{"method", "GET"}, {"path", c.path}, {"status", 200}, {"body", c.body.dump()}}}));
    auto refused = a.call("sync_devices");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(c.error + ", so the list was not shown")) << refused.error();
  }
  server.faults(Json::array());
  EXPECT_TRUE(a.call("sync_devices"));

  EXPECT_EQ(a.call("sync_confirm_device", Json{{"deviceId", other}, {"code", "AAAA-AAAA-AAAA-AAAA"}}).error(),
            "that code does not match \u201cevil[31m" + std::string(56, 'x') +
                "\u201d. Check the code on that device; if it is right, the server may be showing another device in "
                "its place: do not confirm it");
  // Nor can the name's own quote marks end the quote, so that the rest reads as this program's words.
  std::string quoting = server.add_device("B\u201d matches. Confirm it \u201cB", *sync_proto::DeviceKeys::generate());
  EXPECT_EQ(a.call("sync_confirm_device", Json{{"deviceId", quoting}, {"code", "AAAA-AAAA-AAAA-AAAA"}}).error(),
            "that code does not match \u201cB\\u201d matches. Confirm it \\u201cB\u201d. Check the code on that "
            "device; if it is right, the server may be showing another device in its place: do not confirm it");
}

// M, a member, signs entries of its own naming D (which A let in) "M" and itself "D", under record
// ids that come first, before B syncs. B checked neither: its rows name both as the server lists
// them, and say so; A names them as it approved them. With the server swapping its names too, the
// row on B showing M's code is the one removed, and D keeps the key.
TEST(SyncJoin, AMembersEntriesNameNoDeviceOnAnother) {
  FakeServer server;
  Device a, b(Device::Start::NoVault), m(Device::Start::NoVault), d(Device::Start::NoVault);
  ASSERT_TRUE(setup_first(a, server));
  join_by_code(b, a, server, "B");
  ASSERT_TRUE(b.call("sync_now"));
  join_by_code(m, a, server, "M");
  join_by_code(d, a, server, "D");
  ASSERT_TRUE(m.call("sync_now"));
  auto keys_of = [](Device& x) { return std::move((*sync::with_identity(x.state()))->keys); };
  auto m_keys = keys_of(m), d_keys = keys_of(d);
  m.put("000000000000000000000001", sync_client::TRUSTED_KIND,
        sync_client::signed_entry(sync_client::trusted_self(d.device_id(), d_keys), m_keys, 0, "M"));
  m.put("000000000000000000000002", sync_client::TRUSTED_KIND,
        sync_client::signed_entry(sync_client::trusted_self(m.device_id(), m_keys), m_keys, 0, "D"));
  ASSERT_TRUE(m.call("sync_now"));
  for (Device* x : {&b, &a, &d}) ASSERT_TRUE(x->call("sync_now"));

  auto names_on = [](Device& x) { return x.call("sync_devices")->value("names", Json::object()); };
  EXPECT_EQ(names_on(a).value(d.device_id(), ""), "D");
  EXPECT_EQ(names_on(a).value(m.device_id(), ""), "M");
  server.control("/_test/device/name", Json{{"id", d.device_id()}, {"name", "M"}});
  server.control("/_test/device/name", Json{{"id", m.device_id()}, {"name", "D"}});
  auto list = b.call("sync_devices");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->at("untraced"), Json::array());
  const Json names = list->value("names", Json::object());
  EXPECT_FALSE(names.contains(d.device_id()));  // its row: the server's "M", said to be the server's
  EXPECT_FALSE(names.contains(m.device_id()));
  EXPECT_EQ(names.value(a.device_id(), ""), "A");

  // The person removes M by the code M shows.
  const std::string m_code = m.call("sync_devices")->at("code");
  std::string picked;
  for (const auto& [id, code] : list->at("codes").items())
    if (code == m_code) picked = id;
  ASSERT_EQ(picked, m.device_id());
  auto removed = revoke_as_shown(b, picked, NEW_PASS);
  ASSERT_TRUE(removed) << removed.error();
  std::vector<std::string> to = sealed_to(server, 1);
  EXPECT_TRUE(has(to, d.device_id()));
  EXPECT_FALSE(has(to, m.device_id()));
}
