// The wake-up the SSH code waits on is the runtime's.
#pragma once
#include "rt/sync.h"

namespace zd::ssh::detail {

using Signal = rt::Signal;

}  // namespace zd::ssh::detail
