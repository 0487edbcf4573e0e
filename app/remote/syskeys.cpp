#include "app/remote/syskeys.h"

#include <atomic>

namespace zd::syskeys {

namespace {
std::atomic<bool> KEEP{false};
}

void keep(bool on) { KEEP.store(on); }
bool keeping() { return KEEP.load(); }

}  // namespace zd::syskeys
