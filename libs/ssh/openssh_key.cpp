#include "ssh/openssh_key.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "base/base64.h"
#include "base/random.h"
#include "ssh/bcrypt_pbkdf.h"
#include "ssh/sftp_wire.h"

namespace zd::ssh::openssh {
namespace {

constexpr std::string_view MAGIC{"openssh-key-v1\0", 15};
constexpr std::string_view BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view END = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::size_t ARMOUR_COLUMNS = 70;

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// SSH wire fields appended to a byte buffer (which may be a Secret's).
template <class Buf>
void put_u32(Buf& b, std::uint32_t v) {
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  b.append(ByteView(be, 4));
}
template <class Buf>
void put_str(Buf& b, ByteView s) {
  put_u32(b, static_cast<std::uint32_t>(s.size()));
  b.append(s);
}
struct Plain {
  Bytes bytes;
  void append(ByteView v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
};

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

}  // namespace

std::expected<PublicKey, std::string> parse_public(std::string_view text) {
  std::size_t a_end = 0;
  while (a_end < text.size() && !space(text[a_end])) ++a_end;
  std::size_t b_start = a_end;
  while (b_start < text.size() && space(text[b_start])) ++b_start;
  std::size_t b_end = b_start;
  while (b_end < text.size() && !space(text[b_end])) ++b_end;
  std::size_t c_start = b_end;
  while (c_start < text.size() && space(text[c_start])) ++c_start;
  if (a_end == 0 || b_start == b_end) return std::unexpected("not an OpenSSH public key");
  PublicKey key;
  key.algorithm = std::string(text.substr(0, a_end));
  const std::string b64(text.substr(b_start, b_end - b_start));
  auto blob = b64_decode(b64);
  if (!blob) return std::unexpected("the public key's Base64 is damaged");
  sftp::Reader r(*blob);
  auto type = r.str();
  if (!type || *type != key.algorithm)
    return std::unexpected("the public key's data does not match its algorithm " + key.algorithm);
  enum ssh_keytypes_e kt = ssh_key_type_from_name(key.algorithm.c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return std::unexpected("unsupported key algorithm " + key.algorithm);
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kt, &raw) != SSH_OK || !raw)
    return std::unexpected("the public key's data is not a valid " + key.algorithm + " key");
  std::unique_ptr<ssh_key_struct, KeyFree> held(raw);
  key.blob = std::move(*blob);
  std::string_view comment = text.substr(c_start);
  while (!comment.empty() && space(comment.back())) comment.remove_suffix(1);
  key.comment = std::string(comment);
  return key;
}

std::string public_line(const PublicKey& key) {
  std::string line = key.algorithm + " " + b64_encode(key.blob);
  if (!key.comment.empty()) line += " " + key.comment;
  return line;
}

std::string fingerprint(const PublicKey& key) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.blob.data(), key.blob.size());
  std::string b64 = b64_encode(ByteView(digest, sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::optional<PrivateHeader> read_private(std::string_view text) {
  auto begin = text.find(BEGIN);
  if (begin == std::string_view::npos) return std::nullopt;
  auto body_start = begin + BEGIN.size();
  auto end = text.find(END, body_start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : text.substr(body_start, end - body_start))
    if (!space(c)) b64.push_back(c);
  auto raw = b64_decode(b64);
  if (!raw || raw->size() < MAGIC.size() || as_chars(ByteView(*raw).first(MAGIC.size())) != MAGIC)
    return std::nullopt;
  sftp::Reader r(ByteView(*raw).subspan(MAGIC.size()));
  PrivateHeader h;
  auto cipher = r.str();
  auto kdf = r.str();
  auto options = r.view();
  auto count = r.u32();
  if (!cipher || !kdf || !options || !count || *count != 1) return std::nullopt;
  h.cipher = *cipher;
  h.kdf = *kdf;
  if (h.kdf == "bcrypt") {
    sftp::Reader o(*options);
    auto salt = o.view();
    auto rounds = o.u32();
    if (!salt || !rounds) return std::nullopt;
    h.salt.assign(salt->begin(), salt->end());
    h.rounds = *rounds;
  }
  auto pub = r.view();
  auto sealed = r.view();
  if (!pub || !sealed) return std::nullopt;
  h.public_blob.assign(pub->begin(), pub->end());
  h.sealed.assign(sealed->begin(), sealed->end());
  return h;
}

Ed25519Pair generate_ed25519() {
  Ed25519Pair pair{Bytes(crypto_sign_PUBLICKEYBYTES), Secret(crypto_sign_SECRETKEYBYTES)};
  crypto_sign_keypair(pair.public_key.data(), pair.secret.data());
  return pair;
}

PublicKey ed25519_public(ByteView public_key, std::string comment) {
  Plain blob;
  put_str(blob, as_bytes("ssh-ed25519"));
  put_str(blob, public_key);
  return {"ssh-ed25519", std::move(blob.bytes), std::move(comment)};
}

std::expected<Secret, std::string> encode_private_ed25519(const Ed25519Pair& pair, std::string_view comment,
                                                          const std::optional<Secret>& passphrase,
                                                          std::uint32_t rounds) {
  const bool protect = passphrase && !passphrase->empty();
  const std::size_t block = protect ? 16 : 8;
  const Bytes blob = ed25519_public(pair.public_key, std::string(comment)).blob;

  // The private section: a repeated random check word, the key, its comment, then padding 1, 2, 3...
  Secret section;
  std::uint8_t check[4];
  random_bytes(check);
  section.append(ByteView(check, 4));
  section.append(ByteView(check, 4));
  put_str(section, as_bytes("ssh-ed25519"));
  put_str(section, pair.public_key);
  put_str(section, pair.secret.reveal());
  put_str(section, as_bytes(comment));
  for (std::uint8_t pad = 1; section.size() % block != 0; ++pad) section.append(ByteView(&pad, 1));

  Plain options;
  if (protect) {
    Bytes salt = random_bytes(SALT_BYTES);
    put_str(options, salt);
    put_u32(options, rounds);
    Secret key_iv(48);
    if (!bcrypt_pbkdf(passphrase->reveal(), salt, rounds, std::span(key_iv.data(), key_iv.size())))
      return std::unexpected("the private key could not be encrypted");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_iv.data(), key_iv.data() + 32) != 1 ||
        EVP_EncryptUpdate(ctx.get(), section.data(), &n, section.data(), static_cast<int>(section.size())) != 1 ||
        static_cast<std::size_t>(n) != section.size())
      return std::unexpected("the private key could not be encrypted");
  }

  Secret file;
  file.append(as_bytes(MAGIC));
  put_str(file, as_bytes(protect ? "aes256-ctr" : "none"));
  put_str(file, as_bytes(protect ? "bcrypt" : "none"));
  put_str(file, options.bytes);
  put_u32(file, 1);
  put_str(file, blob);
  put_str(file, section.reveal());

  std::string b64 = b64_encode(file.reveal());
  Secret out;
  out.append(as_bytes(BEGIN));
  out.append(as_bytes("\n"));
  for (std::size_t i = 0; i < b64.size(); i += ARMOUR_COLUMNS) {
    out.append(as_bytes(std::string_view(b64).substr(i, ARMOUR_COLUMNS)));
    out.append(as_bytes("\n"));
  }
  out.append(as_bytes(END));
  out.append(as_bytes("\n"));
  wipe(b64);
  return out;
}

}  // namespace zd::ssh::openssh
