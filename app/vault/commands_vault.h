// The vault commands: create, unlock by passphrase or recovery key, new recovery key, lock, status.
// Key derivation takes the Vault out of AppState and runs on the blocking pool, so meanwhile other
// commands find no vault; it always goes back, even when the derivation fails.
#pragma once
#include "app/core/commands.h"
#include "base/secret.h"

namespace zd::commands {

Result vault_status(Ctx& ctx, const Args& a);
rt::Task<Result> vault_create(Ctx ctx, Args a);
rt::Task<Result> vault_unlock(Ctx ctx, Args a);
rt::Task<Result> vault_unlock_recovery(Ctx ctx, Args a);
rt::Task<Result> vault_new_recovery_key(Ctx ctx, Args a);
rt::Task<Result> vault_lock(Ctx ctx, Args a);

// After an unlock: every window hears of it, as of a lock, so one waiting on it (a detached
// window) looks at once rather than at its next poll.
void tell_unlocked(const Ctx& ctx);

// One slow operation on the Vault with a secret, run on the blocking pool.
using VaultSecretOp = Result (*)(vault::Vault&, const Secret&);
// Takes the Vault out of its mutex, runs `op` off the runtime and puts the Vault back on every path
// (an exception from `op` is rethrown after that). "no vault yet" when none is there. The secret is
// zeroed when the operation ends.
rt::Task<Result> unlock_with(std::shared_ptr<AppState> st, Secret secret, VaultSecretOp op);

}  // namespace zd::commands
