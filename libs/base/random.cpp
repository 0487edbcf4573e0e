#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/check.h"
#include "base/hex.h"

namespace zd {

// getentropy serves at most this many bytes per call.
constexpr std::size_t ENTROPY_CHUNK_BYTES = 256;

bool try_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min(ENTROPY_CHUNK_BYTES, out.size() - done);
    int rc = getentropy(out.data() + done, n);
    if (rc != 0 && errno == EINTR) continue;
    if (rc != 0) return false;
    done += n;
  }
  return true;
}

void random_bytes(std::span<std::uint8_t> out) { ZD_CHECK(try_random_bytes(out)); }

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_bytes(b);
  return b;
}

std::string new_id() {
  std::uint8_t raw[12];
  random_bytes(raw);
  return hex_encode(raw);
}

}  // namespace zd
