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
// One read of the change feed takes at most this many pages (100,000 records): far more than an
// account holds (every change rewrites the whole vault file), and a bound on the time and memory
// that a server which never stops answering "more" can take.
constexpr int MAX_PAGES = 200;

struct SyncReport {
  std::uint64_t pulled = 0, pushed = 0, conflicts = 0, invalid = 0, skipped = 0;
  bool operator==(const SyncReport&) const = default;
};

SResult<void> check_epoch(std::uint32_t local, std::uint32_t server);
// Whether the feed may be read on after `page` (the `pages`-th of this read, asked from `since`):
// a page that promises more must move the cursor forward, and the read stays within MAX_PAGES.
SResult<void> feed_moves_on(std::int64_t since, const ChangesResp& page, int pages);
bool same_edit(const vault::Record& a, const vault::Record& b);
Json name_it(const Json& data);

// Changes `state` in place, also when it fails; the caller stores it.
SResult<SyncReport> sync_once(Client& client, VaultAccess& vault, SyncState& state);

}  // namespace zd::sync_client
