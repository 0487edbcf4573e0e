// What the saved-item tests share: a real vault per test (copied from one made per run, so only
// one key derivation is paid), a headless application over the real dispatcher, and checks of
// the sync wake-up.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "app/core/state.h"
#include "app/core/tests/tabs_support.h"
#include "vault/kdf.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace zd::testing {

inline const std::string LOCKED = "vault is locked";
inline const std::string NO_VAULT = "vault not created";

inline std::array<std::uint8_t, 32> pristine_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// An empty vault file under a known key, written once per process. Tests unlock it by key, so its
// passphrase wraps use the cheapest Argon2 cost: the file stays valid and no test waits on 64 MiB.
inline const fs::path& pristine_vault() {
  static TempDir dir;
  static fs::path path = [] {
    fs::path p = dir.path() / "vault.json";
    auto key = pristine_key();
    ByteView vk(key.data(), key.size());
    const vault::KdfCost cheap{.m_kib = 64, .t = 1, .p = 1};
    vault::VaultFile f;
    auto pass = vault::wrap_vk(as_bytes("test passphrase"), vk, vault::PASSPHRASE_LABEL, cheap);
    auto rec = vault::wrap_vk(as_bytes("test recovery"), vk, vault::RECOVERY_LABEL, cheap);
    auto check = vault::make_check(vk);
    EXPECT_TRUE(pass && rec && check);
    f.passphrase = *pass;
    f.recovery = *rec;
    f.check = *check;
    auto text = vault::serialize_vault_file(f);
    EXPECT_TRUE(text);
    std::ofstream(p) << *text;
    return p;
  }();
  return path;
}

// Constructed before the application so that the vault path exists when AppState is made.
struct VaultDir {
  TempDir dir_;
};

class RecordsApp : private VaultDir, public TabsApp {
 public:
  enum class Start { Unlocked, Locked, NoVault };

  explicit RecordsApp(Start start = Start::Unlocked) : TabsApp(dir_.path() / "vault.json") {
    if (start == Start::NoVault) return;
    fs::copy_file(pristine_vault(), state().vault_path);
    auto v = vault::Vault::open(state().vault_path);
    EXPECT_TRUE(v) << v.error().text();
    if (start == Start::Unlocked) {
      auto key = pristine_key();
      auto ok = v->unlock_with_key(ByteView(key.data(), key.size()));
      EXPECT_TRUE(ok) << ok.error().text();
    }
    state().vault.with([&](std::shared_ptr<vault::Vault>& slot) { slot = std::make_shared<vault::Vault>(std::move(*v)); });
    drain_sync();
  }

  // Runs `fn` on the vault under its mutex.
  template <class F>
  auto with_vault(F&& fn) {
    return state().vault.with([&](std::shared_ptr<vault::Vault>& v) { return fn(*v); });
  }
  // Stores a raw record value, as another device or version might have written it.
  void put(const std::string& id, std::string_view kind, const Json& value) {
    auto r = with_vault([&](vault::Vault& v) { return v.put(id, kind, value); });
    ASSERT_TRUE(r) << r.error().text();
  }
  std::optional<vault::Record> get(const std::string& id) {
    auto r = with_vault([&](vault::Vault& v) { return v.get(id); });
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
  std::vector<vault::Record> list(std::string_view kind) {
    auto r = with_vault([&](vault::Vault& v) { return v.list(kind); });
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<vault::Record>{};
  }

  // Whether the sync task was woken since the last check.
  bool woke() { return run_task(state().sync_notify.notified_for(std::chrono::milliseconds(1))).get(); }
  void drain_sync() { (void)woke(); }

  // The answer's text when it succeeded with one, else the failure sentence.
  std::string ok_text(const HeadlessApp::Answer& a) {
    if (!a) return "error: " + a.error();
    return a->is_string() ? a->get<std::string>() : a->dump();
  }
};

inline bool is_new_id(const std::string& id) {
  return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace zd::testing
