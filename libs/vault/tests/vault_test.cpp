// Vault operations: create and the three unlocks, records with revisions and tombstones, local
// entries, recovery keys, and what a failed write must leave behind (nothing).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vault/tests/fixture.h"

using namespace zd;
using namespace zd::vault;
using namespace zd::vault::testing;

namespace {

const std::string CORRUPT = "vault file is corrupted or has been tampered with";
const std::string BAD_SECRET = "wrong passphrase or recovery key";

// Makes every write fail the way a full or read-only disk would: the temporary file cannot be opened.
struct BlockedWrites {
  explicit BlockedWrites(const fs::path& vault) : tmp(fs::path(vault).replace_extension("tmp")) {
    fs::create_directory(tmp);
  }
  ~BlockedWrites() { fs::remove_all(tmp); }
  fs::path tmp;
};

void add_sealed_record(VaultFile& f, ByteView vk, const std::string& id, std::uint64_t rev, const std::string& kind,
                       const Json& data) {
  auto b = seal_record(vk, id, rev, kind, data);
  f.records[id] = Sealed{rev, false, b->nonce, b->ct};
}

}  // namespace

TEST(VaultCreate, WritesAPrivateFileThatUnlocksByPassphraseAndRecoveryKey) {
  TempDir dir;
  auto path = dir / "sub" / "vault.json";  // the folder is made on the first write
  auto created = Vault::create(path, "  ééééé ");  // 8 characters, 13 bytes, spaces included
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(created->vault.is_unlocked());
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_FALSE(fs::exists(dir / "sub" / "vault.tmp"));
  const std::string& rk = created->recovery_key;
  ASSERT_EQ(rk.size(), 39u);
  auto f = parse_vault_file(slurp(path));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->check);
  EXPECT_TRUE(f->records.empty());
  EXPECT_EQ(f->passphrase.kdf.m_kib, 65536u);
  EXPECT_EQ(f->passphrase.kdf.t, 3u);
  EXPECT_EQ(f->passphrase.kdf.p, 1u);
  EXPECT_NE(f->passphrase.kdf.salt, f->recovery.kdf.salt);
  EXPECT_NE(f->passphrase.nonce, f->recovery.nonce);

  auto v = Vault::open(path);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->is_unlocked());
  ASSERT_TRUE(v->unlock("  ééééé "));
  v->lock();
  std::string typed = rk;
  std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) { return c == '-' ? ' ' : std::tolower(c); });
  ASSERT_TRUE(v->unlock_with_recovery(typed + "\n"));
}

TEST(VaultCreate, RefusesAnythingAtThePathAndShortPassphrases) {
  TempDir dir;
  spit(dir / "vault.json", "precious");
  fs::create_directory(dir / "folder");
  for (auto p : {dir / "vault.json", dir / "folder"}) {
    auto r = Vault::create(p, "long enough passphrase");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "vault already exists");
  }
  EXPECT_EQ(slurp(dir / "vault.json"), "precious");
  auto r = Vault::create(dir / "new.json", "1234567");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "passphrase must be at least 8 characters");
  EXPECT_FALSE(fs::exists(dir / "new.json"));
}

// Creations racing for one path: one wins, the others fail, and the recovery key the winner
// answers opens the file that stands.
TEST(VaultCreate, ConcurrentCreationsLeaveOneVaultWhoseRecoveryKeyOpensIt) {
  TempDir dir;
  fs::path path = dir / "vault.json";
  constexpr int N = 4;
  std::vector<std::optional<std::string>> recovery(N);
  std::vector<std::string> errors(N);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < N) std::this_thread::yield();
      auto c = Vault::create(path, "long enough passphrase " + std::to_string(i));
      if (c)
        recovery[i] = c->recovery_key;
      else
        errors[i] = c.error().text();
    });
  for (auto& t : threads) t.join();
  int won = 0;
  for (int i = 0; i < N; ++i) {
    if (!recovery[i]) {
      EXPECT_EQ(errors[i], "vault already exists");
      continue;
    }
    ++won;
    auto v = Vault::open(path);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->unlock_with_recovery(*recovery[i])) << "the winner's recovery key opens nothing";
    EXPECT_TRUE(v->unlock("long enough passphrase " + std::to_string(i)));
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(file_mode(path), 0600u);
}

// Stored key-derivation costs far beyond what this program writes are damage: the unlock fails at
// once instead of hashing for hours.
TEST(VaultUnlock, AnAbsurdStoredCostIsRefusedAtOnce) {
  TempDir dir;
  fs::path path = dir / "vault.json";
  write_cheap_vault(path, true, [](VaultFile& f, ByteView) {
    f.passphrase.kdf.t = 0xFFFFFFFF;
    f.recovery.kdf.m_kib = 0xFFFFFFFF;
  });
  auto v = Vault::open(path);
  ASSERT_TRUE(v);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(v->unlock(PASSPHRASE).error().text(), CORRUPT);
  EXPECT_EQ(v->unlock_with_recovery("AAAA").error().text(), CORRUPT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A link planted at the temporary name is not written through, and the vault stays a plain file.
TEST(VaultRecords, ALinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  fs::path path = dir / "vault.json";
  write_cheap_vault(path);
  Vault v = open_unlocked(path);
  spit(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "vault.tmp");
  ASSERT_TRUE(v.put("r", "macro", 1));
  EXPECT_EQ(slurp(dir / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ((*open_unlocked(path).get("r"))->data, 1);
}

TEST(VaultOpen, MissingUnreadableAndDamagedFiles) {
  TempDir dir;
  EXPECT_EQ(Vault::open(dir / "vault.json").error().text(), "vault does not exist");
  fs::create_directory(dir / "folder.json");
  auto r = Vault::open(dir / "folder.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("io error: Is a directory")) << r.error().text();
  spit(dir / "bad.json", "{}");
  EXPECT_EQ(Vault::open(dir / "bad.json").error().text(), CORRUPT);
}

TEST(VaultRecords, RevisionsCountEveryWriteIncludingDeletions) {
  TempDir dir;
  auto path = dir / "vault.json";
  auto c = write_cheap_vault(path);
  Vault v = open_unlocked(path);
  struct Step {
    char op;  // p = put, d = delete
    std::uint64_t rev;
  } steps[] = {{'p', 1}, {'p', 2}, {'d', 3}, {'p', 4}, {'d', 5}, {'d', 6}};
  for (auto [op, want] : steps) {
    if (op == 'p') {
      EXPECT_EQ(*v.put("id1", "session", Json{{"n", want}}), want);
      EXPECT_EQ((*v.get("id1"))->data["n"], want);
    } else {
      ASSERT_TRUE(v.delete_record("id1"));
      EXPECT_FALSE(*v.get("id1"));
      EXPECT_TRUE(v.list("session")->empty());
    }
    // Every step is on disk at once, sealed for its own id and revision.
    auto on_disk = parse_vault_file(slurp(path));
    const Sealed& s = on_disk->records.at("id1");
    EXPECT_EQ(s.rev, want);
    EXPECT_EQ(s.deleted, op == 'd');
    if (op == 'd') {
      EXPECT_TRUE(is_tombstone(c.vk.reveal(), "id1", want, s.nonce, s.ct));
    }
  }
  // Deleting an id that was never stored writes nothing.
  fs::remove(path);
  ASSERT_TRUE(v.delete_record("never"));
  EXPECT_FALSE(fs::exists(path));
}

TEST(VaultRecords, RevisionsStopAtTheLimit) {
  TempDir dir;
  auto path = dir / "vault.json";
  write_cheap_vault(path, true, [](VaultFile& f, ByteView vk) {
    add_sealed_record(f, vk, "old", REV_LIMIT - 1, "macro", 1);
  });
  Vault v = open_unlocked(path);
  EXPECT_EQ(*v.put("old", "macro", 2), REV_LIMIT);
  EXPECT_EQ(v.put("old", "macro", 3).error().text(), CORRUPT);
  EXPECT_EQ(v.delete_record("old").error().text(), CORRUPT);
  EXPECT_EQ((*v.get("old"))->data, 2);
}

TEST(VaultRecords, ListIsInIdOrderAndFailsOnAnyDamagedRecord) {
  TempDir dir;
  auto path = dir / "vault.json";
  write_cheap_vault(path, true, [](VaultFile& f, ByteView vk) {
    add_sealed_record(f, vk, "c", 1, "group", "third");
    add_sealed_record(f, vk, "a", 1, "group", "first");
    add_sealed_record(f, vk, "b", 1, "session", "other kind");
    add_sealed_record(f, vk, "B", 1, "group", "upper case sorts first");
  });
  Vault v = open_unlocked(path);
  auto groups = v.list("group");
  ASSERT_TRUE(groups);
  std::vector<std::string> ids;
  for (const auto& r : *groups) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "c"}));
  EXPECT_TRUE(v.list("layout")->empty());

  // The "session" record moved to another id: the ciphertext no longer matches its label.
  OJson j = OJson::parse(slurp(path));
  j["records"]["zz"] = j["records"]["b"];
  j["records"].erase("b");
  spit(path, j.dump(2));
  Vault damaged = open_unlocked(path);
  EXPECT_EQ(damaged.list("group").error().text(), CORRUPT);
  EXPECT_EQ(damaged.get("zz").error().text(), CORRUPT);
  EXPECT_EQ((*damaged.get("a"))->data, "first");
  // Overwriting needs no opening of the old value.
  EXPECT_EQ(*damaged.put("zz", "session", "fixed"), 2u);
  EXPECT_EQ(damaged.list("group")->size(), 3u);
}

TEST(VaultRecords, TamperedCiphertextsAreRefused) {
  TempDir dir;
  auto path = dir / "vault.json";
  write_cheap_vault(path);
  {
    Vault v = open_unlocked(path);
    ASSERT_TRUE(v.put("r", "session", Json{{"host", "example"}}));
    ASSERT_TRUE(v.put_local("usage", as_bytes("{}")));
  }
  struct Case {
    const char* name;
    std::function<void(OJson&)> edit;
  } cases[] = {
      {"flipped ct byte",
       [](OJson& j) {
         auto ct = *b64_decode(j["records"]["r"]["ct"].get<std::string>());
         ct[3] ^= 0x80;
         j["records"]["r"]["ct"] = b64_encode(ct);
       }},
      {"rev raised", [](OJson& j) { j["records"]["r"]["rev"] = 2; }},
      {"nonce of 23 bytes", [](OJson& j) { j["records"]["r"]["nonce"] = b64_encode(Bytes(23, 1)); }},
      {"ct not Base64", [](OJson& j) { j["records"]["r"]["ct"] = "%%%%"; }},
      {"local entry under another name",
       [](OJson& j) {
         j["local"]["other"] = j["local"]["usage"];
         j["local"]["usage"]["ct"] = j["records"]["r"]["ct"];
       }},
  };
  const std::string original = slurp(path);
  for (const auto& c : cases) {
    OJson j = OJson::parse(original);
    c.edit(j);
    spit(path, j.dump(2));
    Vault v = open_unlocked(path);
    if (std::string(c.name).starts_with("local")) {
      EXPECT_EQ(v.get_local("usage").error().text(), CORRUPT) << c.name;
      EXPECT_EQ(v.get_local("other").error().text(), CORRUPT) << c.name;
    } else {
      EXPECT_EQ(v.get("r").error().text(), CORRUPT) << c.name;
    }
  }
}

TEST(VaultRecords, OldUnsealedTombstonesAreResealedOnUnlock) {
  TempDir dir;
  auto path = dir / "vault.json";
  auto legacy = [](VaultFile& f, ByteView vk) {
    f.records["gone"] = Sealed{5, true, "", ""};
    f.records["limit"] = Sealed{REV_LIMIT, true, "", ""};
    add_sealed_record(f, vk, "live", 2, "session", 1);
  };
  auto c = write_cheap_vault(path, true, legacy);
  {
    // A write that fails leaves the unlock standing and memory as the file is.
    auto v = Vault::open(path);
    BlockedWrites block(path);
    ASSERT_TRUE(v->unlock(PASSPHRASE));
    EXPECT_EQ(v->file().records.at("gone").rev, 5u);
    EXPECT_TRUE(v->file().records.at("gone").nonce.empty());
  }
  auto v = Vault::open(path);
  ASSERT_TRUE(v->unlock(PASSPHRASE));
  auto on_disk = parse_vault_file(slurp(path));
  const Sealed& t = on_disk->records.at("gone");
  EXPECT_EQ(t.rev, 6u);
  EXPECT_TRUE(t.deleted);
  EXPECT_TRUE(is_tombstone(c.vk.reveal(), "gone", 6, t.nonce, t.ct));
  EXPECT_EQ(on_disk->records.at("limit").rev, REV_LIMIT);  // left as it is
  EXPECT_EQ(on_disk->records.at("live").rev, 2u);
  EXPECT_EQ(v->file().records.at("gone"), t);
  // Nothing left to upgrade: the next unlock does not write.
  auto before = slurp(path);
  fs::remove(path);
  v->lock();
  ASSERT_TRUE(v->unlock(PASSPHRASE));
  EXPECT_FALSE(fs::exists(path));
  spit(path, before);
}

TEST(VaultUnlock, ByKeyNeedsTheCheckValue) {
  TempDir dir;
  auto c = write_cheap_vault(dir / "with.json");
  auto v = Vault::open(dir / "with.json");
  EXPECT_EQ(v->unlock_with_key(Bytes(32, 1)).error().text(), BAD_SECRET);
  EXPECT_FALSE(v->is_unlocked());
  ASSERT_TRUE(v->unlock_with_key(c.vk.reveal()));
  EXPECT_TRUE(v->is_unlocked());

  auto d = write_cheap_vault(dir / "without.json", false);
  auto w = Vault::open(dir / "without.json");
  EXPECT_EQ(w->unlock_with_key(d.vk.reveal()).error().text(), BAD_SECRET);
  ASSERT_TRUE(w->unlock(PASSPHRASE));  // the check value is not needed for passphrases
}

TEST(VaultUnlock, AFailedUnlockKeepsTheEarlierKey) {
  TempDir dir;
  auto path = dir / "vault.json";
  auto c = write_cheap_vault(path);
  Vault v = open_unlocked(path);
  ASSERT_TRUE(v.put("x", "k", 1));
  EXPECT_EQ(v.unlock("nope nope").error().text(), BAD_SECRET);
  EXPECT_EQ(v.unlock(" open sesame").error().text(), BAD_SECRET);  // typed bytes, never trimmed
  std::string wrong = c.recovery;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(v.unlock_with_recovery(wrong).error().text(), BAD_SECRET);
  EXPECT_EQ(v.unlock_with_key(Bytes(32, 0)).error().text(), BAD_SECRET);
  EXPECT_TRUE(v.is_unlocked());
  EXPECT_EQ((*v.get("x"))->data, 1);
}

TEST(VaultLocked, EveryKeyedOperationFailsAndChangesNothing) {
  TempDir dir;
  auto path = dir / "vault.json";
  write_cheap_vault(path, true, [](VaultFile& f, ByteView vk) { add_sealed_record(f, vk, "r", 1, "k", 1); });
  Vault v = open_unlocked(path);
  v.lock();
  EXPECT_FALSE(v.is_unlocked());
  const std::string before = slurp(path);
  const std::string locked = "vault is locked";
  EXPECT_EQ(v.get("r").error().text(), locked);
  EXPECT_EQ(v.list("k").error().text(), locked);
  EXPECT_EQ(v.put("r", "k", 2).error().text(), locked);
  EXPECT_EQ(v.delete_record("r").error().text(), locked);
  EXPECT_EQ(v.blind_id("hostkey", "h:22").error().text(), locked);
  EXPECT_EQ(v.get_local("n").error().text(), locked);
  EXPECT_EQ(v.put_local("n", as_bytes("x")).error().text(), locked);
  EXPECT_EQ(v.delete_local("n").error().text(), locked);
  EXPECT_EQ(v.regenerate_recovery().error().text(), locked);
  EXPECT_EQ(v.verify_passphrase(PASSPHRASE).error().text(), locked);
  EXPECT_EQ(slurp(path), before);
}

TEST(VaultLocal, EntriesAreSealedApartFromRecords) {
  TempDir dir;
  auto path = dir / "vault.json";
  auto c = write_cheap_vault(path);
  Vault v = open_unlocked(path);
  ASSERT_TRUE(v.put("r", "session", 1));
  EXPECT_FALSE(*v.get_local("session-usage"));
  const Bytes raw{0, 1, 2, 255};
  ASSERT_TRUE(v.put_local("session-usage", raw));
  ASSERT_TRUE(v.put_local("last-layout", as_bytes("{}")));
  ASSERT_TRUE(v.put_local("session-usage", as_bytes("second")));
  EXPECT_EQ((*v.get_local("session-usage"))->reveal_text(), "second");
  EXPECT_EQ(v.list("session")->size(), 1u);
  EXPECT_EQ(v.file().records.at("r").rev, 1u);
  auto f = parse_vault_file(slurp(path));
  EXPECT_EQ(f->local.size(), 2u);
  EXPECT_EQ(open_sealed(c.vk.reveal(), "zavik-vault/v1/local/last-layout", f->local.at("last-layout").nonce,
                        f->local.at("last-layout").ct)
                ->reveal_text(),
            "{}");
  ASSERT_TRUE(v.delete_local("last-layout"));
  ASSERT_TRUE(v.delete_local("session-usage"));
  EXPECT_EQ(slurp(path).find("\"local\""), std::string::npos);
  // Deleting an absent entry still writes the file.
  fs::remove(path);
  ASSERT_TRUE(v.delete_local("absent"));
  EXPECT_TRUE(fs::exists(path));
}

TEST(VaultRecovery, ANewKeyReplacesTheOldOneOnly) {
  TempDir dir;
  auto path = dir / "vault.json";
  auto c = write_cheap_vault(path, true, [](VaultFile& f, ByteView vk) { add_sealed_record(f, vk, "r", 7, "k", 1); });
  Vault v = open_unlocked(path);
  auto fresh = v.regenerate_recovery();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, c.recovery);
  auto again = Vault::open(path);
  EXPECT_EQ(again->unlock_with_recovery(c.recovery).error().text(), BAD_SECRET);
  ASSERT_TRUE(again->unlock_with_recovery(*fresh));
  again->lock();
  ASSERT_TRUE(again->unlock(PASSPHRASE));
  EXPECT_EQ((*again->get("r"))->rev, 7u);
}

TEST(VaultPassphrase, VerifyAcceptsOnlyThePassphraseOfTheKeyHeld) {
  TempDir dir;
  auto path = dir / "vault.json";
  auto mine = write_cheap_vault(path);
  Vault v = open_unlocked(path);
  EXPECT_TRUE(v.verify_passphrase(PASSPHRASE));
  EXPECT_EQ(v.verify_passphrase("open sesame ").error().text(), BAD_SECRET);
  // A passphrase wrap that opens, but to another key, is not this vault's passphrase.
  write_cheap_vault(dir / "other.json");
  OJson j = OJson::parse(slurp(path));
  j["passphrase"] = OJson::parse(slurp(dir / "other.json"))["passphrase"];
  spit(path, j.dump(2));
  auto swapped = Vault::open(path);
  ASSERT_TRUE(swapped->unlock_with_recovery(mine.recovery));
  EXPECT_EQ(swapped->verify_passphrase(PASSPHRASE).error().text(), BAD_SECRET);
}

TEST(VaultWrites, AFailedWriteLeavesMemoryAndFileUnchanged) {
  TempDir dir;
  auto path = dir / "vault.json";
  auto c = write_cheap_vault(path);
  Vault v = open_unlocked(path);
  ASSERT_TRUE(v.put("r", "session", "one"));
  ASSERT_TRUE(v.put_local("l", as_bytes("one")));
  ASSERT_TRUE(v.put("gone", "session", "x"));
  const std::string on_disk = slurp(path);
  struct Case {
    const char* name;
    std::function<bool(Vault&)> op;
  } cases[] = {
      {"put existing", [](Vault& x) { return x.put("r", "session", "two").has_value(); }},
      {"put new", [](Vault& x) { return x.put("new", "session", "two").has_value(); }},
      {"delete", [](Vault& x) { return x.delete_record("gone").has_value(); }},
      {"put local", [](Vault& x) { return x.put_local("l", as_bytes("two")).has_value(); }},
      {"new local", [](Vault& x) { return x.put_local("m", as_bytes("two")).has_value(); }},
      {"delete local", [](Vault& x) { return x.delete_local("l").has_value(); }},
      {"recovery", [](Vault& x) { return x.regenerate_recovery().has_value(); }},
  };
  auto expect_unchanged = [&](const char* name) {
    EXPECT_EQ(slurp(path), on_disk) << name;
    EXPECT_EQ(*serialize_vault_file(v.file()), on_disk) << name;
    EXPECT_EQ((*v.get("r"))->data, "one") << name;
    EXPECT_FALSE(*v.get("new")) << name;
    EXPECT_TRUE(*v.get("gone")) << name;
    EXPECT_EQ((*v.get_local("l"))->reveal_text(), "one") << name;
  };
  {
    BlockedWrites block(path);
    for (const auto& cs : cases) {
      auto r = cs.op(v);
      EXPECT_FALSE(r) << cs.name;
      expect_unchanged(cs.name);
    }
    auto err = v.put("r", "session", "two");
    EXPECT_TRUE(err.error().text().starts_with("io error: ")) << err.error().text();
  }
  if (::geteuid() != 0) {
    // A read-only folder (root writes anyway, so only checked for other users).
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    for (const auto& cs : cases) {
      EXPECT_FALSE(cs.op(v)) << cs.name;
      expect_unchanged(cs.name);
    }
    fs::permissions(dir.path(), fs::perms::owner_all);
  }
  // The failed attempts left no trace: the next write takes the next revision after the file's.
  EXPECT_EQ(*v.put("r", "session", "two"), 2u);
  auto again = Vault::open(path);
  EXPECT_TRUE(again->unlock_with_recovery(c.recovery));
  EXPECT_FALSE(fs::exists(fs::path(path).replace_extension("tmp")));
}

TEST(VaultWrites, ALeftoverTemporaryFileIsReplacedAndTheResultIsPrivate) {
  TempDir dir;
  auto path = dir / "vault.json";
  write_cheap_vault(path);
  spit(dir / "vault.tmp", "left over from a crash");
  fs::permissions(dir / "vault.tmp", fs::perms::all);
  Vault v = open_unlocked(path);
  ASSERT_TRUE(v.put("r", "k", 1));
  EXPECT_FALSE(fs::exists(dir / "vault.tmp"));
  EXPECT_EQ(file_mode(path), 0600u);
}

TEST(VaultBlindId, UsesTheVaultKey) {
  TempDir dir;
  auto path = dir / "vault.json";
  auto c = write_cheap_vault(path);
  Vault v = open_unlocked(path);
  EXPECT_EQ(*v.blind_id("hostkey", "build-box:22"), blind_id_with(c.vk.reveal(), "hostkey", "build-box:22"));
}
