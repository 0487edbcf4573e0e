#include "app/remote/unattended_commands.h"

#include <openssl/crypto.h>

#include "app/remote/devices.h"
#include "app/remote/hosting_seams.h"
#include "app/remote/qr_svg.h"
#include "app/remote/remote.h"
#include "app/sync/sync.h"
#include "app/vault/access.h"
#include "base/base32.h"
#include "base/base64.h"
#include "remote-host/unattended.h"
#include "remote-host/unattended_keyring.h"

namespace zd::commands {

namespace {

constexpr std::string_view SYNC_FIRST =
    "Turn on sync first (Settings ▸ Sync): your other computers find this one through your account.";
constexpr std::string_view EXPIRED = "start again: the 2FA setup expired";
constexpr std::string_view BAD_CODE = "That code does not match. Check the time on both devices and type the newest code.";
constexpr std::string_view IS_OFF = "unattended access is off";
constexpr std::string_view LINK_FIRST = "link a Telegram chat first";
constexpr std::string_view NO_REMOTE_STATE = "remote desktop is not ready yet";
// The access log's "who" for what the owner does here.
constexpr std::string_view WHO_SELF = "this computer";
// The account's own lines on the page, and apart from them so many of strangers', so that no number
// of strangers' offers hides the account's.
constexpr std::size_t STATUS_LOG_ENTRIES = 30;
constexpr std::size_t STATUS_STRANGER_ENTRIES = 10;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::shared_ptr<RemoteState> remote_state(const Ctx& ctx) {
  return ctx.app ? ctx.app->state().get<RemoteState>() : nullptr;
}

std::filesystem::path dir_of(const AppState& st) { return remote::data_dir(st); }

// The configuration is changed under the mutex that request decisions hold, so that neither writes
// back a copy read before the other's change (a decision under way would otherwise bring back an
// old password, or unattended access that was just turned off).
rt::Task<rt::AsyncMutex::Guard> config_lock(const Ctx& ctx) {
  auto rs = remote_state(ctx);
  if (!rs) co_return rt::AsyncMutex::Guard{};
  co_return co_await rs->unattended->mutex.lock();
}

std::string version_of(const Ctx& ctx) { return ctx.app ? ctx.app->config().version : std::string(); }

// Runs the Argon2id hash off the runtime's workers; the password is wiped when the work is done.
rt::Task<std::expected<void, std::string>> set_password_blocking(unattended::Config& c, const Secret& password) {
  auto work = [c, pw = password.clone()]() mutable -> std::expected<unattended::Config, std::string> {
    auto ok = unattended::set_password(c, pw.reveal_text());
    if (!ok) return std::unexpected(ok.error());
    return c;
  };  // named: see rt::blocking
  auto hashed = co_await rt::blocking(std::move(work));
  if (!hashed) co_return std::unexpected(hashed.error());
  c = std::move(*hashed);
  co_return std::expected<void, std::string>{};
}

// A meeting-point client for one call: this computer's identity at the configured address.
std::expected<std::shared_ptr<remote::Signal>, std::string> client_for(AppState& st) {
  return remote::signal_for(st, remote::identity(st));
}

template <class T>
std::expected<T, std::string> text_of(remote::Result<T> r) {
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

Result remote_unattended_begin(Ctx& ctx, const Args&) {
  auto rs = remote_state(ctx);
  if (!rs) return fail(NO_REMOTE_STATE);
  auto secret = unattended::new_secret();
  if (!secret) return std::unexpected(secret.error());
  std::string uri = unattended::otpauth_uri(secret->reveal(), sync::sync_default_name());
  auto qr = remote::qr_svg(uri);
  wipe(uri);
  if (!qr) return std::unexpected(qr.error());
  OJson out;
  out["qr"] = std::move(*qr);
  out["secret"] = b32_encode(secret->reveal());
  rs->pending_secret.with([&](std::optional<Secret>& p) { p = std::move(*secret); });
  return out;
}

rt::Task<Result> remote_unattended_enable(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  auto rs = remote_state(ctx);
  if (!rs) co_return fail(NO_REMOTE_STATE);
  Secret passphrase = Secret::take(a.text("passphrase"));
  Secret password = Secret::take(a.text("password"));
  Secret code = Secret::take(a.text("code"));

  if (!sync::sync_device_id(*st)) co_return fail(SYNC_FIRST);
  auto checked = co_await sync::check_passphrase_blocking(st, std::move(passphrase));
  if (!checked) co_return std::unexpected(checked.error());
  if (auto problem = unattended::password_problem(password.reveal_text())) co_return std::unexpected(*problem);
  std::optional<Secret> secret =
      rs->pending_secret.with([](std::optional<Secret>& p) { return p ? std::optional<Secret>(p->clone()) : std::nullopt; });
  if (!secret) co_return fail(EXPIRED);
  auto step = unattended::check_code(secret->reveal(), code.reveal_text(), unattended::now(), 0);
  // The code's HMAC left OpenSSL's error state on this runtime thread, which outlives every
  // command; it is released here rather than at a thread exit that never comes.
  OPENSSL_thread_stop();
  if (!step.accepted) co_return fail(BAD_CODE);

  unattended::Config c;
  c.enabled = true;
  c.last_step = step.step;
  auto hashed = co_await set_password_blocking(c, password);
  if (!hashed) co_return std::unexpected(hashed.error());
  auto store = [path = st->vault_path, s = secret->clone()]() { return unattended::store_secret(path, s.reveal()); };
  auto stored = co_await rt::blocking(std::move(store));
  if (!stored) co_return std::unexpected(stored.error());
  {
    auto guard = co_await config_lock(ctx);
    auto saved = unattended::save(dir_of(*st), c);
    if (!saved) co_return std::unexpected(saved.error());
  }
  // Only this enrolment's secret is cleared: a begin that came meanwhile keeps its own.
  rs->pending_secret.with([&](std::optional<Secret>& p) {
    if (p && *p == *secret) p.reset();
  });
  unattended::log(dir_of(*st), "enabled", WHO_SELF);

  auto me = remote::publish_self(*st, version_of(ctx));
  if (!me) co_return std::unexpected(me.error());
  remote::save_password(*st, me->sign_pk, password.reveal_text());
  remote::seams::apply_background(ctx.app, true);
  auto hosting = co_await remote::seams::start_hosting(ctx.app, st);
  if (!hosting) co_return std::unexpected(hosting.error());
  remote::seams::refresh_login_window(st);
  co_return OJson(nullptr);
}

rt::Task<Result> remote_unattended_password(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  Secret passphrase = Secret::take(a.text("passphrase"));
  Secret password = Secret::take(a.text("password"));
  if (!unattended::load(dir_of(*st)).enabled) co_return fail(IS_OFF);
  auto checked = co_await sync::check_passphrase_blocking(st, std::move(passphrase));
  if (!checked) co_return std::unexpected(checked.error());
  if (auto problem = unattended::password_problem(password.reveal_text())) co_return std::unexpected(*problem);
  {
    auto guard = co_await config_lock(ctx);
    unattended::Config c = unattended::load(dir_of(*st));
    if (!c.enabled) co_return fail(IS_OFF);  // turned off meanwhile
    auto hashed = co_await set_password_blocking(c, password);
    if (!hashed) co_return std::unexpected(hashed.error());
    c.trusted.clear();
    c.fails = 0;
    c.locked_until = 0;
    auto saved = unattended::save(dir_of(*st), c);
    if (!saved) co_return std::unexpected(saved.error());
  }
  unattended::log(dir_of(*st), "password_changed", WHO_SELF);
  if (auto keys = remote::identity(*st)) {
    auto pk = keys->sign_pk();
    remote::save_password(*st, b64_encode(ByteView(pk.data(), pk.size())), password.reveal_text());
  }
  co_return OJson(nullptr);
}

rt::Task<Result> remote_unattended_disable(Ctx ctx, Args) {
  std::shared_ptr<AppState> st = ctx.state;
  {
    auto guard = co_await config_lock(ctx);
    auto saved = unattended::save(dir_of(*st), unattended::Config{});
    if (!saved) co_return std::unexpected(saved.error());
  }
  auto forget = [path = st->vault_path]() { return unattended::delete_secret(path); };
  (void)co_await rt::blocking(std::move(forget));
  unattended::log(dir_of(*st), "disabled", WHO_SELF);
  (void)remote::publish_self(*st, version_of(ctx));
  if (auto keys = remote::identity(*st)) {
    auto pk = keys->sign_pk();
    (void)remote::forget_password(*st, b64_encode(ByteView(pk.data(), pk.size())));
  }
  remote::seams::apply_background(ctx.app, false);
  remote::seams::login_window_off(st);
  co_return OJson(nullptr);
}

Result remote_unattended_status(Ctx& ctx, const Args&) {
  AppState& st = *ctx.state;
  unattended::Config c = unattended::load(dir_of(st));
  std::int64_t now = unattended::now();
  std::int64_t trusted = 0;
  for (const auto& [key, until] : c.trusted)
    if (until > now) ++trusted;
  OJson out;
  out["enabled"] = c.enabled;
  out["sync_ready"] = sync::sync_device_id(st).has_value();
  out["locked_until"] = c.locked_until > now ? c.locked_until : 0;
  out["trusted"] = trusted;
  out["background"] = remote::seams::background_status();
  out["log"] = OJson::array();
  for (const auto& e : unattended::read_log_apart(dir_of(st), STATUS_LOG_ENTRIES, STATUS_STRANGER_ENTRIES))
    out["log"].push_back(OJson{{"ts", e.ts}, {"event", e.event}, {"who", e.who}});
  return out;
}

rt::Task<Result> remote_telegram_status(Ctx ctx, Args) {
  std::shared_ptr<AppState> st = ctx.state;
  auto client = client_for(*st);
  if (!client) co_return std::unexpected(client.error());
  auto ask = [c = *client]() { return text_of(c->tg_status()); };
  auto status = co_await rt::blocking(std::move(ask));
  if (!status) co_return std::unexpected(status.error());
  unattended::Config c = unattended::load(dir_of(*st));
  OJson out;
  out["available"] = status->available;
  out["enabled"] = c.telegram && status->linked;
  out["linked"] = status->linked;
  co_return out;
}

rt::Task<Result> remote_telegram_link(Ctx ctx, Args) {
  auto client = client_for(*ctx.state);
  if (!client) co_return std::unexpected(client.error());
  auto link = [c = *client, name = sync::sync_default_name()]() { return text_of(c->tg_link(name)); };
  auto url = co_await rt::blocking(std::move(link));
  if (!url) co_return std::unexpected(url.error());
  co_return OJson(*url);
}

rt::Task<Result> remote_telegram_set(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  bool on = a.boolean("on");
  if (on) {
    auto client = client_for(*st);
    if (!client) co_return std::unexpected(client.error());
    auto ask = [c = *client]() { return text_of(c->tg_status()); };
    auto status = co_await rt::blocking(std::move(ask));
    if (!status) co_return std::unexpected(status.error());
    if (!status->linked) co_return fail(LINK_FIRST);
  }
  auto guard = co_await config_lock(ctx);
  unattended::Config c = unattended::load(dir_of(*st));
  c.telegram = on;
  auto saved = unattended::save(dir_of(*st), c);
  if (!saved) co_return std::unexpected(saved.error());
  co_return OJson(nullptr);
}

rt::Task<Result> remote_telegram_unlink(Ctx ctx, Args) {
  std::shared_ptr<AppState> st = ctx.state;
  {
    auto guard = co_await config_lock(ctx);
    unattended::Config c = unattended::load(dir_of(*st));
    c.telegram = false;
    auto saved = unattended::save(dir_of(*st), c);
    if (!saved) co_return std::unexpected(saved.error());
  }
  auto client = client_for(*st);
  if (!client) co_return std::unexpected(client.error());
  auto unlink = [c = *client]() { return text_of(c->tg_unlink()); };
  auto done = co_await rt::blocking(std::move(unlink));
  if (!done) co_return std::unexpected(done.error());
  co_return OJson(nullptr);
}

}  // namespace zd::commands
