// What serialises the unattended requests of one process, kept in RemoteState.
#pragma once
#include <atomic>
#include <mutex>

#include "rt/sync.h"

namespace zd::remote {

// The decision (busy check, load, decide, save) runs under the mutex, so parallel requests neither
// lose failure counts nor share a code; a session start is claimed under it too, so two accepted
// requests cannot both start one.
struct UnattendedGate {
  rt::AsyncMutex mutex;
  // An unattended start's claim and an attended Allow's count, each with its read of the other, are
  // one step under this lock: of two starts at once exactly one goes on, never neither.
  std::mutex start;
  std::atomic<bool> starting{false};  // set under `mutex` and `start` only
};

}  // namespace zd::remote
