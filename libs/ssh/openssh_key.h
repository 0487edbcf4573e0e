// OpenSSH key files: the one-line public form ("algorithm base64 comment") and the
// "openssh-key-v1" private form, which this writes for Ed25519 keys, plain or protected with
// aes256-ctr under a bcrypt-pbkdf key. Key data is checked by libssh.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"

namespace zd::ssh::openssh {

struct PublicKey {
  std::string algorithm;  // as the blob names it, e.g. "ssh-ed25519"
  Bytes blob;             // the SSH wire form of the key
  std::string comment;    // may be empty; not checked for UTF-8

  // Algorithm and key bytes; the comment is not part of a key's identity.
  bool same_key(const PublicKey& o) const { return blob == o.blob; }
};

// One public key from text whose surrounding white space is already removed. Fails with a
// sentence saying what is wrong.
std::expected<PublicKey, std::string> parse_public(std::string_view text);
// "algorithm base64", then " comment" when there is one; no line end.
std::string public_line(const PublicKey& key);
// "SHA256:" and the unpadded Base64 of the blob's SHA-256.
std::string fingerprint(const PublicKey& key);

// What a private key file says of itself, without the passphrase.
struct PrivateHeader {
  std::string cipher;  // "none" for a key that is not encrypted
  std::string kdf;
  Bytes salt;                // bcrypt only
  std::uint32_t rounds = 0;  // bcrypt only
  Bytes public_blob;
  Bytes sealed;  // the private section, encrypted unless the cipher is "none"
};
// Reads the armour and the outer fields of an "openssh-key-v1" file; none for anything else.
std::optional<PrivateHeader> read_private(std::string_view text);

// Rounds of bcrypt-pbkdf for new protected keys, as ssh-keygen uses by default.
constexpr std::uint32_t DEFAULT_ROUNDS = 16;
constexpr std::size_t SALT_BYTES = 16;

// A fresh Ed25519 key pair: the 32-byte public key and the 64-byte secret (seed, then public key).
struct Ed25519Pair {
  Bytes public_key;
  Secret secret;
};
Ed25519Pair generate_ed25519();
PublicKey ed25519_public(ByteView public_key, std::string comment);

// The armoured private key file for `pair`, with line feeds. With a non-empty passphrase the
// private section is encrypted with aes256-ctr under bcrypt-pbkdf (fresh salt, `rounds`).
std::expected<Secret, std::string> encode_private_ed25519(const Ed25519Pair& pair, std::string_view comment,
                                                          const std::optional<Secret>& passphrase,
                                                          std::uint32_t rounds = DEFAULT_ROUNDS);

}  // namespace zd::ssh::openssh
