#include "sync-proto/keyed_check.h"

#include "base/check.h"
#include "sync-proto/sodium_init.h"

namespace zd::sync_proto {

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

Check keyed_check(ByteView key, std::string_view label, std::initializer_list<ByteView> fields) {
  need_sodium();
  crypto_auth_hmacsha256_state st;
  ZD_CHECK(crypto_auth_hmacsha256_init(&st, key.data(), key.size()) == 0);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  for (ByteView f : fields) {
    ZD_CHECK(f.size() <= UINT32_MAX);
    auto len = be32(static_cast<std::uint32_t>(f.size()));
    crypto_auth_hmacsha256_update(&st, len.data(), len.size());
    crypto_auth_hmacsha256_update(&st, f.data(), f.size());
  }
  Check mac{};
  crypto_auth_hmacsha256_final(&st, mac.data());
  // The state holds key material (the padded key's hash states).
  sodium_memzero(&st, sizeof st);
  return mac;
}

bool same_check(ByteView received, const Check& expected) {
  need_sodium();
  return received.size() == expected.size() &&
         sodium_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

}  // namespace zd::sync_proto
