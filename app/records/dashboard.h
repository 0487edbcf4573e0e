// Usage counts of saved connections: how often and when each was last opened on this device.
#pragma once
#include <string>

#include "vault/error.h"

namespace zd {
struct AppState;
namespace vault {
class Vault;
}

namespace dashboard {

// Above this many entries a touch first drops the ids that are no longer saved connections.
constexpr std::size_t USAGE_PRUNE_ABOVE = 200;

// Records one use of a saved connection; every failure leaves the entry as it was, unreported.
void touch(AppState& st, const std::string& id);
vault::VResult<void> touch_in(vault::Vault& v, const std::string& id);

}  // namespace dashboard
}  // namespace zd
