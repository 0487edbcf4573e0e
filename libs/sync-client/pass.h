// One synchronisation pass: pull the server's changes since the cursor, push what the server does
// not hold yet, settle conflicts with the server's copy winning and the local edit kept as a copy.
#pragma once
#include <cstdint>

#include "base/json.h"
#include "sync-client/client.h"
#include "sync-client/identity.h"
#include "sync-client/vault_access.h"

namespace zd::vault {
struct Record;
}

namespace zd::sync_client {

constexpr int PUSH_CYCLES = 4;
constexpr int PAGE_LIMIT = 500;

struct SyncReport {
  std::uint64_t pulled = 0, pushed = 0, conflicts = 0, invalid = 0, skipped = 0;
  bool operator==(const SyncReport&) const = default;
};

SResult<void> check_epoch(std::uint32_t local, std::uint32_t server);
bool same_edit(const vault::Record& a, const vault::Record& b);
Json name_it(const Json& data);

// Changes `state` in place, also when it fails; the caller stores it.
SResult<SyncReport> sync_once(Client& client, VaultAccess& vault, SyncState& state);

}  // namespace zd::sync_client
