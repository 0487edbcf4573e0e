// libsodium picks its fastest code paths in sodium_init(); every entry point here calls this first.
#pragma once
#include <sodium.h>

#include "base/check.h"

namespace zd::sync_proto {

inline void need_sodium() {
  static const bool ready = sodium_init() >= 0;
  ZD_CHECK(ready);
}

}  // namespace zd::sync_proto
