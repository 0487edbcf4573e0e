// Cross-checks with an independent implementation (vault_oracle.py: PyNaCl and argon2-cffi): a vault
// written here opens there, one written there opens here, byte for byte in the same format.
#include <cstdio>

#include "vault/tests/fixture.h"
#include "zd_paths.h"

using namespace zd;
using namespace zd::vault;
using namespace zd::vault::testing;

namespace {

const std::string ORACLE = std::string(ZD_SOURCE_DIR) + "/libs/vault/tests/vault_oracle.py";

std::string quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Json oracle(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 " + quote(ORACLE);
  for (const auto& a : args) cmd += " " + quote(a);
  FILE* p = ::popen(cmd.c_str(), "r");
  ZD_CHECK(p != nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  auto j = parse_strict(out);
  EXPECT_TRUE(j) << out;
  return j ? *j : Json();
}

const Json SESSION = Json::parse(R"({"name":"Bürö ☕ \"q\"","host":"10.0.0.5","port":22,"tags":["a",1.5,false,null]})");

}  // namespace

TEST(Interop, AVaultWrittenHereOpensInTheOracle) {
  TempDir dir;
  auto path = dir / "vault.json";
  auto created = Vault::create(path, "pässwörd 8+");
  ASSERT_TRUE(created);
  Vault& v = created->vault;
  ASSERT_TRUE(v.put("a1b2c3d4e5f60718293a4b5c", "session", SESSION));
  ASSERT_TRUE(v.put("a1b2c3d4e5f60718293a4b5c", "session", SESSION));  // rev 2
  auto hk = *v.blind_id("hostkey", "build-box:22");
  ASSERT_TRUE(v.put(hk, "hostkey", Json{{"host", "build-box"}, {"port", 22}}));
  ASSERT_TRUE(v.put("doomed", "macro", "x"));
  ASSERT_TRUE(v.delete_record("doomed"));
  const Bytes raw{0, 1, 2, 0xfe, 0xff};
  ASSERT_TRUE(v.put_local("sync-device-keys", raw));

  std::string typed = created->recovery_key;
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  for (auto [kind, secret] : {std::pair{"passphrase", std::string("pässwörd 8+")}, std::pair{"recovery", typed}}) {
    Json r = oracle({"read", path.string(), kind, secret, "hostkey", "build-box:22", "ab", "c", "a", "bc"});
    EXPECT_EQ(r["format_ok"], true) << kind;
    EXPECT_EQ(r["check_ok"], true);
    EXPECT_EQ(r["records"]["a1b2c3d4e5f60718293a4b5c"]["data"], SESSION);
    EXPECT_EQ(r["records"]["a1b2c3d4e5f60718293a4b5c"]["rev"], 2);
    EXPECT_EQ(r["records"]["a1b2c3d4e5f60718293a4b5c"]["kind"], "session");
    EXPECT_EQ(r["records"][hk]["kind"], "hostkey");
    EXPECT_EQ(r["tombstones"], Json({{"doomed", 2}}));
    EXPECT_EQ(r["local"]["sync-device-keys"], b64_encode(raw));
    EXPECT_EQ(r["blind"][0], hk);
    EXPECT_EQ(r["blind"][1], *v.blind_id("ab", "c"));
    EXPECT_EQ(r["blind"][2], *v.blind_id("a", "bc"));
  }
}

TEST(Interop, AVaultWrittenByTheOracleOpensHere) {
  TempDir dir;
  auto path = dir / "vault.json";
  // Four lanes, an 8-byte salt and no check value: all allowed by the format.
  Json spec = {
      {"passphrase", "their passphrase"},
      {"recovery", "MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U"},
      {"kdf", {{"m_kib", 64}, {"t", 2}, {"p", 4}, {"salt_len", 8}}},
      {"check", false},
      {"records",
       {{{"id", "s1"}, {"kind", "session"}, {"data", SESSION}, {"rev", 9}},
        {{"id", "g1"}, {"kind", "group"}, {"data", {{"name", "ops"}}}, {"rev", 1}}}},
      {"tombstones", {{{"id", "t1"}, {"rev", 3}}, {{"id", "old"}, {"rev", 5}, {"legacy", true}}}},
      {"local", {{"last-layout", b64_encode(as_bytes("{\"panes\":2}"))}}},
      {"blind", Json::array({Json::array({"hostkey", "[::1]:2222"})})},
  };
  Json made = oracle({"write", path.string(), spec.dump()});

  auto v = Vault::open(path);
  ASSERT_TRUE(v);
  auto vk = *hex_decode(made["vk"].get<std::string>());
  EXPECT_EQ(v->unlock_with_key(vk).error().text(), "wrong passphrase or recovery key");  // no check value
  ASSERT_TRUE(v->unlock("their passphrase"));
  auto s = *v->get("s1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data, SESSION);
  EXPECT_EQ(s->rev, 9u);
  EXPECT_EQ(v->list("group")->at(0).data["name"], "ops");
  EXPECT_FALSE(*v->get("t1"));
  EXPECT_TRUE(is_tombstone(vk, "t1", 3, v->file().records.at("t1").nonce, v->file().records.at("t1").ct));
  EXPECT_EQ((*v->get_local("last-layout"))->reveal_text(), "{\"panes\":2}");
  EXPECT_EQ(*v->blind_id("hostkey", "[::1]:2222"), made["blind"][0]);
  ASSERT_TRUE(v->put("s1", "session", Json{{"name", "renamed"}}));

  // The unlock resealed the old tombstone; the oracle reads the result, in canonical form.
  Json r = oracle({"read", path.string(), "recovery", "mfrggzdf mztwq2lk nnwg23tp obyxe43u"});
  EXPECT_EQ(r["format_ok"], true);
  EXPECT_EQ(r["tombstones"], Json({{"old", 6}, {"t1", 3}}));
  EXPECT_EQ(r["records"]["s1"]["rev"], 10);
  EXPECT_EQ(r["records"]["s1"]["data"]["name"], "renamed");
  EXPECT_TRUE(r["check_ok"].is_null());

  v->lock();
  EXPECT_EQ(v->unlock_with_recovery("MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43V").error().text(),
            "wrong passphrase or recovery key");
  ASSERT_TRUE(v->unlock_with_recovery("mfrg-gzdf-mztw-q2lk-nnwg-23tp-obyx-e43u"));
}

TEST(Interop, ARotatedVaultOpensInTheOracle) {
  TempDir dir;
  auto path = dir / "vault.json";
  Cheap old = write_cheap_vault(path);
  Vault v = open_unlocked(path);
  ASSERT_TRUE(v.put("s1", "session", SESSION));
  std::string old_hk = *v.blind_id("hostkey", "build-box:22");
  ASSERT_TRUE(v.put(old_hk, "hostkey", Json{{"host", "Build-Box"}, {"port", 22}}));
  ASSERT_TRUE(v.put("doomed", "macro", "x"));
  ASSERT_TRUE(v.delete_record("doomed"));
  const Bytes raw{0, 1, 2, 0xfe, 0xff};
  ASSERT_TRUE(v.put_local("sync-device-keys", raw));
  Secret k = *rand_bytes(KEY_BYTES);
  const std::string new_hk = blind_id_with(k.reveal(), "hostkey", "build-box:22");

  auto recovery = v.apply_rotation(PASSPHRASE, std::move(k), {});
  ASSERT_TRUE(recovery) << recovery.error().text();

  std::string typed = *recovery;
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  for (auto [kind, secret] : {std::pair{"passphrase", std::string(PASSPHRASE)}, std::pair{"recovery", typed}}) {
    Json r = oracle({"read", path.string(), kind, secret, "hostkey", "build-box:22"});
    EXPECT_EQ(r["format_ok"], true) << kind;
    EXPECT_EQ(r["check_ok"], true) << kind;
    EXPECT_EQ(r["blind"][0], new_hk) << kind;  // the oracle's own blind id under the key it unwrapped
    EXPECT_EQ(r["records"]["s1"], (Json{{"rev", 2}, {"kind", "session"}, {"data", SESSION}})) << kind;
    EXPECT_EQ(r["records"][new_hk]["rev"], 1) << kind;
    EXPECT_EQ(r["records"][new_hk]["data"]["host"], "Build-Box") << kind;
    EXPECT_EQ(r["tombstones"], (Json{{"doomed", 3}, {old_hk, 2}})) << kind;
    EXPECT_EQ(r["local"]["sync-device-keys"], b64_encode(raw)) << kind;
  }
  // The copy kept aside is the vault as it was, under the old recovery key.
  Json before = oracle({"read", (dir / "vault.json.pre-rotation").string(), "recovery", old.recovery});
  EXPECT_EQ(before["records"]["s1"]["rev"], 1);
  EXPECT_EQ(before["records"][old_hk]["rev"], 1);
}
