// "vault.json" byte for byte: a golden file written by the independent Python implementation is read
// and written back unchanged, and every structural fault is refused before anything is decrypted.
#include "base/check.h"
#include "vault/tests/fixture.h"
#include "zd_paths.h"

using namespace zd;
using namespace zd::vault;
using namespace zd::vault::testing;

namespace {
const fs::path GOLDEN = fs::path(ZD_SOURCE_DIR) / "libs/vault/tests/data/golden_vault.json";
}

TEST(VaultFile, GoldenFileIsWrittenBackByteForByte) {
  std::string text = slurp(GOLDEN);
  auto f = parse_vault_file(text);
  ASSERT_TRUE(f);
  EXPECT_EQ(*serialize_vault_file(*f), text);
  EXPECT_EQ(f->passphrase.kdf.p, 2u);
  EXPECT_EQ(f->records.at("0f0e0d0c0b0a090807060504").deleted, true);
  EXPECT_EQ(f->local.size(), 2u);
}

TEST(VaultFile, GoldenFileOpensWithItsSecrets) {
  TempDir dir;
  fs::copy_file(GOLDEN, dir / "vault.json");
  auto v = Vault::open(dir / "vault.json");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->is_unlocked());
  EXPECT_EQ(v->unlock("correct horse batterY").error().text(), "wrong passphrase or recovery key");
  ASSERT_TRUE(v->unlock("correct horse battery"));

  auto sessions = v->list("session");
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const Record& r = sessions->front();
  EXPECT_EQ(r.id, "a1b2c3d4e5f60718293a4b5c");
  EXPECT_EQ(r.rev, 3u);
  EXPECT_EQ(r.data, Json::parse(R"({"name":"Büro ☕","host":"10.0.0.5","port":22,"tags":["x",1,true,null]})"));
  EXPECT_EQ((*v->get("sync-recovery"))->data, "opaque");
  EXPECT_FALSE(*v->get("0f0e0d0c0b0a090807060504"));
  EXPECT_EQ(hex_encode((*v->get_local("last-layout"))->reveal()), "000102ff");
  EXPECT_EQ((*v->get_local("session-usage"))->reveal_text(), R"({"a":1})");
  EXPECT_EQ(*v->blind_id("hostkey", "build-box:22"), "3843ad5b8a6d2e24d91f16405a056b2d");  // from the oracle
  // Golden key 72d96c...: the check value accepts it.
  auto vk = hex_decode("72d96c065d30d2d25c1ba93ab49ce64decaa171d3c6ca1e9dbc1eb8c65788f19");
  v->lock();
  EXPECT_TRUE(v->unlock_with_key(*vk));
  v->lock();
  EXPECT_TRUE(v->unlock_with_recovery("abcd efgh ijkl mnop qrst uvwx yz23 4567"));
  EXPECT_EQ(slurp(dir / "vault.json"), slurp(GOLDEN));  // reading never writes
}

TEST(VaultFile, StructuralFaultsAreRefused) {
  const std::string good = slurp(GOLDEN);
  auto edit = [&](auto fn) {
    OJson j = OJson::parse(good);
    fn(j);
    return j.dump(2);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string sentence;
  } cases[] = {
      {"version 2", edit([](OJson& j) { j["v"] = 2; }), "unsupported vault format version 2"},
      {"not JSON", "{\"v\": 1,", "vault file is corrupted or has been tampered with"},
      {"empty", "", "vault file is corrupted or has been tampered with"},
      {"no records", edit([](OJson& j) { j.erase("records"); }), "vault file is corrupted or has been tampered with"},
      {"no recovery", edit([](OJson& j) { j.erase("recovery"); }), "vault file is corrupted or has been tampered with"},
      {"no v", edit([](OJson& j) { j.erase("v"); }), "vault file is corrupted or has been tampered with"},
      {"v negative", edit([](OJson& j) { j["v"] = -1; }), "vault file is corrupted or has been tampered with"},
      {"v too big", edit([](OJson& j) { j["v"] = 1ull << 32; }), "vault file is corrupted or has been tampered with"},
      {"rev as text", edit([](OJson& j) { j["records"]["sync-recovery"]["rev"] = "1"; }),
       "vault file is corrupted or has been tampered with"},
      {"rev fraction", edit([](OJson& j) { j["records"]["sync-recovery"]["rev"] = 1.5; }),
       "vault file is corrupted or has been tampered with"},
      {"deleted as number", edit([](OJson& j) { j["records"]["sync-recovery"]["deleted"] = 0; }),
       "vault file is corrupted or has been tampered with"},
      {"kdf without p", edit([](OJson& j) { j["passphrase"]["kdf"].erase("p"); }),
       "vault file is corrupted or has been tampered with"},
      {"local entry without ct", edit([](OJson& j) { j["local"]["last-layout"].erase("ct"); }),
       "vault file is corrupted or has been tampered with"},
      {"local as list", edit([](OJson& j) { j["local"] = OJson::array(); }),
       "vault file is corrupted or has been tampered with"},
      {"check as text", edit([](OJson& j) { j["check"] = "x"; }), "vault file is corrupted or has been tampered with"},
      {"repeated key", "{\"v\":1,\"v\":1}", "vault file is corrupted or has been tampered with"},
      {"array", "[]", "vault file is corrupted or has been tampered with"},
  };
  for (const auto& c : cases) {
    auto f = parse_vault_file(c.text);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().text(), c.sentence) << c.name;
  }
}

TEST(VaultFile, OptionalMembersReadAsEmptyAndUnknownOnesAreDropped) {
  OJson j = OJson::parse(slurp(GOLDEN));
  j.erase("local");
  j.erase("check");
  j["records"]["sync-recovery"].erase("deleted");
  j["future"] = {{"x", 1}};
  j["passphrase"]["kdf"]["extra"] = true;
  auto f = parse_vault_file(j.dump());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->local.empty());
  EXPECT_FALSE(f->check);
  EXPECT_FALSE(f->records.at("sync-recovery").deleted);
  std::string out = *serialize_vault_file(*f);
  EXPECT_EQ(out.find("\"local\""), std::string::npos);
  EXPECT_EQ(out.find("\"check\""), std::string::npos);
  EXPECT_EQ(out.find("future"), std::string::npos);
  EXPECT_EQ(out.find("extra"), std::string::npos);
  EXPECT_NE(out.find("\"deleted\": false"), std::string::npos);
  // "check": null reads as no check value.
  j["check"] = nullptr;
  EXPECT_FALSE(parse_vault_file(j.dump())->check);
}

TEST(VaultFile, MapsAreWrittenInByteOrder) {
  VaultFile f;
  for (const char* id : {"b", "a", "\xc3\xa9", "B", "_", "0"}) f.records[id] = Sealed{1, false, "", ""};
  std::string out = *serialize_vault_file(f);
  std::vector<std::size_t> at;
  for (const char* id : {"\"0\"", "\"B\"", "\"_\"", "\"a\"", "\"b\"", "\"\xc3\xa9\""}) at.push_back(out.find(id));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;
  // An id that is not valid UTF-8 cannot be written.
  f.records["\xff"] = Sealed{1, false, "", ""};
  auto bad = serialize_vault_file(f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), VaultErrc::Serialization);
  EXPECT_TRUE(bad.error().text().starts_with("serialization error: ")) << bad.error().text();
}
