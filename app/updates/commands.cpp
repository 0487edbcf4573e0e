#include "app/updates/commands.h"

#include <cstdio>
#include <cstdlib>

#include "app/remote/supervisor.h"
#include "app/updates/fetch.h"
#include "app/updates/finish.h"
#include "app/updates/minisign.h"
#include "app/updates/stage.h"
#include "app/core/bundle.h"
#include "app/updates/updates.h"

namespace zd::updates {

namespace fs = std::filesystem;

namespace {

#ifdef ZD_TEST_HOOKS
// Test builds talk to a loopback release server with their own key; said aloud, since it replaces
// the key releases are checked with.
void test_override(std::string& value, const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  value = v;
  std::fprintf(stderr, "update: test build: %s replaces the configured setting\n", name);
}
#endif

constexpr std::string_view NO_RESTART =
    "The update is installed, but Zavik Deck could not restart itself. Quit it and open it again to use the new "
    "version.";

bool success(long status) { return status >= 200 && status <= 299; }

std::string status_text(long status) { return "the server answered with status " + std::to_string(status); }

}  // namespace

Settings settings_of(const shell::AppConfig& cfg) {
  Settings s;
  if (!cfg.updater.endpoints.empty()) s.endpoint = cfg.updater.endpoints.front();
  s.downloads = cfg.updater.downloads;
  s.pubkey = cfg.updater.pubkey;
  s.require_signed_version = cfg.updater.require_signed_version;
#ifdef ZD_TEST_HOOKS
  test_override(s.endpoint, "ZAVIKTERM_TEST_UPDATE_ENDPOINT");
  test_override(s.downloads, "ZAVIKTERM_TEST_UPDATE_BASE");
  test_override(s.pubkey, "ZAVIKTERM_TEST_UPDATE_PUBKEY");
#endif
  return s;
}

std::expected<std::optional<Offer>, UpdateError> Updater::check() const {
  auto r = http_get(settings.endpoint, timeout, MANIFEST_MAX_BYTES);
  if (!r) {
    if (r.error().kind == UpdateError::Kind::Other) return std::unexpected(UpdateError::no_manifest(r.error().text));
    return std::unexpected(r.error());
  }
  if (r->status == 204) return std::optional<Offer>();
  if (r->status == 404 || r->status == 410) return std::unexpected(UpdateError::not_published(status_text(r->status)));
  if (!success(r->status)) return std::unexpected(UpdateError::network(status_text(r->status)));
  return read_manifest(as_chars(r->body), current);
}

std::expected<Updater, UpdateError> updater(const shell::AppConfig& cfg) {
  Updater u;
  u.settings = settings_of(cfg);
  u.current = cfg.version;
  if (u.settings.endpoint.empty()) return std::unexpected(UpdateError::no_manifest("no update endpoint is configured"));
  // No key is built in: without a usable configured one nothing can be checked, and that is said.
  if (u.settings.pubkey.empty()) return std::unexpected(UpdateError::other("no release key is configured"));
  if (auto key = read_public_key(u.settings.pubkey); !key)
    return std::unexpected(UpdateError::other("the configured release key is not usable (" + key.error() + ")"));
  return u;
}

std::string downloads_base(const shell::AppConfig& cfg) { return settings_of(cfg).downloads; }

bool allowed_download(std::string_view a, std::string_view base) {
  if (base.empty() || !a.starts_with(base)) return false;
  if (a.substr(base.size()).find("..") != std::string_view::npos) return false;
  return a.find_first_of("@\\ \n") == std::string_view::npos;
}

rt::Task<std::expected<void, std::string>> install(shell::App& app, std::string version,
                                                   std::optional<fs::path> bundle) {
  using Out = std::expected<void, std::string>;
  auto up = updater(app.config());
  if (!up) co_return Out(std::unexpected(friendly(up.error())));
  Updater u = *up;
  // Jobs are named: g++ 12 may destroy a temporary of a co_await expression twice.
  auto check = [u] { return u.check(); };
  auto offered = co_await rt::blocking(std::move(check));
  if (!offered) co_return Out(std::unexpected(friendly(offered.error())));
  if (!*offered) co_return Out(std::unexpected("This is already the latest version."));
  Offer offer = **offered;
  if (offer.version != version) co_return Out(std::unexpected("A different version is offered now. Check for updates again."));
  if (!allowed_download(offer.url, u.settings.downloads))
    co_return Out(std::unexpected("The update points to an unexpected download address, so it was not installed."));

  shell::App* a = &app;
  auto download = [a, url = offer.url] {
    ProgressPacer pacer;
    std::uint64_t done = 0;
    return http_get(url, DOWNLOAD_TIMEOUT, ARCHIVE_MAX_BYTES, [&](std::size_t piece, std::optional<std::uint64_t> total) {
      done += piece;
      if (!pacer.due()) return;
      OJson p;
      p["done"] = done;
      p["total"] = total ? OJson(*total) : OJson(nullptr);
      a->emit("update-progress", p);
    });
  };
  auto got = co_await rt::blocking(std::move(download));
  if (!got) co_return Out(std::unexpected(friendly(got.error())));
  if (!success(got->status)) co_return Out(std::unexpected(friendly(UpdateError::network(status_text(got->status)))));
  Bytes archive = std::move(got->body);
  OJson installing;
  installing["done"] = archive.size();
  installing["total"] = archive.size();
  installing["installing"] = true;
  app.emit("update-progress", installing);

  std::optional<std::string_view> required;
  if (u.settings.require_signed_version) required = offer.version;
  if (auto ok = verify_minisign(archive, offer.signature, u.settings.pubkey, required); !ok)
    co_return Out(std::unexpected(friendly(ok.error())));

  // The background host runs the old program too; with its login item on it is started anew.
  std::optional<fs::path> host_pid_file;
  if (remote::host_agent_status() == 1)
    if (auto f = remote::host_pid_file(app); !f.empty()) host_pid_file = f;
  // Named now: the fallback below deletes the running program's file.
  const std::string program = running_program_name();
  if (bundle) {
    auto stage = [b = *bundle, &archive] { return stage_update(b, archive); };
    auto staged = co_await rt::blocking(std::move(stage));
    if (!staged) {
      std::fprintf(stderr, "update: in-place install not possible (%s); using the updater's\n", staged.error().c_str());
    } else if (finish_after_exit(*bundle, *staged, host_pid_file, program)) {
      app.exit(0);
      co_return Out();
    } else {
      std::error_code ec;
      fs::remove_all(staged->folder, ec);
      std::fprintf(stderr, "update: the step after closing could not be started; using the updater's install\n");
    }
  }

  // The fallback replaces the whole bundle now; it needs to know where the bundle is.
  if (!bundle)
    co_return Out(std::unexpected(friendly(UpdateError::other("this copy of Zavik Deck does not run from an app bundle"))));
  auto replace = [b = *bundle, &archive] { return install_replacing(b, archive); };
  auto replaced = co_await rt::blocking(std::move(replace));
  if (!replaced) co_return Out(std::unexpected(friendly(replaced.error())));
  if (host_pid_file) (void)wake_background_host(*bundle, *host_pid_file, program);
  // This copy ends only when the new one is sure to come back after it.
  if (!relaunch_after_exit(*bundle, {}, program) && !restart_after_exit(*bundle, program))
    co_return Out(std::unexpected(std::string(NO_RESTART)));
  app.exit(0);
  co_return Out();
}

}  // namespace zd::updates

namespace zd::commands {

namespace {
// The check says on standard error why it failed, where the sentence for the user cannot: a feed
// that is not published yet (the window asks at every start) is no failure to report.
std::string check_failed(const updates::UpdateError& e) {
  if (e.kind != updates::UpdateError::Kind::NotPublished)
    std::fprintf(stderr, "update: could not check for a newer version: %s\n", e.text.c_str());
  return updates::friendly(e);
}
}  // namespace

rt::Task<Result> update_check(Ctx ctx, Args) {
  auto up = updates::updater(ctx.app->config());
  if (!up) co_return std::unexpected(check_failed(up.error()));
  updates::Updater u = *up;
  auto check = [u] { return u.check(); };
  auto offered = co_await rt::blocking(std::move(check));
  if (!offered) co_return std::unexpected(check_failed(offered.error()));
  if (!*offered) co_return OJson(nullptr);
  co_return updates::found(**offered);
}

rt::Task<Result> update_install(Ctx ctx, Args a) {
  std::string version = a.text("version");
  std::optional<std::filesystem::path> bundle = bundle::current_bundle();
  auto r = co_await updates::install(*ctx.app, std::move(version), std::move(bundle));
  if (!r) co_return std::unexpected(r.error());
  co_return OJson(nullptr);
}

}  // namespace zd::commands
