// The processor time the whole test process has spent, for bounds on what a piece of work costs:
// beside a whole test run the wall clock says more of the machine's load than of the work.
#pragma once
#include <chrono>
#include <ctime>

namespace zd::testing {

inline std::chrono::duration<double> cpu_time() {
  return std::chrono::duration<double>(double(std::clock()) / CLOCKS_PER_SEC);
}

}  // namespace zd::testing
