// The vault slot of AppState as the sync library reaches it, and the passphrase check that sync
// joins and quick unlock ask for before they act.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/state.h"
#include "base/secret.h"
#include "rt/runtime.h"
#include "sync-client/vault_access.h"

namespace zd::sync {

// The vault slot of AppState as the sync flows reach it: held for one operation at a time.
class AppVault final : public sync_client::VaultAccess {
 public:
  explicit AppVault(AppState& st) : st_(st) {}

 protected:
  sync_client::SResult<void> enter(const std::function<void(vault::Vault&)>& op) override;

 private:
  AppState& st_;
};

std::expected<void, std::string> check_passphrase(AppState& st, std::string_view passphrase);
// The same on a blocking-work thread (the key derivation is slow); the passphrase stays wiped.
rt::Task<std::expected<void, std::string>> check_passphrase_blocking(std::shared_ptr<AppState> st, Secret passphrase);

}  // namespace zd::sync
