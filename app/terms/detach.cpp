#include "app/terms/detach.h"

#include <limits>

#include "app/terms/terms.h"
#include "base/hex.h"
#include "rt/runtime.h"
#include "vault/vault.h"

namespace zd::commands {
namespace {

// The eight fields of the `spec` argument in their order, absent ones with their defaults; a
// missing or mistyped field is the bridge's argument error.
std::expected<OJson, std::string> read_spec(const Args& a) {
  const Json& v = a.value("spec");
  auto bad = [&](std::string_view reason) { return std::unexpected(a.invalid("spec", reason)); };
  OJson out = OJson::object();
  const Json* id = json::member(v, "term_id");
  if (!id) return bad("missing field `term_id`");
  auto term = json::as_unsigned(*id, std::numeric_limits<std::uint32_t>::max());
  if (!term) return bad("invalid type for `term_id`: expected an integer from 0 to 4294967295");
  out["term_id"] = *term;
  for (const char* key : {"title", "kind"}) {
    const Json* t = json::member(v, key);
    if (!t) return bad(std::string("missing field `") + key + "`");
    if (!t->is_string()) return bad(std::string("invalid type for `") + key + "`: expected a string");
    out[key] = t->get<std::string>();
  }
  const Json* sid = json::member(v, "session_id");
  if (sid && !sid->is_null() && !sid->is_string()) return bad("invalid type for `session_id`: expected a string or null");
  out["session_id"] = sid && sid->is_string() ? OJson(sid->get<std::string>()) : OJson(nullptr);
  for (const char* key : {"sftp", "follow"}) {
    const Json* b = json::member(v, key);
    if (b && !b->is_null() && !b->is_boolean()) return bad(std::string("invalid type for `") + key + "`: expected a boolean");
    out[key] = b && b->is_boolean() && b->get<bool>();
  }
  for (const char* key : {"env", "scheme"}) {
    const Json* t = json::member(v, key);
    if (t && !t->is_null() && !t->is_string()) return bad(std::string("invalid type for `") + key + "`: expected a string");
    out[key] = t && t->is_string() ? t->get<std::string>() : std::string();
  }
  return out;
}

}  // namespace

std::string detached_label(std::uint32_t id) { return "detached-" + std::to_string(id); }

void move_asked(const Ctx& ctx, std::uint32_t id) {
  if (!ctx.app) return;
  shell::KeyboardAt now = ctx.app->keyboard_at();
  // the keyboard elsewhere than the asking window: it will not follow
  AppState::MoveAsked asked{now.label == ctx.window ? ctx.window : std::string(), now.changes, now.presses,
                            now.presses_away, ++ctx.state->moves_started};
  ctx.state->moves_asked.with([&](auto& m) { m.insert_or_assign(id, std::move(asked)); });
}

bool keyboard_follows(const Ctx& ctx, std::uint32_t id) {
  auto asked = ctx.state->moves_asked.with([&](auto& m) -> std::optional<AppState::MoveAsked> {
    auto node = m.extract(id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  });
  if (!ctx.app || !asked || asked->from.empty() || asked->elsewhere) return false;
  if (ctx.window != detached_label(id) && ctx.window != "main") return false;
  // A locked vault's keys are its passphrase's, for the lock screen; no window takes them.
  bool unlocked = ctx.state->vault.with([](const std::shared_ptr<vault::Vault>& v) { return v && v->is_unlocked(); });
  if (!unlocked) return false;
  shell::KeyboardAt now = ctx.app->keyboard_at();
  // A window handing its terminal back has nothing else to take the keys (the button never does)
  // and is going: a click in it, which had the keyboard throughout, moves them nowhere.
  const bool handed_back = asked->from == detached_label(id);
  return now.label == asked->from && now.changes == asked->keyboard_changes &&
         (handed_back ? now.presses_away == asked->presses_away : now.presses == asked->presses) &&
         ctx.state->moves_started == asked->moves;
}

std::string detach_url(const OJson& spec) {
  const std::string text = spec.dump();
  return "index.html?detach=" + hex_encode(as_bytes(text));
}

void moves_dropped(AppState& st) {
  st.moves_asked.with([](auto& m) {
    for (auto& [id, asked] : m) asked.elsewhere = true;
  });
}

Result detach_keys_elsewhere(Ctx& ctx, const Args& a) {
  const std::uint32_t id = a.u32("id");
  const bool elsewhere = a.boolean("elsewhere");
  // Read before the note is looked at: what happened on the desktop up to now is behind the word.
  const shell::KeyboardAt now = ctx.app ? ctx.app->keyboard_at() : shell::KeyboardAt{};
  // Only the window the move was asked from knows where its own focus went.
  ctx.state->moves_asked.with([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end() || it->second.from != ctx.window) return;
    AppState::MoveAsked& asked = it->second;
    if (elsewhere) {
      asked.elsewhere = true;
    } else if (now.label == ctx.window) {
      // The person's keys are on the moving terminal again in the window that has the keyboard:
      // whatever took them since (a field, another window, the lock screen) gave them back.
      asked.elsewhere = false;
      asked.keyboard_changes = now.changes;
      asked.presses = now.presses;
      asked.presses_away = now.presses_away;
    }
  });
  return OJson(nullptr);
}

Result detach_keyboard_came(Ctx& ctx, const Args& a) {
  const std::uint32_t id = a.u32("id");
  bool came = ctx.state->keyboard_brought.with([&](auto& m) {
    auto node = m.extract(id);
    return node && node.mapped() == ctx.window;
  });
  return Json(came);
}

rt::Task<Result> detach_open(Ctx ctx, Args a) {
  auto spec = read_spec(a);
  if (!spec) co_return std::unexpected(spec.error());
  const auto id = spec->at("term_id").get<std::uint32_t>();
  bool open = ctx.state->terms.with([&](auto& m) { return m.contains(id); });
  if (!open) co_return std::unexpected(std::string("that terminal is no longer running"));
  move_asked(ctx, id);

  shell::WindowConfig cfg;
  cfg.label = detached_label(id);
  // Detached again right after Reattach: the window that handed it back closes itself once its
  // keys are written; the new one takes its label once it is gone.
  auto handing_back = [&] { return ctx.state->detached.with([&](auto& set) { return set.contains(id); }); };
  for (auto until = std::chrono::steady_clock::now() + HAND_BACK_WAIT;
       ctx.app->has_window(cfg.label) && handing_back() && std::chrono::steady_clock::now() < until;)
    co_await rt::sleep_for(std::chrono::milliseconds(20));
  // The keyboard stays where the person types until the page has the terminal (term_attach gives
  // it to the window then): keys typed into a page still loading would reach nothing.
  cfg.focus_on_show = false;
  cfg.title = spec->at("title").get<std::string>();
  cfg.url = detach_url(*spec);
  cfg.width = DETACHED_WIDTH;
  cfg.height = DETACHED_HEIGHT;
  cfg.min_width = DETACHED_MIN_WIDTH;
  cfg.min_height = DETACHED_MIN_HEIGHT;
  if (auto err = ctx.app->create_window(cfg, ctx.state->webview_store)) {
    ctx.state->moves_asked.with([&](auto& m) { m.erase(id); });
    co_return std::unexpected(s(*err));
  }
  ctx.app->on_window_event(cfg.label, [id](shell::App& app, std::string_view label, shell::WindowEvent ev) {
    if (ev != shell::WindowEvent::Destroyed) return true;
    auto st = app.state().get<AppState>();
    if (!st) return true;
    // Handed back and gone with the keyboard (it waited for the main window to take it, in vain):
    // the keys go where the terminal went, not to whatever window the desktop picks next.
    bool released = st->detached.with([&](auto& set) { return set.contains(id); });
    if (released && app.keyboard_at().label == label) app.focus_window("main");
    rt::spawn(detach_watch(st, id), "detach watch");
    return true;
  });
  co_return OJson(nullptr);
}

Result detach_release(Ctx& ctx, const Args& a) {
  const std::uint32_t id = a.u32("id");
  if (ctx.app && ctx.window != "main" && !ctx.app->has_window("main")) return std::unexpected(std::string(NO_MAIN_WINDOW));
  ctx.state->detached.with([&](auto& set) { set.insert(id); });
  move_asked(ctx, id);
  return OJson(nullptr);
}

rt::Task<void> detach_watch(std::shared_ptr<AppState> st, std::uint32_t id) {
  bool released = st->detached.with([&](auto& set) { return set.erase(id) > 0; });
  if (released) co_return;
  co_await close_term(st, id);
}

}  // namespace zd::commands
