// Replaces the global operator new and delete of a test binary so that a test can look at one
// block at the moment it is freed: what a released secret leaves behind in memory.
// Include it in exactly one source file of the binary.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zd::testing {
namespace free_watch_detail {
inline std::atomic<const void*> watched{nullptr};
inline std::size_t watched_len = 0;
inline std::atomic<int> nonzero_at_free{-1};
}  // namespace free_watch_detail

// Watches the `len` bytes at `p` until they are freed.
inline void watch_free(const void* p, std::size_t len) {
  free_watch_detail::watched_len = len;
  free_watch_detail::nonzero_at_free = -1;
  free_watch_detail::watched = p;
}

// How many of the watched bytes were not zero when the block was freed; -1 while it is not freed.
inline int nonzero_at_free() { return free_watch_detail::nonzero_at_free; }

}  // namespace zd::testing

// The replaced pair allocates with malloc and frees with free; GCC's check sees only the inlined
// malloc meeting operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  namespace d = zd::testing::free_watch_detail;
  const void* expected = p;
  if (p && d::watched.compare_exchange_strong(expected, nullptr)) {
    int nonzero = 0;
    for (std::size_t i = 0; i < d::watched_len; ++i) nonzero += static_cast<const unsigned char*>(p)[i] != 0;
    d::nonzero_at_free = nonzero;
  }
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
