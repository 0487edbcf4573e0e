// Vault-key rotation: every record one revision up under the new key, "hostkey" records moved to
// their new blind ids, extras turned into tombstones, and a rotation that either lands whole or
// leaves the old vault exactly as it was.
#include "vault/tests/fixture.h"

using namespace zd;
using namespace zd::vault;
using namespace zd::vault::testing;

namespace {

Secret fresh_key() { return *rand_bytes(KEY_BYTES); }

Json opened(ByteView key, const std::string& id, const Sealed& s) {
  auto r = open_record(key, id, s);
  EXPECT_TRUE(r) << id;
  return r ? r->data : Json();
}

// Records at revisions 1 and 5, a tombstone at 3, and a trusted host key under its blind id.
struct Sample {
  std::string hostkey_id;
};
Sample fill(Vault& v) {
  EXPECT_TRUE(v.put("r1", "session", Json{{"name", "one"}}));
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(v.put("r5", "group", i));
  EXPECT_TRUE(v.put("t3", "macro", 1));
  EXPECT_TRUE(v.put("t3", "macro", 2));
  EXPECT_TRUE(v.delete_record("t3"));
  std::string hk = *v.blind_id("hostkey", "build-box:22");
  EXPECT_TRUE(v.put(hk, "hostkey", Json{{"host", "Build-Box"}, {"port", 22}, {"key", "ssh-ed25519 AAAA"}}));
  EXPECT_TRUE(v.put(hk, "hostkey", Json{{"host", "Build-Box"}, {"port", 22}, {"key", "ssh-ed25519 AAAA"}}));
  return {hk};
}

}  // namespace

TEST(RotatedRecords, EveryRecordOneRevisionUpUnderTheNewKey) {
  TempDir dir;
  write_cheap_vault(dir / "vault.json");
  Vault v = open_unlocked(dir / "vault.json");
  Sample s = fill(v);
  auto before = v.sealed_records();
  Secret k = fresh_key();

  auto rot = v.rotated_records(k.reveal(), {{"gone", 7}, {"r1", 99}});
  ASSERT_TRUE(rot) << rot.error().text();
  const auto& m = rot->records;
  EXPECT_EQ(m.at("r1").rev, 2u);
  EXPECT_EQ(m.at("r5").rev, 6u);
  EXPECT_EQ(opened(k.reveal(), "r1", m.at("r1")), (Json{{"name", "one"}}));
  EXPECT_EQ(opened(k.reveal(), "r5", m.at("r5")), 5);
  for (auto [id, rev] : {std::pair{"t3", 4u}, std::pair{"gone", 8u}}) {
    const Sealed& t = m.at(id);
    EXPECT_TRUE(t.deleted && t.rev == rev) << id;
    EXPECT_TRUE(is_tombstone(k.reveal(), id, t.rev, t.nonce, t.ct)) << id;
  }
  // The host key moves to the id the new key gives "build-box:22"; its old id is buried.
  std::string moved = blind_id_with(k.reveal(), "hostkey", "build-box:22");
  EXPECT_EQ(m.at(moved).rev, 1u);
  EXPECT_EQ(opened(k.reveal(), moved, m.at(moved))["host"], "Build-Box");
  EXPECT_TRUE(m.at(s.hostkey_id).deleted);
  EXPECT_EQ(m.at(s.hostkey_id).rev, 3u);
  EXPECT_EQ(rot->moved, (std::vector<Reid>{{moved, s.hostkey_id, 2}}));
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(v.sealed_records(), before);  // the vault itself is unchanged

  auto snap = v.rotation_snapshot(k.reveal(), {{"gone", 7}});
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 6u);
  for (std::size_t i = 1; i < snap->size(); ++i) EXPECT_LT((*snap)[i - 1].id, (*snap)[i].id);
}

TEST(RotatedRecords, WhichHostKeysMove) {
  TempDir dir;
  write_cheap_vault(dir / "vault.json");
  Vault v = open_unlocked(dir / "vault.json");
  Secret k = fresh_key();
  std::string today = *v.blind_id("hostkey", "twice:22");
  struct Case {
    std::string id;
    Json data;
    const char* moves_to_name;  // null: keeps its id
  } cases[] = {
      {"h1", Json{{"host", "ÉCOLE.example"}, {"port", 2222}}, "école.example:2222"},
      {"h2", Json{{"host", "text-port"}, {"port", "22"}}, nullptr},
      {"h3", Json{{"host", "negative"}, {"port", -1}}, nullptr},
      {"h4", Json{{"host", "fraction"}, {"port", 22.5}}, nullptr},
      {"h5", Json{{"port", 22}}, nullptr},
      {"h6", Json::array({1, 2}), nullptr},
      // Same host and port as h1: only one record can take that id, the other keeps its own.
      {"h7", Json{{"host", "école.EXAMPLE"}, {"port", 2222}}, nullptr},
      // Two records of one host again: the one under today's blind id moves, though it sorts last.
      {"-stray", Json{{"host", "twice"}, {"port", 22}, {"key", "old"}}, nullptr},
      {today, Json{{"host", "twice"}, {"port", 22}, {"key", "current"}}, "twice:22"},
      // The new id is already used by another record: nothing is written over it.
      {"h8", Json{{"host", "taken"}, {"port", 22}}, nullptr},
      {blind_id_with(k.reveal(), "hostkey", "taken:22"), Json{{"name", "not a host key"}}, nullptr},
  };
  for (const auto& c : cases) ASSERT_TRUE(v.put(c.id, c.data.contains("name") ? "macro" : "hostkey", c.data));
  auto rot = v.rotated_records(k.reveal(), {});
  ASSERT_TRUE(rot);
  for (const auto& c : cases) {
    if (c.moves_to_name) {
      std::string to = blind_id_with(k.reveal(), "hostkey", c.moves_to_name);
      EXPECT_EQ(opened(k.reveal(), to, rot->records.at(to)), c.data) << c.id;
      EXPECT_TRUE(rot->records.at(c.id).deleted) << c.id;
    } else {
      EXPECT_EQ(rot->records.at(c.id).rev, 2u) << c.id;
      EXPECT_EQ(opened(k.reveal(), c.id, rot->records.at(c.id)), c.data) << c.id;
    }
  }
  EXPECT_EQ(rot->moved.size(), 2u);
  EXPECT_EQ(rot->records.size(), std::size(cases) + rot->moved.size());
}

TEST(RotatedRecords, RevisionsAtTheLimitAreDamage) {
  TempDir dir;
  write_cheap_vault(dir / "vault.json", true, [](VaultFile& f, ByteView vk) {
    auto b = seal_record(vk, "top", REV_LIMIT, "macro", 1);
    f.records["top"] = Sealed{REV_LIMIT, false, b->nonce, b->ct};
  });
  Vault v = open_unlocked(dir / "vault.json");
  Secret k = fresh_key();
  EXPECT_EQ(v.rotated_records(k.reveal(), {}).error(), VaultErrc::Corrupt);
  write_cheap_vault(dir / "clean.json");
  Vault clean = open_unlocked(dir / "clean.json");
  EXPECT_EQ(clean.rotated_records(k.reveal(), {{"x", REV_LIMIT}}).error(), VaultErrc::Corrupt);
  EXPECT_TRUE(clean.rotated_records(k.reveal(), {{"x", REV_LIMIT - 1}}));
}

TEST(ApplyRotation, RekeysRecordsLocalEntriesWrapsAndRecoveryKey) {
  TempDir dir;
  auto path = dir / "vault.json";
  Cheap old = write_cheap_vault(path);
  Vault v = open_unlocked(path);
  Sample s = fill(v);
  ASSERT_TRUE(v.put_local("sync-state", as_bytes("{\"epoch\":1}")));
  ASSERT_TRUE(v.put_local("session-usage", as_bytes("kept")));
  const std::string old_file = slurp(path);
  // A link left at the copy's name is replaced, never written through.
  spit(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "vault.json.pre-rotation");
  Secret k = fresh_key();
  Secret k_copy = k.clone();

  std::vector<Reid> seen;
  auto step = [&seen](const std::vector<Reid>& moved) {
    seen = moved;
    LocalEntries out;
    out.emplace_back("sync-state", Secret::from("{\"epoch\":2}"));
    return out;
  };
  auto recovery = v.apply_rotation(PASSPHRASE, std::move(k), step);
  ASSERT_TRUE(recovery) << recovery.error().text();
  EXPECT_EQ(recovery->size(), 39u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].old_id, s.hostkey_id);

  // The previous file is kept aside, private.
  auto copy = dir / "vault.json.pre-rotation";
  EXPECT_EQ(slurp(copy), old_file);
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(slurp(dir / "elsewhere"), "untouched");
  EXPECT_EQ(file_mode(copy), 0600u);

  // Still unlocked, now under the new key, in memory and on disk.
  EXPECT_TRUE(*v.key() == k_copy);
  EXPECT_EQ((*v.get("r5"))->rev, 6u);
  auto reopened = Vault::open(path);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->unlock(PASSPHRASE));
  EXPECT_TRUE(*reopened->key() == k_copy);
  EXPECT_EQ(as_chars((*reopened->get_local("sync-state"))->reveal()), "{\"epoch\":2}");
  EXPECT_EQ(as_chars((*reopened->get_local("session-usage"))->reveal()), "kept");
  EXPECT_EQ((*reopened->get("r1"))->rev, 2u);
  EXPECT_FALSE(*reopened->get(s.hostkey_id));
  EXPECT_EQ((*reopened->get(*reopened->blind_id("hostkey", "build-box:22")))->data["host"], "Build-Box");
  reopened->lock();
  EXPECT_EQ(reopened->unlock_with_recovery(old.recovery).error(), VaultErrc::BadSecret);
  EXPECT_TRUE(reopened->unlock_with_recovery(*recovery));
  reopened->lock();
  EXPECT_TRUE(reopened->unlock_with_key(k_copy.reveal()));
  EXPECT_EQ(reopened->unlock_with_key(old.vk.reveal()).error(), VaultErrc::BadSecret);
}

// A refused rotation leaves memory, the file and the recovery key as they were, and writes no copy.
TEST(ApplyRotation, RefusalsChangeNothing) {
  TempDir dir;
  auto path = dir / "vault.json";
  Cheap old = write_cheap_vault(path, true, [](VaultFile& f, ByteView vk) {
    f.local["broken"] = *seal(vk, local_label("elsewhere"), as_bytes("x"));
  });
  write_cheap_vault(dir / "clean.json");
  struct Case {
    const char* what;
    fs::path file;
    std::string passphrase;
    VaultErrc expect;
  } cases[] = {
      {"wrong passphrase", dir / "clean.json", "not the passphrase", VaultErrc::BadSecret},
      {"damaged local entry", path, std::string(PASSPHRASE), VaultErrc::Corrupt},
  };
  for (const auto& c : cases) {
    Vault v = open_unlocked(c.file);
    ASSERT_TRUE(v.put("r", "macro", 1) || c.expect == VaultErrc::Corrupt);
    const std::string before = slurp(c.file);
    auto r = v.apply_rotation(c.passphrase, fresh_key(), {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expect) << c.what;
    EXPECT_EQ(slurp(c.file), before) << c.what;
    EXPECT_FALSE(fs::exists(fs::path(c.file).replace_extension("json.pre-rotation"))) << c.what;
  }
  Vault locked = *Vault::open(path);
  EXPECT_EQ(locked.apply_rotation(PASSPHRASE, fresh_key(), {}).error(), VaultErrc::Locked);
  Vault v = open_unlocked(path);
  EXPECT_TRUE(*v.key() == old.vk);
}

TEST(ApplyRotation, AFailedWriteLeavesTheOldVaultIntactAndUsable) {
  TempDir dir;
  auto path = dir / "vault.json";
  Cheap old = write_cheap_vault(path);
  Vault v = open_unlocked(path);
  fill(v);
  const std::string before = slurp(path);
  const auto records_before = v.sealed_records();

  // First the copy cannot be made, then the final write cannot: both leave everything as it was.
  fs::create_directory(dir / "vault.json.pre-rotation");
  auto r = v.apply_rotation(PASSPHRASE, fresh_key(), {});
  EXPECT_EQ(r.error(), VaultErrc::Io);
  fs::remove(dir / "vault.json.pre-rotation");
  fs::create_directory(dir / "vault.tmp");
  bool step_ran = false;
  r = v.apply_rotation(PASSPHRASE, fresh_key(), [&step_ran](const std::vector<Reid>&) {
    step_ran = true;
    return LocalEntries{};
  });
  EXPECT_EQ(r.error(), VaultErrc::Io);
  EXPECT_TRUE(step_ran);
  fs::remove(dir / "vault.tmp");

  EXPECT_EQ(slurp(path), before);
  EXPECT_TRUE(*v.key() == old.vk);
  EXPECT_EQ(v.sealed_records(), records_before);
  EXPECT_EQ((*v.get("r1"))->data["name"], "one");
  ASSERT_TRUE(v.put("after", "macro", 1));  // and it goes on working
  auto reopened = Vault::open(path);
  ASSERT_TRUE(reopened->unlock(PASSPHRASE));
  EXPECT_TRUE(*reopened->get("after"));
  reopened->lock();
  EXPECT_TRUE(reopened->unlock_with_recovery(old.recovery));
}
