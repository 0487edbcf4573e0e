#include "ssh/bcrypt_pbkdf.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zd::ssh {
namespace {

constexpr std::uint32_t PI_WORDS[18 + 4 * 256] = {
#include "ssh/blowfish_pi.inc"
};

struct Blowfish {
  std::uint32_t p[18];
  std::uint32_t s[4][256];

  Blowfish() {
    std::memcpy(p, PI_WORDS, sizeof p);
    std::memcpy(s, PI_WORDS + 18, sizeof s);
  }
  ~Blowfish() { sodium_memzero(this, sizeof *this); }

  std::uint32_t f(std::uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void encipher(std::uint32_t& l, std::uint32_t& r) const {
    std::uint32_t xl = l ^ p[0], xr = r;
    for (int i = 1; i <= 16; i += 2) {
      xr ^= f(xl) ^ p[i];
      xl ^= f(xr) ^ p[i + 1];
    }
    l = xr ^ p[17];
    r = xl;
  }

  // Four bytes, big-endian, cycling through `data`.
  static std::uint32_t word(ByteView data, std::size_t& j) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i, ++j) {
      if (j >= data.size()) j = 0;
      w = (w << 8) | data[j];
    }
    return w;
  }

  // Eksblowfish's key schedule step; with empty `data` it is the plain re-keying (expand0state).
  void expand(ByteView data, ByteView key) {
    std::size_t j = 0;
    for (auto& w : p) w ^= word(key, j);
    j = 0;
    std::uint32_t l = 0, r = 0;
    auto next = [&](std::uint32_t& a, std::uint32_t& b) {
      if (!data.empty()) {
        l ^= word(data, j);
        r ^= word(data, j);
      }
      encipher(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) next(p[i], p[i + 1]);
    for (auto& box : s)
      for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
  }
};

constexpr std::size_t HASH_BYTES = 32;

void bcrypt_hash(const std::uint8_t* sha2pass, const std::uint8_t* sha2salt, std::uint8_t* out) {
  Blowfish bf;
  ByteView pass(sha2pass, crypto_hash_sha512_BYTES), salt(sha2salt, crypto_hash_sha512_BYTES);
  bf.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.expand({}, salt);
    bf.expand({}, pass);
  }
  static constexpr char MAGIC[] = "OxychromaticBlowfishSwatDynamite";
  ByteView magic(reinterpret_cast<const std::uint8_t*>(MAGIC), HASH_BYTES);
  std::uint32_t c[8];
  std::size_t j = 0;
  for (auto& w : c) w = Blowfish::word(magic, j);
  for (int i = 0; i < 64; ++i)
    for (int b = 0; b < 8; b += 2) bf.encipher(c[b], c[b + 1]);
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = static_cast<std::uint8_t>(c[i] >> 24);
    out[4 * i + 2] = static_cast<std::uint8_t>(c[i] >> 16);
    out[4 * i + 1] = static_cast<std::uint8_t>(c[i] >> 8);
    out[4 * i + 0] = static_cast<std::uint8_t>(c[i]);
  }
  sodium_memzero(c, sizeof c);
}

}  // namespace

bool bcrypt_pbkdf(ByteView pass, ByteView salt, std::uint32_t rounds, std::span<std::uint8_t> key) {
  if (rounds < 1 || pass.empty() || salt.empty() || key.empty() || key.size() > HASH_BYTES * HASH_BYTES ||
      salt.size() > (1u << 20))
    return false;
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> sha2pass, sha2salt;
  std::array<std::uint8_t, HASH_BYTES> out, tmp;
  crypto_hash_sha512(sha2pass.data(), pass.data(), pass.size());
  const std::size_t stride = (key.size() + HASH_BYTES - 1) / HASH_BYTES;
  std::size_t amt = (key.size() + stride - 1) / stride;
  std::size_t left = key.size();
  for (std::uint32_t count = 1; left > 0; ++count) {
    const std::uint8_t counter[4] = {static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                                     static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, salt.data(), salt.size());
    crypto_hash_sha512_update(&st, counter, sizeof counter);
    crypto_hash_sha512_final(&st, sha2salt.data());
    bcrypt_hash(sha2pass.data(), sha2salt.data(), tmp.data());
    out = tmp;
    for (std::uint32_t i = 1; i < rounds; ++i) {
      crypto_hash_sha512(sha2salt.data(), tmp.data(), tmp.size());
      bcrypt_hash(sha2pass.data(), sha2salt.data(), tmp.data());
      for (std::size_t k = 0; k < out.size(); ++k) out[k] ^= tmp[k];
    }
    // The output is spread: byte i of this block goes to i * stride + (count - 1).
    amt = std::min(amt, left);
    std::size_t i = 0;
    for (; i < amt; ++i) {
      std::size_t dest = i * stride + (count - 1);
      if (dest >= key.size()) break;
      key[dest] = out[i];
    }
    left -= i;
  }
  sodium_memzero(sha2pass.data(), sha2pass.size());
  sodium_memzero(sha2salt.data(), sha2salt.size());
  sodium_memzero(out.data(), out.size());
  sodium_memzero(tmp.data(), tmp.size());
  return true;
}

}  // namespace zd::ssh
