#include "app/remote/prelogin.h"

#include <unistd.h>

#include <cstdlib>

#include "app/remote/devices.h"
#include "app/sync/sync.h"
#include "app/core/bundle.h"
#include "base/base64.h"
#include "base/fsutil.h"
#include "base/unicode.h"
#include "platform/system_unit.h"
#include "remote-host/helper_install.h"
#include "remote-host/unattended.h"
#include "remote-host/unattended_keyring.h"

namespace zd::prelogin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view HELPER_BUNDLE = "Contents/Helpers/Zavik Deck Helper.app";
constexpr std::string_view HELPER_PROGRAM = "Contents/MacOS/zavikterm-helper";
constexpr std::string_view TURN_ON_FIRST = "turn on unattended access first";

std::optional<std::string> test_env(const char* name) {
#ifdef ZD_TEST_HOOKS
  if (const char* v = std::getenv(name); v && *v) return std::string(v);
#else
  (void)name;
#endif
  return std::nullopt;
}

platform::SystemUnit daemon_unit() {
  platform::SystemUnit u{std::string(DAEMON_UNIT), {}};
  if (auto f = test_env("ZAVIKTERM_HELPER_UNIT")) {
    u.file = *f;
  } else if (auto bundle = bundle::current_bundle()) {
    u.file = *bundle / "Contents/Resources" / DAEMON_UNIT;
  }
  return u;
}


Json no_permissions() { return Json{{"input", false}, {"screen", false}}; }

}  // namespace

daemon::AskOptions ask_options() {
  daemon::AskOptions o;
  if (auto s = test_env("ZAVIKTERM_HELPER_SOCKET")) o.socket_path = *s;
  return o;
}

rt::Task<std::expected<daemon::Reply, std::string>> ask(daemon::Request request) {
  auto shared = std::make_shared<daemon::Request>(std::move(request));
  auto work = [shared] { return daemon::ask(*shared, ask_options()); };  // named: see rt::blocking
  try {
    co_return co_await rt::blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> installed_safely() {
  auto program = helper_program();
  if (!program) return std::unexpected(std::string(daemon::NOT_INSTALLED_SAFELY));
  return daemon::unit_installed_safely(daemon_unit().file, daemon::daemon_unit_text(*program), {*program});
}

std::int64_t daemon_status() {
  if (std::getenv("ZAVIKTERM_DATA_DIR")) return -1;
  std::int64_t status = platform::unit_status(daemon_unit());
  if ((status == 0 || status == 3) && !installed_safely()) return 3;
  return status;
}

std::expected<void, std::string> set_daemon(bool on) {
  auto unit = daemon_unit();
  if (platform::unit_status(unit) == -1)
    return std::unexpected(std::string("this computer cannot run the helper (systemd is needed)"));
  // Root will run what the unit says for as long as it is registered: checked right before pkexec,
  // every time. Once the unit and the folders above it are root's alone, no user can swap it
  // between this check and systemd's reading, and a missing one cannot appear.
  return platform::set_unit(unit, on, "the system did not register the helper", [] { return installed_safely(); });
}

std::optional<fs::path> helper_program() {
  auto app = helper_app();
  if (!app) return std::nullopt;
  fs::path program = *app / HELPER_PROGRAM;
  if (auto p = test_env("ZAVIKTERM_HELPER_PROGRAM")) program = *p;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return std::nullopt;
  return program;
}

std::optional<fs::path> helper_app() {
  fs::path app;
  if (auto p = test_env("ZAVIKTERM_HELPER_PROGRAM")) {
    app = fs::path(*p).parent_path().parent_path().parent_path();
  } else if (auto bundle = bundle::current_bundle()) {
    app = *bundle / HELPER_BUNDLE;
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_directory(app, ec)) return std::nullopt;
  return app;
}

Json helper_permissions() {
  auto program = helper_program();
  if (!program) return no_permissions();
  // The report goes through a private folder of ours: no name in a shared folder to race for.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path(ec);
  std::string tmpl = (base / "zavik-helper-permissions-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return no_permissions();
  fs::path dir = tmpl;
  fs::path file = dir / "permissions.json";
  Json out = no_permissions();
  if (platform::run_capture({program->string(), "permissions", file.string()})) {
    std::string text;
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
      char buf[1024];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65'536) text.append(buf, n);
      std::fclose(f);
    }
    if (auto j = parse_strict(text)) out = std::move(*j);
  }
  fs::remove_all(dir, ec);
  return out;
}

rt::Task<std::expected<daemon::Reply, std::string>> enable_request(AppState& st) {
  auto vault_path = st.vault_path;
  auto load = [vault_path] { return unattended::load_secret(vault_path); };  // named: see rt::blocking
  std::optional<Secret> secret = co_await rt::blocking(std::move(load));
  if (!secret) co_return std::unexpected(std::string(TURN_ON_FIRST));
  std::string totp = b64_encode(secret->reveal());
  daemon::Enable e{unicode::lossy(remote::data_dir(st).string()), sync::sync_default_name(), remote::server(st),
                   Secret::take(std::move(totp))};
  co_return co_await prelogin::ask(daemon::Request(std::move(e)));
}

rt::Task<OJson> status(AppState&) {
  std::int64_t d = daemon_status();
  std::optional<daemon::Reply> answer;
  if (d == 1) {
    auto r = co_await prelogin::ask(daemon::Status{});
    if (r) answer = *r;
  }
  auto perms_work = [] { return helper_permissions(); };  // named: see rt::blocking
  Json perms = co_await rt::blocking(std::move(perms_work));
  auto flag = [&](const char* key) {
    const Json* v = perms.is_object() ? json::member(perms, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
  };
  bool mine = !answer || !answer->owner || *answer->owner == ::getuid();
  OJson j;
  j["authrestart"] = answer && answer->authrestart;
  j["daemon"] = d;
  j["enabled"] = answer && answer->enabled;
  j["filevault"] = answer && answer->filevault;
  j["input"] = flag("input");
  j["mine"] = mine;
  j["running"] = answer.has_value();
  j["screen"] = flag("screen");
  j["supported"] = helper_app().has_value();
  co_return j;
}

rt::Task<void> refresh(std::shared_ptr<AppState> st) {
  if (daemon_status() != 1) co_return;
  auto r = co_await prelogin::ask(daemon::Status{});
  if (!r || !r->enabled) co_return;
  auto sent = co_await enable_request(*st);
  (void)sent;
}

rt::Task<void> off() {
  if (daemon_status() != 1) co_return;
  (void)co_await prelogin::ask(daemon::Disable{});
  auto work = [] { return set_daemon(false); };  // named: see rt::blocking
  (void)co_await rt::blocking(std::move(work));
}

}  // namespace zd::prelogin

namespace zd::commands {

rt::Task<Result> remote_prelogin_enable(Ctx ctx, Args) {
  auto dir = remote::data_dir(*ctx.state);
  auto load = [dir] { return unattended::load(dir); };  // named: see rt::blocking
  if (!(co_await rt::blocking(std::move(load))).enabled) co_return std::unexpected(std::string("turn on unattended access first"));
  bool registered_here = prelogin::daemon_status() != 1;
  auto reg = [] { return prelogin::set_daemon(true); };  // named: see rt::blocking
  if (auto r = co_await rt::blocking(std::move(reg)); !r) co_return std::unexpected(r.error());
  std::string last;
  for (int i = 0; i < prelogin::ENABLE_TRIES; ++i) {
    auto r = co_await prelogin::enable_request(*ctx.state);
    if (r) co_return co_await prelogin::status(*ctx.state);
    last = r.error();
    // Only a daemon that was just started and has no socket yet is worth asking again; its own
    // refusal stands.
    if (!last.starts_with(daemon::NOT_RUNNING)) break;
    co_await rt::sleep_for(prelogin::ENABLE_PAUSE);
  }
  // What this attempt registered goes again: a daemon left running for nobody serves no one.
  if (registered_here) {
    auto unreg = [] { return prelogin::set_daemon(false); };  // named: see rt::blocking
    (void)co_await rt::blocking(std::move(unreg));
  }
  co_return std::unexpected(last);
}

rt::Task<Result> remote_prelogin_disable(Ctx ctx, Args) {
  // The daemon stops the agent, unregisters itself and only then removes the record; until it says
  // so, nothing else is done and the command fails, so the page never shows "off" while the agent
  // may still serve. Unregistering here is left for a daemon that could not do it itself.
  auto r = co_await prelogin::ask(daemon::Disable{});
  if (!r) co_return std::unexpected(r.error());
  auto unreg = [] { return prelogin::set_daemon(false); };  // named: see rt::blocking
  if (auto u = co_await rt::blocking(std::move(unreg)); !u) co_return std::unexpected(u.error());
  co_return co_await prelogin::status(*ctx.state);
}

rt::Task<Result> remote_prelogin_status(Ctx ctx, Args) { co_return co_await prelogin::status(*ctx.state); }

Result remote_prelogin_request_permissions(Ctx&, const Args&) {
  auto program = prelogin::helper_program();
  if (!program) return std::unexpected(std::string("Zavik Deck Helper is missing from this copy of Zavik Deck"));
  // X11 grants both to whoever may open the display: the helper has nothing to ask, and there is no
  // settings pane to open afterwards.
  (void)platform::run_capture({program->string(), "request-permissions"});
  return Json(nullptr);
}

}  // namespace zd::commands
