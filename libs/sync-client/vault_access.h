// How the sync flows reach the vault: one short operation at a time, never across a request.
#pragma once
#include <functional>
#include <optional>
#include <type_traits>

#include "sync-client/error.h"

namespace zd::vault {
class Vault;
}

namespace zd::sync_client {

class VaultAccess {
 public:
  virtual ~VaultAccess() = default;

  // Runs `op` on the open, unlocked vault and answers its own result; a SyncError when the vault
  // cannot be reached. The operation's result may itself be a failure: the two levels stay apart.
  template <class F>
  SResult<std::invoke_result_t<F, vault::Vault&>> with(F&& op) {
    using R = std::invoke_result_t<F, vault::Vault&>;
    if constexpr (std::is_void_v<R>) {
      return enter([&](vault::Vault& v) { std::forward<F>(op)(v); });
    } else {
      std::optional<R> out;
      auto ok = enter([&](vault::Vault& v) { out.emplace(std::forward<F>(op)(v)); });
      if (!ok) return std::unexpected(ok.error());
      return std::move(*out);
    }
  }

 protected:
  // Runs `op` with the vault held, or fails without running it.
  virtual SResult<void> enter(const std::function<void(vault::Vault&)>& op) = 0;
};

}  // namespace zd::sync_client
