// The sync commands that change who is in the account: joining (by pairing code or recovery key),
// the device list with approval and rejection, removing a device, the sync recovery key and
// applying a key change made elsewhere.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/commands.h"
#include "base/secret.h"
#include "sync-client/join.h"

namespace zd::vault {
class Vault;
}

namespace zd::sync {

// The join in progress; for a join by recovery key only the server and the keys of the request are
// filled, and it is approved from the start.
struct PendingJoin {
  sync_client::JoinRequest join;
  std::optional<sync_client::JoinApproval> approved;
};

struct JoinedVault {
  std::shared_ptr<vault::Vault> vault;  // unlocked
  std::string recovery_key;
};

// Stores the sync identity in the new vault.
using StoreIdentity = std::function<std::expected<void, std::string>(vault::Vault&)>;

// The vault of a finished join: made beside `path`, given its identity by `store`, and moved into
// place only when all of that worked and nothing holds `path`; a failure leaves nothing behind.
std::expected<JoinedVault, std::string> make_joined_vault(const std::filesystem::path& path,
                                                          std::string_view passphrase, const Secret& vault_key,
                                                          const StoreIdentity& store);

}  // namespace zd::sync

namespace zd::commands {

rt::Task<Result> join_start(Ctx ctx, Args a);
rt::Task<Result> join_poll(Ctx ctx, Args a);
rt::Task<Result> join_finish(Ctx ctx, Args a);
rt::Task<Result> join_recovery(Ctx ctx, Args a);
rt::Task<Result> sync_devices(Ctx ctx, Args a);
rt::Task<Result> sync_approve(Ctx ctx, Args a);
rt::Task<Result> sync_reject(Ctx ctx, Args a);
rt::Task<Result> sync_revoke(Ctx ctx, Args a);
rt::Task<Result> sync_confirm_device(Ctx ctx, Args a);
rt::Task<Result> sync_keep_device(Ctx ctx, Args a);
rt::Task<Result> sync_recovery_new(Ctx ctx, Args a);
rt::Task<Result> sync_recovery_show(Ctx ctx, Args a);
rt::Task<Result> sync_apply_rotation(Ctx ctx, Args a);

}  // namespace zd::commands
