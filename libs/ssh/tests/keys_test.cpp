// The SSH key store: names, listing, public lines, Ed25519 generation with and without a
// passphrase, and matching lines of an authorized-keys file. Generated keys are read back by
// ssh-keygen, and keys that ssh-keygen protected are opened with our own bcrypt-pbkdf.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "ssh/bcrypt_pbkdf.h"
#include "ssh/keymgr.h"
#include "ssh/sftp_wire.h"
#include "ssh/tests/fixtures/sshd.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::uint32_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Decrypts an "openssh-key-v1" private section with our bcrypt-pbkdf and aes256-ctr; true when its
// two check words agree (the sign of the right passphrase).
bool opens_with(const std::string& pem, const std::string& pass) {
  auto h = openssh::read_private(pem);
  if (!h || h->cipher != "aes256-ctr" || h->kdf != "bcrypt") return false;
  std::uint8_t key_iv[48];
  if (!bcrypt_pbkdf(as_bytes(pass), h->salt, h->rounds, key_iv)) return false;
  Bytes plain(h->sealed.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key_iv, key_iv + 32);
  EVP_DecryptUpdate(ctx, plain.data(), &n, h->sealed.data(), static_cast<int>(h->sealed.size()));
  EVP_CIPHER_CTX_free(ctx);
  sftp::Reader r(plain);
  auto a = r.u32(), b = r.u32();
  return a && b && *a == *b;
}

}  // namespace

TEST(KeyNames, TheNamingRule) {
  for (const std::string& ok : std::vector<std::string>{"id_work", "a.b-c_d", std::string(64, 'k'), "A9"}) EXPECT_TRUE(keymgr::valid_name(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", ".hidden", "key.pub", "a name", "cl\xc3\xa9", std::string(65, 'k'), "a/b", "..", "x\n"})
    EXPECT_FALSE(keymgr::valid_name(bad)) << bad;
}

TEST(KeyStore, ListingSortsByBytesAndSkipsWhatIsNotAKey) {
  TempDir dir;
  auto a = make_key(dir.path(), "a");
  auto b = make_key(dir.path(), "B", "rsa");
  write_file(dir.path() / "c.txt", "not a key\n");
  write_file(dir.path() / "broken.pub", "ssh-ed25519 AAAA!!!! nope\n");
  write_file(dir.path() / "other.pub", "ssh-ed25519 " + trimmed(read_file(a.public_key)).substr(12, 68) + "\n");
  fs::remove(a.private_key);  // a public key alone

  auto keys = keymgr::list_keys(dir.path());
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].name, "B");
  EXPECT_EQ(keys[0].algorithm, "ssh-rsa");
  EXPECT_EQ(keys[0].fingerprint, fingerprint_of(b.public_key));
  EXPECT_EQ(keys[0].comment, "B");
  EXPECT_TRUE(keys[0].has_private);
  EXPECT_EQ(keys[1].name, "a");
  EXPECT_FALSE(keys[1].has_private);
  EXPECT_EQ(keys[2].name, "other");  // the same key without a comment; no private file
  EXPECT_EQ(keys[2].comment, "");
  EXPECT_EQ(keys[2].fingerprint, keys[1].fingerprint);

  EXPECT_TRUE(keymgr::list_keys(dir.path() / "missing").empty());
}

TEST(KeyStore, PublicLineIsRewrittenAndNamesAreChecked) {
  TempDir dir;
  auto k = make_key(dir.path(), "id");
  std::string line = trimmed(read_file(k.public_key));
  write_file(k.public_key, "  \n" + line + "  \n\n");
  auto got = keymgr::public_line(dir.path(), "id");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, line);

  EXPECT_EQ(keymgr::public_line(dir.path(), "../id").error().text(), "could not read private key: invalid key name");
  EXPECT_EQ(keymgr::public_line(dir.path(), "nokey").error().kind(), SshError::Kind::Key);
  write_file(dir.path() / "bad.pub", "hello world\n");
  EXPECT_FALSE(keymgr::public_line(dir.path(), "bad"));
}

TEST(KeyStore, GeneratedKeysAreReadByOpenSsh) {
  TempDir dir;
  fs::path folder = dir.path() / "nested" / ".ssh";
  auto plain = keymgr::generate_ed25519(folder, "plain", std::nullopt, "work\nlaptop\r ");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "plain"), 0600u);
  EXPECT_EQ(plain->algorithm, "ssh-ed25519");
  EXPECT_EQ(plain->comment, "work laptop");
  EXPECT_TRUE(plain->has_private);
  EXPECT_FALSE(plain->encrypted);
  std::vector<std::string> keys;
  const OJson listed_json = plain->to_json();
  for (auto& [k, v] : listed_json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "algorithm", "fingerprint", "comment", "has_private", "encrypted"}));
  std::string pub = read_file(folder / "plain.pub");
  EXPECT_EQ(pub.back(), '\n');
  EXPECT_EQ(fingerprint_of(folder / "plain.pub"), plain->fingerprint);
  // ssh-keygen derives the same public key from our private file.
  auto derived = run({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", (folder / "plain").string()});
  ASSERT_EQ(derived.status, 0) << derived.output;
  EXPECT_EQ(trimmed(derived.output), trimmed(pub));

  auto locked = keymgr::generate_ed25519(folder, "locked", Secret::from("s3cret pass"), "");
  ASSERT_TRUE(locked) << locked.error().text();
  EXPECT_TRUE(locked->encrypted);
  std::string pem = read_file(folder / "locked");
  auto h = openssh::read_private(pem);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cipher, "aes256-ctr");
  EXPECT_EQ(h->kdf, "bcrypt");
  EXPECT_EQ(h->rounds, openssh::DEFAULT_ROUNDS);
  EXPECT_EQ(h->salt.size(), openssh::SALT_BYTES);
  auto wrong = run({"/usr/bin/ssh-keygen", "-y", "-P", "wrong", "-f", (folder / "locked").string()});
  EXPECT_NE(wrong.status, 0);
  auto right = run({"/usr/bin/ssh-keygen", "-y", "-P", "s3cret pass", "-f", (folder / "locked").string()});
  ASSERT_EQ(right.status, 0) << right.output;
  EXPECT_EQ(trimmed(right.output), trimmed(read_file(folder / "locked.pub")));

  // An empty passphrase means no encryption.
  auto empty = keymgr::generate_ed25519(folder, "empty", Secret::from(""), "c");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->encrypted);

  auto listed = keymgr::list_keys(folder);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].name, "locked");
  EXPECT_TRUE(listed[1].encrypted);
}

TEST(KeyStore, KeysProtectedByOpenSshOpenWithOurKdf) {
  TempDir dir;
  auto k = make_key(dir.path(), "theirs", "ed25519", "their pass phrase");
  std::string pem = read_file(k.private_key);
  EXPECT_TRUE(opens_with(pem, "their pass phrase"));
  EXPECT_FALSE(opens_with(pem, "their pass phrasE"));
  auto listed = keymgr::list_keys(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].encrypted);
}

TEST(KeyStore, AnExistingNameIsNeverOverwritten) {
  TempDir dir;
  write_file(dir.path() / "taken.pub", "x\n");
  auto r = keymgr::generate_ed25519(dir.path(), "taken", std::nullopt, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "taken already exists in " + dir.path().string() + "; choose another name");
  EXPECT_EQ(read_file(dir.path() / "taken.pub"), "x\n");
  EXPECT_FALSE(fs::exists(dir.path() / "taken"));

  write_file(dir.path() / "priv", "secret\n");
  EXPECT_FALSE(keymgr::generate_ed25519(dir.path(), "priv", std::nullopt, ""));
  EXPECT_EQ(read_file(dir.path() / "priv"), "secret\n");
  EXPECT_FALSE(fs::exists(dir.path() / "priv.pub"));

  auto bad = keymgr::generate_ed25519(dir.path(), ".dot", std::nullopt, "");
  EXPECT_EQ(bad.error().detail(), keymgr::BAD_NAME_NEW);
}

TEST(KeyStore, SameKeyFindsTheKeyAfterOptionsAndIgnoresItsComment) {
  TempDir dir;
  auto a = make_key(dir.path(), "a");
  auto b = make_key(dir.path(), "b");
  auto key = openssh::parse_public(trimmed(read_file(a.public_key)));
  ASSERT_TRUE(key);
  std::string a_b64 = trimmed(read_file(a.public_key)).substr(12, 68);
  std::string b_b64 = trimmed(read_file(b.public_key)).substr(12, 68);
  struct Case {
    std::string line;
    bool same;
  } cases[] = {
      {"ssh-ed25519 " + a_b64, true},
      {"ssh-ed25519 " + a_b64 + " another comment", true},
      {"from=\"10.0.0.0/8\",no-pty ssh-ed25519 " + a_b64 + " me@host", true},
      {"  ssh-ed25519\t" + a_b64 + "  ", true},
      {"from=\"10.0.0.0/8\" ssh-ed25519 " + b_b64 + " me@host", false},
      {"ssh-rsa " + a_b64, false},
      {a_b64, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keymgr::same_key(c.line, *key), c.same) << c.line;
}

TEST(Bcrypt, RefusesWhatItCannotDerive) {
  std::uint8_t out[48] = {};
  EXPECT_FALSE(bcrypt_pbkdf({}, as_bytes("salt"), 16, out));
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("p"), {}, 16, out));
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("p"), as_bytes("salt"), 0, out));
  EXPECT_TRUE(bcrypt_pbkdf(as_bytes("p"), as_bytes("salt"), 1, out));
}
