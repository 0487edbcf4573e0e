#include "app/terms/ftp_tabs.h"

#include <exception>

#include "app/records/dashboard.h"
#include "app/records/sessions.h"
#include "app/files/transfers.h"
#include "app/terms/terms.h"
#include "ftp/client.h"

namespace zd::commands {

rt::Task<Result> ftp_open(Ctx ctx, Args a) {
  std::string session_id = a.text("sessionId");
  auto rec = load_session(*ctx.state, session_id);
  if (!rec) {
    Result failed = std::unexpected(rec.error());
    co_return failed;
  }
  ftp::FtpSettings settings;
  settings.host = rec->host;
  settings.port = rec->port;
  settings.user = rec->user;
  if (const auto* pw = rec->auth.as_password()) settings.password = std::string(pw->password.reveal_text());
  settings.tls = ftp::tls_mode_of(rec->ftp_tls);
  settings.verify_cert = rec->ftp_verify;
  const Reach reach = transfers::reach_of("ftp", settings.host, settings.port, settings.user);
  OpenTicket ticket(ctx.state);
  std::expected<std::shared_ptr<ftp::FtpClient>, std::string> client = std::unexpected(std::string());
  try {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
    auto connect = [settings = std::move(settings)]() mutable {
      auto c = ftp::FtpClient::connect(std::move(settings));
      ftp::release_thread_state();
      return c;
    };
    auto connected = co_await rt::blocking(std::move(connect));
    if (connected)
      client = std::move(*connected);
    else
      client = std::unexpected(connected.error().text());
  } catch (const std::exception& e) {
    client = std::unexpected(std::string(e.what()));
  }
  if (!client) {
    Result failed = std::unexpected(client.error());
    co_return failed;
  }
  // The id only now, after the login: a failed FTP open leaves no gap.
  std::uint32_t id = ctx.state->take_tab_id();
  register_tab(*ctx.state, id, nullptr, Term(std::move(*client)), session_id);
  ctx.state->tab_reach.with([&](auto& m) { m.insert_or_assign(id, reach); });
  if (ticket.finish()) {
    co_await close_term(ctx.state, id);
    Result cancelled = std::unexpected(std::string(OPEN_CANCELLED));
    co_return cancelled;
  }
  dashboard::touch(*ctx.state, session_id);
  co_await transfers::reached(*ctx.app, ctx.state, id);
  co_return Json(id);
}

}  // namespace zd::commands
