// What serialises the unattended requests of one process, kept in RemoteState.
#pragma once
#include <atomic>

#include "rt/sync.h"

namespace zd::remote {

// The decision (busy check, load, decide, save) runs under the mutex, so parallel requests neither
// lose failure counts nor share a code; a session start is claimed under it too, so two accepted
// requests cannot both start one.
struct UnattendedGate {
  rt::AsyncMutex mutex;
  std::atomic<bool> starting{false};  // set under `mutex` only
};

}  // namespace zd::remote
