// Quick unlock through the dispatcher against a real Secret Service: a private D-Bus session with
// its own gnome-keyring daemon (login keyring unlocked), secret-tool changing items behind the
// application's back, and a scripted owner question.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/core/tests/records_support.h"
#include "app/vault/quickunlock.h"
#include "base/tests/shell_output.h"
#include "platform/keyring.h"
#include "platform/tests/private_keyring.h"
#include "sync-client/tests/support.h"
#include "sync-client/trusted.h"

using namespace zd;
using namespace zd::testing;
using zd::sync_client::testing::FakeServer;

namespace {

using zd::testing::shell_output;


// Opens a locked login collection again with the keyring's password, through gnome-keyring's own
// interface: the Secret Service's Unlock would need a prompter, which nobody answers here.
void unlock_login_keyring() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_TRUE(bus) << err->message;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 20000,
      nullptr, &err);
  ASSERT_TRUE(opened) << err->message;
  const char* session = nullptr;
  GVariant* output = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "test", 4, 1), "text/plain");
  GVariant* done = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
  EXPECT_TRUE(done) << (err ? err->message : "");
  if (done) g_variant_unref(done);
  g_clear_error(&err);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
}

[[maybe_unused]] auto* const keyring_env =
    ::testing::AddGlobalTestEnvironment(new zd::platform::testing::PrivateKeyring);

struct ScriptedOwner : platform::OwnerAuth {
  std::mutex m;
  Answer next{Outcome::Granted, {}};
  std::vector<std::string> asked;
  std::atomic<bool> can_ask{true};
  bool available() override { return can_ask; }
  Answer authenticate(std::string_view reason) override {
    std::lock_guard hold(m);
    asked.emplace_back(reason);
    return next;
  }
};

const std::string PASSPHRASE = "test passphrase";
const std::string TURN_ON_AGAIN =
    "Quick unlock has to be turned on again (Settings ▸ Security). Unlock with your passphrase now.";

struct QuickApp : RecordsApp {
  std::shared_ptr<ScriptedOwner> owner = std::make_shared<ScriptedOwner>();
  explicit QuickApp(Start start = Start::Unlocked) : RecordsApp(start) { quickunlock::set_owner_auth(owner); }
  ~QuickApp() {
    quickunlock::turn_off(state().vault_path);
    quickunlock::set_owner_auth(nullptr);
  }
  HeadlessApp::Answer call(const std::string& name, Json args = Json::object()) {
    return app().invoke_wait(name, std::move(args));
  }
  HeadlessApp::Answer enable(const std::string& pass = PASSPHRASE) { return call("quick_unlock_enable", {{"passphrase", pass}}); }
  Json status() {
    auto r = call("quick_unlock_status");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  std::string account() const { return quickunlock::account(const_cast<QuickApp*>(this)->state().vault_path); }
  fs::path marker() { return quickunlock::marker_path(state().vault_path); }
  std::string tool(const std::string& verb, const std::string& stdin_text = "") {
    std::string line = "secret-tool " + verb + " service io.zavikworks.zavikterm.vault-key account '" + account() + "'";
    if (verb == "store") line = "printf '" + stdin_text + "' | secret-tool store --label=x" + line.substr(16);
    return shell_output(line + " 2>&1");
  }
  void lock() {
    with_vault([](vault::Vault& v) {
      v.lock();
      return 0;
    });
  }
  bool unlocked() {
    return with_vault([](vault::Vault& v) { return v.is_unlocked(); });
  }
  std::size_t asked() {
    std::lock_guard hold(owner->m);
    return owner->asked.size();
  }
};

// The keyring is asked the same way unattended access asks it; without the owner's question quick
// unlock is still unavailable, and the answer says the keyring is not what is missing.
TEST(QuickUnlock, StatusSaysWhichHalfIsMissing) {
  QuickApp q;
  struct Case {
    bool can_ask;
    bool available;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    q.owner->can_ask = c.can_ask;
    auto s = q.status();
    EXPECT_EQ(s["available"], c.available) << c.can_ask;
    EXPECT_EQ(s["keyring"], true) << c.can_ask;
  }
  EXPECT_TRUE(platform::keyring::reachable());
}

TEST(QuickUnlock, TurnedOnStoresTheVaultKeyInTheKeyringAndOpensTheVaultWithIt) {
  QuickApp q;
  Json off = Json{{"available", true}, {"biometrics", false}, {"enabled", false}, {"keyring", true}, {"protected", false}};
  EXPECT_EQ(q.status(), off);
  EXPECT_EQ(q.status().dump(), R"({"available":true,"biometrics":false,"enabled":false,"keyring":true,"protected":false})");

  auto on = q.enable();
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, Json(nullptr));
  EXPECT_EQ(q.owner->asked, std::vector<std::string>{"turn on quick unlock for your Zavik Deck vault"});
  std::ifstream in(q.marker());
  std::string marker((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(marker, "basic");
  EXPECT_EQ(q.status()["enabled"], true);
  EXPECT_EQ(q.status()["protected"], false);

  // The item any Secret Service client sees under service and account is the vault key itself.
  auto stored = platform::keyring::load(quickunlock::SERVICE, q.account());
  ASSERT_TRUE(stored && *stored);
  auto key = pristine_key();
  EXPECT_TRUE(std::ranges::equal((**stored).reveal(), key));

  q.lock();
  auto opened = q.call("vault_unlock_quick");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, Json(nullptr));
  EXPECT_TRUE(q.unlocked());
  EXPECT_EQ(q.owner->asked.back(), "unlock your Zavik Deck vault");
  EXPECT_TRUE(fs::exists(q.marker()));

  // Turning it off leaves neither the item nor the marker; a second time still answers null.
  for (int i = 0; i < 2; ++i) {
    auto off_again = q.call("quick_unlock_disable");
    ASSERT_TRUE(off_again) << off_again.error();
    EXPECT_EQ(*off_again, Json(nullptr));
  }
  EXPECT_FALSE(fs::exists(q.marker()));
  auto gone = platform::keyring::load(quickunlock::SERVICE, q.account());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  q.lock();
  EXPECT_EQ(q.call("vault_unlock_quick").error(), "quick unlock is not enabled");
}

TEST(QuickUnlock, TurningOnChecksThePassphraseAndTheVaultBeforeAskingTheOwner) {
  {
    QuickApp q;
    EXPECT_EQ(q.enable("not it").error(), "That is not your passphrase.");
    EXPECT_EQ(q.asked(), 0u);
    EXPECT_FALSE(fs::exists(q.marker()));
  }
  {
    QuickApp q(RecordsApp::Start::Locked);
    EXPECT_EQ(q.enable().error(), "vault error: the vault is locked");
    EXPECT_EQ(q.asked(), 0u);
  }
  {
    QuickApp q(RecordsApp::Start::NoVault);
    EXPECT_EQ(q.enable().error(), "vault error: the vault is locked");
    EXPECT_EQ(q.call("vault_unlock_quick").error(), "quick unlock is not enabled");
    EXPECT_EQ(q.asked(), 0u);
  }
}

TEST(QuickUnlock, TheOwnersRefusalChangesNothing) {
  using O = platform::OwnerAuth::Outcome;
  struct Case {
    platform::OwnerAuth::Answer answer;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{O::Cancelled, {}}, "authentication was cancelled"},
      {{O::Failed, {}}, "authentication failed"},
      {{O::Failed, "no authentication agent is running"}, "no authentication agent is running"},
  };
  for (const auto& c : cases) {
    QuickApp q;
    q.owner->next = c.answer;
    EXPECT_EQ(q.enable().error(), c.sentence);
    EXPECT_FALSE(fs::exists(q.marker()));
    auto none = platform::keyring::load(quickunlock::SERVICE, q.account());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    q.owner->next = {O::Granted, {}};
    ASSERT_TRUE(q.enable());
    q.lock();
    q.owner->next = c.answer;
    EXPECT_EQ(q.call("vault_unlock_quick").error(), c.sentence);
    EXPECT_FALSE(q.unlocked());
    EXPECT_TRUE(fs::exists(q.marker()));
    q.owner->next = {O::Granted, {}};
    EXPECT_TRUE(q.call("vault_unlock_quick"));
    EXPECT_TRUE(q.unlocked());
  }
}

TEST(QuickUnlock, ItemsChangedBehindTheApplicationsBack) {
  // Gone: quick unlock goes off, without asking the owner.
  {
    QuickApp q;
    ASSERT_TRUE(q.enable());
    q.tool("clear");
    q.lock();
    std::size_t before = q.asked();
    EXPECT_EQ(q.call("vault_unlock_quick").error(), TURN_ON_AGAIN);
    EXPECT_EQ(q.asked(), before);
    EXPECT_FALSE(fs::exists(q.marker()));
    EXPECT_EQ(q.status()["enabled"], false);
  }
  // Not a key: refused, quick unlock stays on.
  {
    QuickApp q;
    ASSERT_TRUE(q.enable());
    q.tool("store", "short");
    q.lock();
    EXPECT_EQ(q.call("vault_unlock_quick").error(), "stored key has the wrong length");
    EXPECT_TRUE(fs::exists(q.marker()));
    EXPECT_FALSE(q.unlocked());
  }
  // A key of the right length that is not this vault's: no longer valid, and off.
  {
    QuickApp q;
    ASSERT_TRUE(q.enable());
    q.tool("store", std::string(32, 'k'));
    q.lock();
    auto r = q.call("vault_unlock_quick");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("quick unlock is no longer valid (")) << r.error();
    EXPECT_TRUE(r.error().ends_with("); use your passphrase")) << r.error();
    EXPECT_FALSE(q.unlocked());
    EXPECT_FALSE(fs::exists(q.marker()));
    auto none = platform::keyring::load(quickunlock::SERVICE, q.account());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

TEST(QuickUnlock, StatusReadsTheMarkerTrimmed) {
  QuickApp q;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"protected\n", true}, {"  protected ", true}, {"basic", false}, {"", false}, {"protected-ish", false}};
  for (const auto& [text, is_protected] : cases) {
    std::ofstream(q.marker(), std::ios::trunc) << text;
    EXPECT_EQ(q.status()["enabled"], true) << text;
    EXPECT_EQ(q.status()["protected"], is_protected) << text;
  }
}

TEST(QuickUnlock, RefreshStoresTheCurrentKeyOrTurnsQuickUnlockOff) {
  QuickApp q;
  // Off: nothing is stored.
  quickunlock::refresh(q.state());
  auto none = platform::keyring::load(quickunlock::SERVICE, q.account());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(q.enable());
  q.tool("store", std::string(32, 'k'));  // a stale key, as before a key change reached it
  quickunlock::refresh(q.state());
  auto fresh = platform::keyring::load(quickunlock::SERVICE, q.account());
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_TRUE(std::ranges::equal((**fresh).reveal(), pristine_key()));
  q.lock();
  EXPECT_TRUE(q.call("vault_unlock_quick"));

  // The key cannot be read: off.
  q.lock();
  quickunlock::refresh(q.state());
  EXPECT_FALSE(fs::exists(q.marker()));
  auto gone = platform::keyring::load(quickunlock::SERVICE, q.account());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// A key change by removing a device: the keyring gets the new key, so quick unlock keeps working;
// when the keyring refuses it (its collection locked, nobody to unlock it), quick unlock goes off.
TEST(QuickUnlock, AVaultKeyChangeStoresTheNewKeyOrTurnsQuickUnlockOff) {
  FakeServer server;
  QuickApp q;
  ASSERT_TRUE(q.call("sync_setup_first",
                     Json{{"server", server.base()}, {"setupToken", "test-setup-token"}, {"deviceName", "A"}}));
  // A removal names the device's key as well as its id.
  auto other = [&](const std::string& name) {
    auto keys = *sync_proto::DeviceKeys::generate();
    auto d = sync_client::trusted_self(server.add_device(name, keys), keys);
    auto ok = q.with_vault([&](vault::Vault& v) { return sync_client::trust_device(v, d); });
    EXPECT_TRUE(ok) << ok.error().text();
    return Json{{"deviceId", d.device_id}, {"key", d.sign_pk}, {"passphrase", PASSPHRASE}};
  };
  Json b = other("B"), c = other("C");
  ASSERT_TRUE(q.enable());

  auto removed = q.call("sync_revoke", b);
  ASSERT_TRUE(removed) << removed.error();
  auto stored = platform::keyring::load(quickunlock::SERVICE, q.account());
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE(std::ranges::equal((**stored).reveal(), pristine_key()));  // the key did change
  q.lock();
  auto opened = q.call("vault_unlock_quick");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(q.unlocked());
  EXPECT_EQ(q.status()["enabled"], true);

  shell_output("timeout 20 gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
     "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" 2>&1");
  auto removed_too = q.call("sync_revoke", c);
  ASSERT_TRUE(removed_too) << removed_too.error();
  EXPECT_FALSE(fs::exists(q.marker()));
  EXPECT_EQ(q.status()["enabled"], false);
  q.lock();
  EXPECT_EQ(q.call("vault_unlock_quick").error(), "quick unlock is not enabled");
  unlock_login_keyring();
}

// A key change made on another device: applying it here stores the new key, so quick unlock opens
// the vault under the new key.
TEST(QuickUnlock, ApplyingAKeyChangeFromAnotherDeviceStoresTheNewKey) {
  const std::string b_pass = "b's own passphrase";
  unlock_login_keyring();
  FakeServer server;
  QuickApp a, b(RecordsApp::Start::NoVault);
  ASSERT_TRUE(a.call("sync_setup_first",
                     Json{{"server", server.base()}, {"setupToken", "test-setup-token"}, {"deviceName", "A"}}));
  // B joins with the pairing code, approved by A.
  auto started = b.call("join_start", Json{{"server", server.base()}, {"deviceName", "B"}});
  ASSERT_TRUE(started) << started.error();
  auto devices = a.call("sync_devices");
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->at("pending").size(), 1u);
  auto approved = a.call("sync_approve", Json{{"requestId", devices->at("pending")[0].at("request_id")},
                                              {"code", started->at("code")}});
  ASSERT_TRUE(approved) << approved.error();
  ASSERT_EQ(b.ok_text(b.call("join_poll")), "approved");
  auto finished = b.call("join_finish", Json{{"passphrase", b_pass}});
  ASSERT_TRUE(finished) << finished.error();
  auto on = b.enable(b_pass);
  ASSERT_TRUE(on) << on.error();
  auto before = platform::keyring::load(quickunlock::SERVICE, b.account());
  ASSERT_TRUE(before && *before);
  EXPECT_TRUE(std::ranges::equal((**before).reveal(), pristine_key()));  // the account's key, as A has it

  // A removes a third device: a new vault key for the account, which B has to switch to.
  auto keys = *sync_proto::DeviceKeys::generate();
  auto c = sync_client::trusted_self(server.add_device("C", keys), keys);
  ASSERT_TRUE(a.with_vault([&](vault::Vault& v) { return sync_client::trust_device(v, c); }));
  auto removed = a.call("sync_revoke", Json{{"deviceId", c.device_id}, {"key", c.sign_pk}, {"passphrase", PASSPHRASE}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(b.call("sync_now"));  // finds the key change
  auto applied = b.call("sync_apply_rotation", Json{{"passphrase", b_pass}});
  ASSERT_TRUE(applied) << applied.error();

  auto stored = platform::keyring::load(quickunlock::SERVICE, b.account());
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE(std::ranges::equal((**stored).reveal(), pristine_key()));
  auto now_key = b.with_vault([](vault::Vault& v) { return v.export_key(); });
  ASSERT_TRUE(now_key);
  EXPECT_TRUE(std::ranges::equal((**stored).reveal(), now_key->reveal()));
  EXPECT_EQ(b.status()["enabled"], true);
  b.lock();
  auto opened = b.call("vault_unlock_quick");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(b.unlocked());
}

}  // namespace
