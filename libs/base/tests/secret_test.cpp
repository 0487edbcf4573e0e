#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "base/secret.h"

using namespace zd;

// The allocator of this test binary looks at a watched block at the moment it is freed, so the
// test sees exactly what a released secret leaves behind in memory.
namespace {
const void* g_watched = nullptr;
std::size_t g_watched_len = 0;
int g_nonzero_at_free = -1;
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p && p == g_watched) {
    int nonzero = 0;
    for (std::size_t i = 0; i < g_watched_len; ++i) nonzero += static_cast<const unsigned char*>(p)[i] != 0;
    g_nonzero_at_free = nonzero;
    g_watched = nullptr;
  }
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

TEST(Secret, ReleaseLeavesOnlyZerosInTheWholeCapacity) {
  {
    Secret s = Secret::from("correct horse battery staple");
    s.append(as_bytes(" and more, to make the buffer grow"));
    g_watched = s.data();
    g_watched_len = s.capacity();
    g_nonzero_at_free = -1;
  }
  EXPECT_EQ(g_nonzero_at_free, 0);
}

TEST(Secret, GrowingZeroesTheOldBuffer) {
  Secret s = Secret::from("0123456789");
  g_watched = s.data();
  g_watched_len = s.capacity();
  g_nonzero_at_free = -1;
  s.append(as_bytes("a longer tail that cannot fit in the first buffer"));
  EXPECT_EQ(g_nonzero_at_free, 0);
  EXPECT_EQ(s.reveal_text(), "0123456789a longer tail that cannot fit in the first buffer");
}

TEST(Secret, TakeWipesTheSourceString) {
  std::string pw = "hunter2-hunter2-hunter2-hunter2";
  const char* buf = pw.data();
  std::size_t cap = pw.capacity();
  Secret s = Secret::take(std::move(pw));
  EXPECT_EQ(s.reveal_text(), "hunter2-hunter2-hunter2-hunter2");
  EXPECT_TRUE(pw.empty());
  EXPECT_EQ(pw.data(), buf);  // the string still owns its buffer, now zeroed
  for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(buf[i], 0) << i;
}

TEST(Secret, CloneMoveAndCompare) {
  Secret a = Secret::from("abc");
  Secret b = a.clone();
  EXPECT_TRUE(a == b);
  Secret c = std::move(b);
  EXPECT_TRUE(b.empty());
  c.append(as_bytes("d"));
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(Secret() == Secret::from(""));
}
