#include "app/vault/quickunlock.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "app/vault/access.h"
#include "app/vault/commands_vault.h"
#include "base/fsutil.h"
#include "base/unicode.h"
#include "platform/keyring.h"
#include "vault/vault.h"

namespace zd::quickunlock {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view ENABLE_PROMPT = "turn on quick unlock for your Zavik Deck vault";
constexpr std::string_view UNLOCK_PROMPT = "unlock your Zavik Deck vault";
constexpr std::string_view CANCELLED = "authentication was cancelled";
constexpr std::string_view TURN_ON_AGAIN =
    "Quick unlock has to be turned on again (Settings ▸ Security). Unlock with your passphrase now.";

std::mutex auth_mutex;
std::shared_ptr<platform::OwnerAuth> auth_override;

std::optional<std::string> read_marker(const fs::path& vault_path) {
  std::ifstream in(marker_path(vault_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string_view trim(std::string_view t) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = t.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

// The owner question on the blocking pool; nothing when granted, else the command's sentence.
rt::Task<std::optional<std::string>> ask_owner(std::string_view prompt) {
  auto work = [auth = owner_auth(), prompt = std::string(prompt)] { return auth->authenticate(prompt); };
  platform::OwnerAuth::Answer answer = co_await rt::blocking(std::move(work));
  switch (answer.outcome) {
    case platform::OwnerAuth::Outcome::Granted: co_return std::nullopt;
    case platform::OwnerAuth::Outcome::Cancelled: co_return std::string(CANCELLED);
    case platform::OwnerAuth::Outcome::Failed:
      co_return answer.reason.empty() ? std::string("authentication failed") : answer.reason;
  }
  co_return std::string("authentication failed");
}
}  // namespace

std::string account(const fs::path& vault_path) { return unicode::lossy(vault_path.native()); }

fs::path marker_path(const fs::path& vault_path) { return vault_path.parent_path() / "quick-unlock.on"; }

std::expected<bool, std::string> store_key(const std::string& acct, ByteView key) {
  (void)platform::keyring::remove(SERVICE, acct);
  auto stored = platform::keyring::store(SERVICE, acct, LABEL, key);
  if (!stored) return std::unexpected("the desktop keyring refused the key (" + stored.error() + ")");
  return false;
}

std::expected<void, std::string> write_marker(const fs::path& vault_path, bool protected_item) {
  auto wrote = write_secret_file(marker_path(vault_path), as_bytes(protected_item ? "protected" : "basic"));
  if (!wrote) return std::unexpected("could not write " + marker_path(vault_path).string() + ": " + wrote.error());
  return {};
}

void turn_off(const fs::path& vault_path) {
  (void)platform::keyring::remove(SERVICE, account(vault_path));
  std::error_code ec;
  fs::remove(marker_path(vault_path), ec);
}

void set_owner_auth(std::shared_ptr<platform::OwnerAuth> auth) {
  std::lock_guard hold(auth_mutex);
  auth_override = std::move(auth);
}

std::shared_ptr<platform::OwnerAuth> owner_auth() {
  std::lock_guard hold(auth_mutex);
  if (!auth_override) auth_override = platform::polkit_owner_auth();
  return auth_override;
}

void refresh(AppState& st) {
  std::error_code ec;
  if (!fs::exists(marker_path(st.vault_path), ec)) return;
  sync::AppVault access(st);
  auto key = access.with([](vault::Vault& v) { return v.export_key(); });
  if (key && *key) {
    auto stored = store_key(account(st.vault_path), (**key).reveal());
    if (stored && write_marker(st.vault_path, *stored)) return;
  }
  turn_off(st.vault_path);
}

}  // namespace zd::quickunlock

namespace zd::commands {

using namespace quickunlock;

rt::Task<Result> quick_unlock_enable(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  Secret pass = Secret::take(a.text("passphrase"));
  auto checked = co_await sync::check_passphrase_blocking(st, std::move(pass));
  if (!checked) co_return std::unexpected(checked.error());
  if (auto refused = co_await ask_owner(ENABLE_PROMPT)) co_return std::unexpected(std::move(*refused));
  auto key = with_vault(*st, [](vault::Vault& v) { return v.export_key(); });
  if (!key) co_return std::unexpected(key.error());
  auto store_work = [acct = account(st->vault_path), k = std::move(*key)]() mutable {
    Secret mine = std::move(k);
    return store_key(acct, mine.reveal());
  };  // named: see rt::blocking
  auto stored = co_await rt::blocking(std::move(store_work));
  if (!stored) co_return std::unexpected(stored.error());
  if (auto w = write_marker(st->vault_path, *stored); !w) co_return std::unexpected(w.error());
  co_return Json(nullptr);
}

rt::Task<Result> vault_unlock_quick(Ctx ctx, Args) {
  std::shared_ptr<AppState> st = ctx.state;
  std::error_code ec;
  if (!fs::exists(marker_path(st->vault_path), ec)) co_return std::unexpected(std::string("quick unlock is not enabled"));
  auto load_work = [acct = account(st->vault_path)] { return platform::keyring::load(SERVICE, acct); };
  auto loaded = co_await rt::blocking(std::move(load_work));
  if (!loaded)
    co_return std::unexpected("the desktop keyring did not release the key (" + loaded.error() +
                              "). Unlock with your passphrase.");
  if (!*loaded) {
    turn_off(st->vault_path);
    co_return std::unexpected(std::string(TURN_ON_AGAIN));
  }
  Secret key = std::move(**loaded);
  if (auto refused = co_await ask_owner(UNLOCK_PROMPT)) co_return std::unexpected(std::move(*refused));
  if (key.size() != 32) co_return std::unexpected(std::string("stored key has the wrong length"));
  (void)write_marker(st->vault_path, false);
  std::optional<std::string> failure;
  bool present = st->vault.with([&](std::shared_ptr<vault::Vault>& v) {
    if (!v) return false;
    if (auto r = v->unlock_with_key(key.reveal()); !r) failure = s(r.error());
    return true;
  });
  if (!present) co_return std::unexpected(std::string("no vault yet"));
  if (failure) {
    turn_off(st->vault_path);
    co_return std::unexpected("quick unlock is no longer valid (" + *failure + "); use your passphrase");
  }
  tell_unlocked(ctx);
  co_return Json(nullptr);
}

rt::Task<Result> quick_unlock_disable(Ctx ctx, Args) {
  auto work = [path = ctx.state->vault_path] { turn_off(path); };  // named: see rt::blocking
  co_await rt::blocking(std::move(work));
  co_return Json(nullptr);
}

rt::Task<Result> quick_unlock_status(Ctx ctx, Args) {
  auto marker = read_marker(ctx.state->vault_path);
  // Quick unlock needs both the keyring (it keeps the key) and the owner's question (it releases it);
  // the page says which one is missing.
  auto work = [] { return std::pair{platform::keyring::reachable(), owner_auth()->available()}; };  // named: see rt::blocking
  auto [keyring, asks] = co_await rt::blocking(std::move(work));
  bool enabled = marker.has_value();
  bool is_protected = marker && trim(*marker) == "protected";
  // Json keeps its members sorted, which is also the order of the answer.
  co_return Json{{"available", keyring && asks}, {"biometrics", false}, {"enabled", enabled}, {"keyring", keyring}, {"protected", is_protected}};
}

}  // namespace zd::commands
