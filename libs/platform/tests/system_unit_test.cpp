// Running the system's programs for the unit calls: output, status and the time bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/system_unit.h"

namespace {

// A program's output and status; with a time bound, one that hangs (or leaves a child holding its
// output open, or closes its output and runs on) is killed and refused in about that time.
TEST(RunCapture, OutputStatusAndTheTimeBound) {
  using namespace std::chrono_literals;
  auto ran = zd::platform::run_capture({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->status, 3);
  EXPECT_TRUE(zd::platform::run_capture({"sh", "-c", "echo quick"}, 5000ms));
  for (const char* script : {"sleep 30", "sleep 2 & echo parent done", "exec >&-; sleep 30"}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(zd::platform::run_capture({"sh", "-c", script}, 300ms)) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << script;
  }
}


}  // namespace
