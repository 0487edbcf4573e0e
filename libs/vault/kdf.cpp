#include "vault/kdf.h"

#include <argon2.h>

#include <algorithm>

#include "base/base64.h"
#include "vault/sealing.h"

namespace zd::vault {

namespace {

// Lanes are a property of the hash; threads only share the work. Capped so that a file asking for
// many lanes cannot make one derivation start that many threads.
constexpr std::uint32_t MAX_KDF_THREADS = 4;
constexpr std::uint32_t MIN_BLOCKS_PER_LANE = 8;

// Stored parameters far beyond what this program writes (64 MiB, 3 passes, 1 lane) are damage, not
// a cost to pay: a hand-edited or hostile file must not hold the unlock for minutes or hours, nor ask
// for more memory than a desktop has. Up to 1 GiB, 64 passes and 64 lanes stay readable for files
// that other tools made stronger, as long as memory times passes stays within 64 times ours (about
// ten seconds on a current machine).
constexpr std::uint32_t MAX_KDF_M_KIB = 1u << 20;
constexpr std::uint32_t MAX_KDF_T = 64;
constexpr std::uint32_t MAX_KDF_P = 64;
constexpr std::uint64_t MAX_KDF_WORK = std::uint64_t{64} * 65536 * 3;  // KiB times passes

}  // namespace

bool kdf_usable(std::uint32_t m_kib, std::uint32_t t, std::uint32_t p) {
  if (t < 1 || p < 1 || p > MAX_KDF_P || t > MAX_KDF_T || m_kib > MAX_KDF_M_KIB) return false;
  if (std::uint64_t{m_kib} < std::uint64_t{MIN_BLOCKS_PER_LANE} * p) return false;
  return std::uint64_t{m_kib} * t <= MAX_KDF_WORK;
}

VResult<Secret> argon2id(ByteView password, ByteView salt, std::uint32_t t, std::uint32_t m_kib, std::uint32_t p,
                         std::size_t out_len, ByteView secret, ByteView ad) {
  Secret out(out_len);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out_len);
  // libargon2 takes non-const pointers but only reads these.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = t;
  ctx.m_cost = m_kib;
  ctx.lanes = p;
  ctx.threads = std::min(p, MAX_KDF_THREADS);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return fail(VaultErrc::Crypto);  // `out` zeroes itself
  return out;
}

VResult<Secret> derive_kek(ByteView secret, const Kdf& kdf) {
  if (kdf.alg != KDF_ALG) return fail(VaultErrc::Corrupt);
  auto salt = b64_decode(kdf.salt);
  if (!salt) return fail(VaultErrc::Corrupt);
  if (!kdf_usable(kdf.m_kib, kdf.t, kdf.p)) return fail(VaultErrc::Corrupt);
  return argon2id(secret, *salt, kdf.t, kdf.m_kib, kdf.p, KEY_BYTES);
}

VResult<Wrapped> wrap_vk(ByteView secret, ByteView vk, std::string_view label, KdfCost cost) {
  auto salt = rand_bytes(KDF_SALT_BYTES);
  if (!salt) return fail(salt.error());
  Kdf kdf{std::string(KDF_ALG), cost.m_kib, cost.t, cost.p, b64_encode(salt->reveal())};
  auto kek = derive_kek(secret, kdf);
  if (!kek) return fail(VaultErrc::Crypto);
  auto blob = seal(kek->reveal(), label, vk);
  if (!blob) return fail(blob.error());
  return Wrapped{std::move(kdf), std::move(blob->nonce), std::move(blob->ct)};
}

VResult<Secret> unwrap_vk(ByteView secret, const Wrapped& w, std::string_view label) {
  auto kek = derive_kek(secret, w.kdf);
  if (!kek) return fail(kek.error());
  auto vk = open_sealed(kek->reveal(), label, w.nonce, w.ct);
  if (!vk) return fail(vk.error());
  if (vk->size() != KEY_BYTES) return fail(VaultErrc::Corrupt);
  return vk;
}

}  // namespace zd::vault
