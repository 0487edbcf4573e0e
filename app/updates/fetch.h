// HTTP(S) requests of the updater: the manifest and the archive download, with a time-out for the
// whole request and a callback per received piece. Blocking: run on the runtime's blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/updates/errors.h"
#include "base/bytes.h"

namespace zd::updates {

struct Response {
  long status = 0;
  Bytes body;
};

// Called with each received piece's length and the announced total (none when not announced).
using PieceFn = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

// GET `url`. A body longer than `max_bytes` ends the request with an Other failure; a failure to
// connect, a time-out or a broken transfer is a Network failure. Any status is answered.
std::expected<Response, UpdateError> http_get(const std::string& url, std::chrono::seconds timeout,
                                              std::size_t max_bytes, const PieceFn& on_piece = {});

// Paces progress events: one is due when more than 150 ms passed since the last; the clock starts one
// second in the past, so the first piece always makes one.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds GAP{150};
  explicit ProgressPacer(Clock::time_point start = Clock::now()) : last_(start - std::chrono::seconds(1)) {}
  bool due(Clock::time_point now = Clock::now()) {
    if (now - last_ <= GAP) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_;
};

}  // namespace zd::updates
