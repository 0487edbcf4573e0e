// The vault commands through the real dispatcher: create, the two unlocks, new recovery keys, lock
// with and without closing tabs, status, and the vault taken out of AppState while keys are derived.
#include <gtest/gtest.h>

#include "app/core/tests/tabs_support.h"
#include "app/terms/terms.h"
#include "app/vault/commands_vault.h"
#include "vault/tests/fixture.h"

using namespace zd;
using namespace zd::commands;
using zd::testing::TabsApp;
using zd::testing::eventually;
using zd::testing::run_task;

namespace fs = std::filesystem;

namespace {

const std::string BAD_SECRET = "wrong passphrase or recovery key";
const std::string PASS(vault::testing::PASSPHRASE);

Json status(TabsApp& t) { return t.call("vault_status").value(); }
Json st(bool exists, bool unlocked) { return Json{{"exists", exists}, {"unlocked", unlocked}}; }

// A recovery key as someone might type it: lower case, spaces for dashes.
std::string typed(std::string key) {
  for (char& c : key) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

TEST(VaultCommands, CreateLockAndUnlockFromNothing) {
  zd::testing::TempDir dir;
  auto path = dir.path() / "vault.json";
  TabsApp t(path);
  EXPECT_EQ(status(t), st(false, false));
  EXPECT_EQ(t.call("vault_unlock", {{"passphrase", "whatever1"}}).error(), "no vault yet");
  EXPECT_EQ(t.call("vault_unlock_recovery", {{"recoveryKey", "AAAA"}}).error(), "no vault yet");
  EXPECT_EQ(t.call("vault_new_recovery_key", {{"passphrase", "whatever1"}}).error(), "no vault yet");
  EXPECT_EQ(t.call("vault_create", {{"passphrase", "1234567"}}).error(), "passphrase must be at least 8 characters");
  EXPECT_EQ(t.call("vault_create", Json::object()).error(),
            "invalid args `passphrase` for command `vault_create`: missing required key passphrase");
  EXPECT_FALSE(fs::exists(path));

  auto created = t.call("vault_create", {{"passphrase", "first passphrase"}});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(created->is_string());
  std::string recovery = created->get<std::string>();
  EXPECT_EQ(recovery.size(), 39u);
  EXPECT_EQ(status(t), st(true, true));
  EXPECT_EQ(t.call("vault_create", {{"passphrase", "second passphrase"}}).error(), "vault already exists");
  EXPECT_EQ(status(t), st(true, true));

  EXPECT_EQ(t.call("vault_lock", {{"closeSessions", false}}).value(), nullptr);
  EXPECT_EQ(status(t), st(true, false));
  // every window hears of the lock before it is answered
  auto told = t.app().wait_event("vault-locked", std::chrono::milliseconds(0));
  ASSERT_TRUE(told);
  EXPECT_EQ(told->target, "");
  EXPECT_EQ(told->payload, nullptr);
  EXPECT_EQ(t.call("vault_lock", {{"closeSessions", false}}).value(), nullptr);  // already locked: no change
  EXPECT_EQ(t.call("vault_unlock_recovery", {{"recoveryKey", typed(recovery)}}).value(), nullptr);
  EXPECT_EQ(status(t), st(true, true));
  // and of the unlock, once the vault is back and unlocked
  auto unlocked = t.app().wait_event("vault-unlocked", std::chrono::milliseconds(0));
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->target, "");
  EXPECT_EQ(unlocked->payload, nullptr);
}

// Two creations at once: one vault, whose recovery key is the one answered; the other call is told
// that a vault exists, and the vault in the state is the one on disk.
TEST(VaultCommands, ConcurrentCreationsAnswerOneRecoveryKeyThatOpensTheVault) {
  zd::testing::TempDir dir;
  auto path = dir.path() / "vault.json";
  TabsApp t(path);
  auto a = t.app().invoke("vault_create", {{"passphrase", "first passphrase"}});
  auto b = t.app().invoke("vault_create", {{"passphrase", "second passphrase"}});
  ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto ra = a.get(), rb = b.get();
  ASSERT_NE(ra.has_value(), rb.has_value()) << (ra ? ra->dump() : ra.error()) << " / " << (rb ? rb->dump() : rb.error());
  EXPECT_EQ(ra ? rb.error() : ra.error(), "vault already exists");
  std::string recovery = (ra ? *ra : *rb).get<std::string>();
  auto on_disk = vault::Vault::open(path);
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->unlock_with_recovery(recovery));
  EXPECT_TRUE(on_disk->unlock(ra ? "first passphrase" : "second passphrase"));
  EXPECT_EQ(t.call("vault_lock", {{"closeSessions", false}}).value(), nullptr);
  EXPECT_EQ(t.call("vault_unlock_recovery", {{"recoveryKey", recovery}}).value(), nullptr);
}

class VaultCommandsOnFile : public ::testing::Test {
 protected:
  VaultCommandsOnFile() : cheap_(vault::testing::write_cheap_vault(dir_.path() / "vault.json")), t_(dir_.path() / "vault.json") {}
  zd::testing::TempDir dir_;
  vault::testing::Cheap cheap_;
  TabsApp t_;
};

TEST_F(VaultCommandsOnFile, AWrongSecretKeepsTheVaultLoadedAndLocked) {
  EXPECT_EQ(status(t_), st(true, false));
  EXPECT_EQ(t_.call("vault_unlock", {{"passphrase", "not it at all"}}).error(), BAD_SECRET);
  EXPECT_EQ(status(t_), st(true, false));
  std::string wrong = cheap_.recovery;
  wrong[5] = wrong[5] == 'Z' ? 'Y' : 'Z';
  EXPECT_EQ(t_.call("vault_unlock_recovery", {{"recoveryKey", wrong}}).error(), BAD_SECRET);
  EXPECT_EQ(status(t_), st(true, false));
  EXPECT_EQ(t_.call("vault_new_recovery_key", {{"passphrase", PASS}}).error(), "vault is locked");
  EXPECT_EQ(count_in(t_, "vault-unlocked"), 0u);
  EXPECT_EQ(t_.call("vault_unlock", {{"passphrase", PASS}}).value(), nullptr);
  EXPECT_EQ(status(t_), st(true, true));
  EXPECT_EQ(count_in(t_, "vault-unlocked"), 1u);
}

TEST_F(VaultCommandsOnFile, ANewRecoveryKeyNeedsThePassphraseAndReplacesTheOldKey) {
  ASSERT_TRUE(t_.call("vault_unlock_recovery", {{"recoveryKey", cheap_.recovery}}));
  EXPECT_EQ(t_.call("vault_new_recovery_key", {{"passphrase", "not my passphrase"}}).error(),
            "That is not your passphrase.");
  auto fresh = t_.call("vault_new_recovery_key", {{"passphrase", PASS}});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(status(t_), st(true, true));
  ASSERT_TRUE(t_.call("vault_lock", {{"closeSessions", false}}));
  EXPECT_EQ(t_.call("vault_unlock_recovery", {{"recoveryKey", cheap_.recovery}}).error(), BAD_SECRET);
  EXPECT_EQ(t_.call("vault_unlock_recovery", {{"recoveryKey", typed(fresh->get<std::string>())}}).value(), nullptr);
}

TEST_F(VaultCommandsOnFile, LockClosesEveryTabOnlyWhenAsked) {
  ASSERT_TRUE(t_.call("vault_unlock", {{"passphrase", PASS}}));
  EXPECT_EQ(t_.call("vault_lock", {{"closeSessions", true}}).value(), nullptr);  // no tabs: still null
  for (std::uint32_t id : {1u, 2u, 3u})
    register_tab(t_.state(), id, Output::create(nullptr), Term{std::shared_ptr<term::LocalPty>()});
  auto tab_count = [&] { return t_.state().terms.with([](const auto& m) { return m.size(); }); };
  EXPECT_EQ(t_.call("vault_lock", {{"closeSessions", false}}).value(), nullptr);
  EXPECT_EQ(tab_count(), 3u);
  ASSERT_TRUE(t_.call("vault_unlock", {{"passphrase", PASS}}));
  EXPECT_EQ(t_.call("vault_lock", {{"closeSessions", true}}).value(), nullptr);
  EXPECT_EQ(tab_count(), 0u);
  EXPECT_TRUE(t_.state().outputs.with([](const auto& m) { return m.empty(); }));
  EXPECT_EQ(status(t_), st(true, false));
}

TEST_F(VaultCommandsOnFile, ASecondUnlockFindsTheVaultOutAndTheFirstCompletes) {
  // The first unlock is held on the blocking pool until the second has been answered.
  static std::promise<void> release;
  static std::atomic<bool> working;
  release = {};
  working = false;
  VaultSecretOp slow = [](vault::Vault& v, const Secret& pass) -> Result {
    working = true;
    release.get_future().wait();
    if (auto r = v.unlock(pass.reveal_text()); !r) return std::unexpected(r.error().text());
    return Json(nullptr);
  };
  auto first = run_task(unlock_with(t_.state_ptr(), Secret::from(PASS), slow));
  ASSERT_TRUE(eventually([] { return working.load(); }));
  EXPECT_EQ(status(t_), st(false, false));
  EXPECT_EQ(t_.call("vault_unlock", {{"passphrase", PASS}}).error(), "no vault yet");
  EXPECT_EQ(t_.call("vault_status").value(), st(false, false));
  EXPECT_EQ(t_.call("vault_new_recovery_key", {{"passphrase", PASS}}).error(), "no vault yet");
  release.set_value();
  EXPECT_EQ(first.get().value(), nullptr);
  EXPECT_EQ(status(t_), st(true, true));
}

TEST_F(VaultCommandsOnFile, AFailingDerivationStillPutsTheVaultBack) {
  VaultSecretOp throws = [](vault::Vault&, const Secret&) -> Result { throw std::runtime_error("pool failure"); };
  auto r = run_task([](std::shared_ptr<AppState> s, VaultSecretOp op) -> rt::Task<std::string> {
    try {
      co_await unlock_with(std::move(s), Secret::from(PASS), op);
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no failure");
  }(t_.state_ptr(), throws));
  EXPECT_EQ(r.get(), "pool failure");
  EXPECT_EQ(status(t_), st(true, false));
  EXPECT_EQ(t_.call("vault_unlock", {{"passphrase", PASS}}).value(), nullptr);
}

TEST(VaultCommandsState, AVaultFileThatCannotBeOpenedIsReportedAndNotReplaced) {
  zd::testing::TempDir dir;
  auto path = dir.path() / "vault.json";
  vault::testing::spit(path, "{\"v\": 2}");
  ::testing::internal::CaptureStderr();
  TabsApp t(path);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("vault file is corrupted or has been tampered with"), std::string::npos) << err;
  EXPECT_NE(err.find(path.string()), std::string::npos) << err;
  EXPECT_EQ(status(t), st(false, false));
  EXPECT_EQ(t.call("vault_create", {{"passphrase", "a new passphrase"}}).error(), "vault already exists");
  EXPECT_EQ(vault::testing::slurp(path), "{\"v\": 2}");
}
