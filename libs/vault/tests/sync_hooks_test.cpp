// Two vault files that share one key exchange sealed records as device sync does: newer genuine
// values are stored as they are; stale, damaged, moved and forged ones change nothing.
#include "vault/tests/fixture.h"

using namespace zd;
using namespace zd::vault;
using namespace zd::vault::testing;

namespace {

// A second device's vault around the first one's key, as a device that joins an account makes it.
Vault joined(const fs::path& path, Vault& first) {
  auto created = Vault::create_with_key(path, "another passphrase", *first.export_key());
  ZD_CHECK(created.has_value());
  return std::move(created->vault);
}

// The same, cheaply: a copy of the first file before it holds records (no 64 MiB key derivations).
Vault copied(const fs::path& path, const Vault& first) {
  fs::copy_file(first.path(), path);
  return open_unlocked(path);
}

const SealedRecord& find(const std::vector<SealedRecord>& all, const std::string& id) {
  for (const auto& r : all)
    if (r.id == id) return r;
  ZD_CHECK(false);
  return all.front();
}

}  // namespace

TEST(SyncHooks, TwoVaultsSharingAKeyExchangeRecords) {
  TempDir dir;
  write_cheap_vault(dir / "a.json");
  Vault a = open_unlocked(dir / "a.json");
  ASSERT_TRUE(a.put("s1", "session", Json{{"name", "web"}}));
  ASSERT_TRUE(a.put("s2", "group", 1));
  ASSERT_TRUE(a.put("s2", "group", 2));
  ASSERT_TRUE(a.put("gone", "macro", "x"));
  ASSERT_TRUE(a.delete_record("gone"));
  Vault b = joined(dir / "b.json", a);

  for (const auto& r : a.sealed_records()) EXPECT_EQ(*b.apply_sealed(r), ApplyOutcome::Applied) << r.id;
  EXPECT_EQ(b.sealed_records(), a.sealed_records());  // stored exactly as received
  for (const auto& r : a.sealed_records()) EXPECT_EQ(*b.apply_sealed(r), ApplyOutcome::Stale) << r.id;

  // What was applied is on disk, and reads back under the other device's passphrase.
  auto reopened = Vault::open(dir / "b.json");
  ASSERT_TRUE(reopened->unlock("another passphrase"));
  EXPECT_EQ((*reopened->get("s1"))->data, (Json{{"name", "web"}}));
  EXPECT_EQ((*reopened->get("s2"))->rev, 2u);
  EXPECT_FALSE(*reopened->get("gone"));

  ASSERT_TRUE(a.put("s1", "session", Json{{"name", "web2"}}));
  EXPECT_EQ(*b.apply_sealed(find(a.sealed_records(), "s1")), ApplyOutcome::Applied);
  EXPECT_EQ((*b.get("s1"))->data["name"], "web2");

  // Listing needs no key; taking does.
  b.lock();
  EXPECT_EQ(b.sealed_records().size(), 3u);
  EXPECT_EQ(b.apply_sealed(find(a.sealed_records(), "s1")).error(), VaultErrc::Locked);
  EXPECT_EQ(b.is_genuine(find(a.sealed_records(), "s1")).error(), VaultErrc::Locked);
}

TEST(SyncHooks, InvalidAndForgedValuesChangeNothing) {
  TempDir dir;
  Cheap ka = write_cheap_vault(dir / "a.json");
  Vault a = open_unlocked(dir / "a.json");
  Vault b = copied(dir / "b.json", a);
  write_cheap_vault(dir / "c.json");
  Vault stranger = open_unlocked(dir / "c.json");
  ASSERT_TRUE(a.put("rec", "session", Json{{"name", "x"}}));
  ASSERT_TRUE(a.put("tomb", "macro", 1));
  ASSERT_TRUE(a.delete_record("tomb"));
  ASSERT_TRUE(a.put("fresh", "macro", 2));
  ASSERT_TRUE(stranger.put("rec", "session", Json{{"name", "forged"}}));
  ASSERT_TRUE(stranger.put("rec", "session", Json{{"name", "forged"}}));
  ASSERT_TRUE(b.put("rec", "session", Json{{"name", "mine"}}));  // b's own rec at revision 1

  SealedRecord rec = find(a.sealed_records(), "rec");
  SealedRecord tomb = find(a.sealed_records(), "tomb");
  auto edited = [](SealedRecord r, auto change) {
    change(r);
    return r;
  };
  auto sealed_as = [&](std::string_view ad, std::string_view plain, std::uint64_t rev, bool deleted) {
    auto blob = seal(ka.vk.reveal(), ad, as_bytes(plain));
    return SealedRecord{"rec", rev, deleted, blob->nonce, blob->ct};
  };
  auto genuine_at = [&](std::uint64_t rev) {
    auto blob = seal_record(ka.vk.reveal(), "rec", rev, "session", Json{{"name", "far"}});
    return SealedRecord{"rec", rev, false, blob->nonce, blob->ct};
  };
  SealedRecord fresh = find(a.sealed_records(), "fresh");
  struct Case {
    const char* what;
    SealedRecord r;
  } cases[] = {
      {"altered ciphertext", edited(fresh, [](SealedRecord& r) { r.ct[4] = r.ct[4] == 'A' ? 'B' : 'A'; })},
      {"moved to another id", edited(fresh, [](SealedRecord& r) { r.id = "other"; })},
      {"revision raised", edited(rec, [](SealedRecord& r) { r.rev = 2; })},
      {"sealed under another key", find(stranger.sealed_records(), "rec")},
      {"live record flagged as tombstone", edited(fresh, [](SealedRecord& r) { r.deleted = true; })},
      {"tombstone of another word", sealed_as(tombstone_label("rec", 3), "removed", 3, true)},
      {"tombstone of another id", edited(tomb, [](SealedRecord& r) { r.id = "rec"; })},
      {"nonce of 23 bytes", edited(rec,
                                   [](SealedRecord& r) {
                                     r.rev = 5;
                                     r.nonce = b64_encode(Bytes(23, 1));
                                   })},
      {"nonce not base64", edited(rec,
                                  [](SealedRecord& r) {
                                    r.rev = 5;
                                    r.nonce = "%%%";
                                  })},
      {"opens but holds no record", sealed_as(record_label("rec", 5), "not a record", 5, false)},
      {"opens but holds a record without kind", sealed_as(record_label("rec", 5), R"({"data":{}})", 5, false)},
      {"genuine but past the revision limit", genuine_at(REV_LIMIT + 1)},
      // At the limit itself it could never be written again, and a rotation would refuse it.
      {"genuine at the revision limit", genuine_at(REV_LIMIT)},
  };
  const std::string before = slurp(dir / "b.json");
  for (const auto& c : cases) {
    EXPECT_EQ(*b.apply_sealed(c.r), ApplyOutcome::Invalid) << c.what;
    EXPECT_EQ(*b.force_apply_sealed(c.r), ApplyOutcome::Invalid) << c.what;
    EXPECT_EQ(slurp(dir / "b.json"), before) << c.what;
  }
  EXPECT_EQ((*b.get("rec"))->data["name"], "mine");
  // The highest revision taken is one that a rotation still carries.
  EXPECT_TRUE(*b.is_genuine(genuine_at(REV_LIMIT)));
  EXPECT_EQ(*b.apply_sealed(genuine_at(REV_LIMIT - 1)), ApplyOutcome::Applied);
  auto fresh_key = rand_bytes(32);
  ASSERT_TRUE(fresh_key);
  auto rotated = b.rotated_records(fresh_key->reveal(), {});
  ASSERT_TRUE(rotated) << rotated.error().text();
}

TEST(SyncHooks, ForcedApplyTakesAnEqualRevisionButNeverALowerOne) {
  TempDir dir;
  write_cheap_vault(dir / "a.json");
  Vault a = open_unlocked(dir / "a.json");
  Vault b = copied(dir / "b.json", a);
  // Both devices changed "x" twice: a conflict at revision 2.
  for (Vault* v : {&a, &b}) {
    ASSERT_TRUE(v->put("x", "macro", v == &a ? "from a" : "from b"));
    ASSERT_TRUE(v->put("x", "macro", v == &a ? "from a" : "from b"));
  }
  SealedRecord theirs = find(a.sealed_records(), "x");
  EXPECT_EQ(*b.apply_sealed(theirs), ApplyOutcome::Stale);
  EXPECT_EQ((*b.get("x"))->data, "from b");
  EXPECT_EQ(*b.force_apply_sealed(theirs), ApplyOutcome::Applied);
  EXPECT_EQ((*b.get("x"))->data, "from a");

  ASSERT_TRUE(b.put("x", "macro", "newer"));  // revision 3
  EXPECT_EQ(*b.apply_sealed(theirs), ApplyOutcome::Stale);
  EXPECT_EQ(*b.force_apply_sealed(theirs), ApplyOutcome::Invalid);
  EXPECT_EQ((*b.get("x"))->data, "newer");
}

TEST(SyncHooks, AFailedWriteOfAnAppliedRecordLeavesNothingBehind) {
  TempDir dir;
  write_cheap_vault(dir / "a.json");
  Vault a = open_unlocked(dir / "a.json");
  Vault b = copied(dir / "b.json", a);
  ASSERT_TRUE(a.put("x", "macro", 1));
  const std::string before = slurp(dir / "b.json");
  fs::create_directory(dir / "b.tmp");  // the temporary file cannot be opened: every write fails
  EXPECT_EQ(b.apply_sealed(find(a.sealed_records(), "x")).error(), VaultErrc::Io);
  EXPECT_FALSE(*b.get("x"));
  EXPECT_EQ(slurp(dir / "b.json"), before);
  fs::remove(dir / "b.tmp");
  EXPECT_EQ(*b.apply_sealed(find(a.sealed_records(), "x")), ApplyOutcome::Applied);
}

TEST(SyncHooks, ExportKeyWritesAMissingCheckValue) {
  TempDir dir;
  Cheap c = write_cheap_vault(dir / "vault.json", /*with_check=*/false);
  Vault v = open_unlocked(dir / "vault.json");
  const std::string before = slurp(dir / "vault.json");
  EXPECT_TRUE(*v.key() == c.vk);
  EXPECT_EQ(slurp(dir / "vault.json"), before);  // key() writes nothing

  auto probe = Vault::open(dir / "vault.json");
  EXPECT_EQ(probe->unlock_with_key(c.vk.reveal()).error(), VaultErrc::BadSecret);

  auto exported = v.export_key();
  ASSERT_TRUE(exported);
  EXPECT_TRUE(*exported == c.vk);
  auto after = Vault::open(dir / "vault.json");
  EXPECT_TRUE(after->file().check);
  EXPECT_TRUE(after->unlock_with_key(exported->reveal()));
  v.lock();
  EXPECT_EQ(v.export_key().error(), VaultErrc::Locked);
  EXPECT_EQ(v.key().error(), VaultErrc::Locked);
}
