// Wall-clock seconds and the stamp used in file names; a Clock can be injected where tests need time.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace zd {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
std::uint64_t now_secs();
// UTC "YYYYMMDD-HHMMSS".
std::string log_stamp(std::uint64_t secs);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  static const Clock& system();
};

}  // namespace zd
