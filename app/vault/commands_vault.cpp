#include "app/vault/commands_vault.h"

#include <mutex>

#include "app/terms/detach.h"
#include "app/terms/terms.h"
#include "vault/vault.h"

namespace zd::commands {

namespace {

Result unlock_by_passphrase(vault::Vault& v, const Secret& passphrase) {
  auto r = v.unlock(passphrase.reveal_text());
  if (!r) return std::unexpected(s(r.error()));
  return Json(nullptr);
}

Result unlock_by_recovery_key(vault::Vault& v, const Secret& recovery_key) {
  auto r = v.unlock_with_recovery(recovery_key.reveal_text());
  if (!r) return std::unexpected(s(r.error()));
  return Json(nullptr);
}

Result new_recovery_key(vault::Vault& v, const Secret& passphrase) {
  if (auto ok = v.verify_passphrase(passphrase.reveal_text()); !ok)
    return std::unexpected(ok.error() == vault::VaultErrc::BadSecret ? std::string("That is not your passphrase.")
                                                                      : s(ok.error()));
  auto text = v.regenerate_recovery();
  if (!text) return std::unexpected(s(text.error()));
  return Json(*text);
}

// Puts the taken Vault back when the command's frame ends, however it ends.
struct PutBack {
  AppState& st;
  std::shared_ptr<vault::Vault>& vault;
  ~PutBack() {
    st.vault.with([this](std::shared_ptr<vault::Vault>& slot) { slot = std::move(vault); });
  }
};

}  // namespace

rt::Task<Result> unlock_with(std::shared_ptr<AppState> st, Secret secret, VaultSecretOp op) {
  std::shared_ptr<vault::Vault> taken = st->vault.with([](std::shared_ptr<vault::Vault>& v) { return std::move(v); });
  if (!taken) co_return std::unexpected(std::string("no vault yet"));  // `secret` zeroes itself
  PutBack put_back{*st, taken};
  // The frame keeps `taken` alive while the pool works on it; the secret travels with the work and is
  // zeroed there, whether the operation returns or throws.
  vault::Vault* v = taken.get();
  auto work = [v, op, secret = std::move(secret)]() mutable {
    Secret mine = std::move(secret);
    return op(*v, mine);
  };
  Result r = co_await rt::blocking(std::move(work));
  co_return r;
}

Result vault_status(Ctx& ctx, const Args&) {
  bool exists = false, unlocked = false;
  ctx.state->vault.with([&](const std::shared_ptr<vault::Vault>& v) {
    exists = v != nullptr;
    unlocked = v && v->is_unlocked();
  });
  // Json keeps its members sorted, which is also the order of the answer.
  return Json{{"exists", exists}, {"unlocked", unlocked}};
}

rt::Task<Result> vault_create(Ctx ctx, Args a) {
  using Made = std::expected<std::string, std::string>;
  auto work = [st = ctx.state, passphrase = Secret::take(a.text("passphrase"))]() mutable -> Made {
    Secret mine = std::move(passphrase);
    // One creation at a time, from the file's creation to the vault's place in the state, so that a
    // second call finds the first one's vault and never answers a recovery key of its own.
    static std::mutex creating;
    std::lock_guard hold(creating);
    bool present = st->vault.with([](const std::shared_ptr<vault::Vault>& v) { return v != nullptr; });
    if (present) return std::unexpected(s(vault::VaultError(vault::VaultErrc::Exists)));
    auto c = vault::Vault::create(st->vault_path, mine.reveal_text());
    if (!c) return std::unexpected(s(c.error()));
    auto made = std::make_shared<vault::Vault>(std::move(c->vault));
    st->vault.with([&](std::shared_ptr<vault::Vault>& slot) { slot = std::move(made); });
    return std::move(c->recovery_key);
  };
  Made made = co_await rt::blocking(std::move(work));
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return Json(std::move(*made));
}

void tell_unlocked(const Ctx& ctx) {
  if (ctx.app) ctx.app->emit("vault-unlocked", Json(nullptr));
}

rt::Task<Result> vault_unlock(Ctx ctx, Args a) {
  Result r = co_await unlock_with(ctx.state, Secret::take(a.text("passphrase")), unlock_by_passphrase);
  if (r) tell_unlocked(ctx);
  co_return r;
}

rt::Task<Result> vault_unlock_recovery(Ctx ctx, Args a) {
  Result r = co_await unlock_with(ctx.state, Secret::take(a.text("recoveryKey")), unlock_by_recovery_key);
  if (r) tell_unlocked(ctx);
  co_return r;
}

rt::Task<Result> vault_new_recovery_key(Ctx ctx, Args a) {
  Result r = co_await unlock_with(ctx.state, Secret::take(a.text("passphrase")), new_recovery_key);
  co_return r;
}

rt::Task<Result> vault_lock(Ctx ctx, Args a) {
  bool close_sessions = a.boolean("closeSessions");
  ctx.state->vault.with([](std::shared_ptr<vault::Vault>& v) {
    if (v) v->lock();
  });
  moves_dropped(*ctx.state);
  // Every window at once: a detached one stops taking keys before the next is typed.
  if (ctx.app) ctx.app->emit("vault-locked", Json(nullptr));
  if (close_sessions) {
    // Opens in flight first: one that finishes later closes its own tab, one that finished before
    // has its tab registered already and is closed below.
    cancel_opens(*ctx.state);
    // Ids copied under the tab-map lock; each tab is closed with no lock held.
    std::vector<std::uint32_t> ids = ctx.state->terms.with([](const auto& terms) {
      std::vector<std::uint32_t> out;
      for (const auto& entry : terms) out.push_back(entry.first);
      return out;
    });
    for (std::uint32_t id : ids) co_await close_term(ctx.state, id);
  }
  co_return Json(nullptr);
}

}  // namespace zd::commands
