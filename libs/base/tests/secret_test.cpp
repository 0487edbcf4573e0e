#include <gtest/gtest.h>

#include "base/secret.h"
#include "base/tests/free_watch.h"

using namespace zd;

TEST(Secret, ReleaseLeavesOnlyZerosInTheWholeCapacity) {
  {
    Secret s = Secret::from("correct horse battery staple");
    s.append(as_bytes(" and more, to make the buffer grow"));
    zd::testing::watch_free(s.data(), s.capacity());
  }
  EXPECT_EQ(zd::testing::nonzero_at_free(), 0);
}

TEST(Secret, GrowingZeroesTheOldBuffer) {
  Secret s = Secret::from("0123456789");
  zd::testing::watch_free(s.data(), s.capacity());
  s.append(as_bytes("a longer tail that cannot fit in the first buffer"));
  EXPECT_EQ(zd::testing::nonzero_at_free(), 0);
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
