#include "app/vault/access.h"

#include "app/core/commands.h"
#include "vault/vault.h"

namespace zd::sync {

using namespace sync_client;

SResult<void> AppVault::enter(const std::function<void(vault::Vault&)>& op) {
  // std::mutex has no poisoned state: a thread that fails while holding it releases it.
  return st_.vault.with([&](std::shared_ptr<vault::Vault>& v) -> SResult<void> {
    if (!v || !v->is_unlocked()) return fail(SyncError::vault("the vault is locked"));
    op(*v);
    return {};
  });
}

std::expected<void, std::string> check_passphrase(AppState& st, std::string_view passphrase) {
  AppVault access(st);
  auto r = access.with([&](vault::Vault& v) { return v.verify_passphrase(passphrase); });
  if (!r) return std::unexpected(commands::s(r.error()));
  if (!*r) {
    if (r->error() == vault::VaultErrc::BadSecret) return std::unexpected(std::string("That is not your passphrase."));
    return std::unexpected(commands::s(r->error()));
  }
  return {};
}

rt::Task<std::expected<void, std::string>> check_passphrase_blocking(std::shared_ptr<AppState> st, Secret passphrase) {
  auto work = [st, pass = std::move(passphrase)]() mutable {
    Secret mine = std::move(pass);
    return check_passphrase(*st, mine.reveal_text());
  };  // named: see rt::blocking
  co_return co_await rt::blocking(std::move(work));
}

}  // namespace zd::sync
