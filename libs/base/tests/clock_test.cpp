#include <gtest/gtest.h>

#include "base/clock.h"

TEST(Clock, LogStampIsUtcAndZeroPadded) {
  EXPECT_EQ(zd::log_stamp(0), "19700101-000000");
  EXPECT_EQ(zd::log_stamp(951782400), "20000229-000000");
  EXPECT_EQ(zd::log_stamp(1700000000), "20231114-221320");
  EXPECT_GT(zd::now_secs(), 1700000000u);
}
