#include "app/terms/ssh_tabs.h"

#include <algorithm>
#include <cstdlib>

#include "app/records/dashboard.h"
#include "app/files/transfers.h"
#include "app/terms/hostkeys.h"
#include "app/terms/prompts.h"
#include "app/terms/terms.h"
#include "base/unicode.h"

namespace zd::commands {
namespace {

// "~/" at the start of a key path means the home folder; "~user/..." and a bare "~" stay.
std::string expand_home(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (!home || path.size() < 2 || !path.starts_with("~/")) return path;
  return (std::filesystem::path(home) / path.substr(2)).string();
}

ssh::AuthMethod hop_auth(const SessionRec& rec) {
  if (auto* p = rec.auth.as_password()) return ssh::AuthMethod::password(p->password.reveal_text());
  if (auto* k = rec.auth.as_key_file()) {
    std::optional<std::string_view> passphrase;
    if (k->passphrase) passphrase = k->passphrase->reveal_text();
    return ssh::AuthMethod::key_file(expand_home(k->path), passphrase);
  }
  return ssh::AuthMethod::agent();
}

// The login shell, started in `dir` on the terminal. Single quotes take every byte but the quote
// itself literally in the shells a login runs (sh, bash, zsh, fish), and nothing here is typed
// into a line editor, so control bytes in the name need no other form.
std::string shell_in(const std::string& dir) {
  std::string quoted = "'";
  for (char c : unicode::unescape_raw(dir)) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "cd -- " + quoted + "' && exec \"$SHELL\" -l";
}

}  // namespace

ssh::ConnectParams params_for(const SessionRec& rec) {
  ssh::ConnectParams p;
  p.host = rec.host;
  p.port = rec.port;
  p.user = rec.user;
  p.auth = hop_auth(rec);
  if (rec.keepalive != 0)
    p.keepalive = std::chrono::seconds(std::clamp(rec.keepalive, KEEPALIVE_MIN_SECS, KEEPALIVE_MAX_SECS));
  p.compress = rec.compress;
  p.otp = rec.otp;
  return p;
}

std::expected<std::vector<SessionRec>, std::string> load_jump_hosts(AppState& st, const SessionRec& rec) {
  std::vector<SessionRec> out;
  for (const std::string& jump_id : rec.jump) {
    // A jump host's own jump list is not followed: a chain is one level deep.
    auto jump = load_session(st, jump_id);
    if (!jump) return std::unexpected("a configured jump host no longer exists");
    out.push_back(std::move(*jump));
  }
  return out;
}

rt::Task<std::expected<std::shared_ptr<ssh::SshConnection>, std::string>> connect_saved(
    shell::App& app, std::shared_ptr<AppState> st, std::string session_id, bool ask_codes) {
  using Out = std::expected<std::shared_ptr<ssh::SshConnection>, std::string>;
  auto target = load_session(*st, session_id);
  if (!target) {
    Out failed = std::unexpected(target.error());
    co_return failed;
  }
  if (std::ranges::find(target->jump, target->id) != target->jump.end()) {
    Out failed = std::unexpected(std::string("a session cannot jump through itself"));
    co_return failed;
  }
  auto jumps = load_jump_hosts(*st, *target);
  if (!jumps) {
    Out failed = std::unexpected(jumps.error());
    co_return failed;
  }
  std::vector<ssh::ConnectParams> hops;
  for (const SessionRec& jump : *jumps) hops.push_back(params_for(jump));
  hops.push_back(params_for(*target));
  ssh::OtpPrompter prompter = ask_codes ? otp_prompter(app, st) : ssh::OtpPrompter();
  auto locked = std::make_shared<std::atomic<bool>>(false);
  ssh::HostKeyCheck check = hostkey_check(app, st, locked);
  auto conn = co_await ssh::SshConnection::connect_chain_with(std::move(hops), std::move(prompter), std::move(check));
  Out out = conn ? Out(std::move(*conn)) : Out(std::unexpected(locked->load() ? locked_text() : s(conn.error())));
  co_return out;
}

rt::Task<void> ssh_output_pump(shell::App& app, std::shared_ptr<TabActivity> activity,
                               ssh::Receiver<ssh::ShellEvent> events, std::shared_ptr<Output> out, std::uint32_t id) {
  auto token = activity->hold();
  std::optional<std::uint32_t> code;
  for (;;) {
    std::optional<ssh::ShellEvent> ev = co_await events.recv();
    if (!ev) break;  // the queue closed without an exit: no status
    if (auto* data = std::get_if<ssh::ShellEvent::Data>(&ev->v)) {
      out->emit(std::move(data->bytes));
      co_await out->room();  // a page that is behind holds the remote side back through the SSH window
      continue;
    }
    code = std::get<ssh::ShellEvent::Exit>(ev->v).status;
    break;
  }
  activity->if_open([&] { emit_term_exit(app, id, code); });
}

rt::Task<Result> term_open_ssh(Ctx ctx, Args a) {
  using namespace asio::experimental::awaitable_operators;
  std::string session_id = a.text("sessionId");
  std::uint16_t cols = a.u16("cols"), rows = a.u16("rows");
  std::optional<std::string> dir = a.opt_text("dir");
  if (dir && unicode::unescape_raw(*dir).find('\0') != std::string::npos) {
    Result bad = std::unexpected(std::string("a folder name cannot hold a NUL byte"));
    co_return bad;
  }
  auto out = Output::create(a.channel("onData"));
  OpenTicket ticket(ctx.state);
  // A cancel abandons the connect wherever it is (a prompt may be open): its hops go at once.
  auto raced = co_await (connect_saved(*ctx.app, ctx.state, session_id, true) || ticket.cancelled());
  if (raced.index() == 1) {
    Result cancelled = std::unexpected(std::string(OPEN_CANCELLED));
    co_return cancelled;
  }
  auto conn = std::move(std::get<0>(raced));
  if (!conn) {
    Result failed = std::unexpected(conn.error());
    co_return failed;
  }
  std::shared_ptr<ssh::SshConnection> connection = std::move(*conn);
  std::optional<std::string> command;
  if (dir) command = shell_in(*dir);
  auto shell = co_await connection->open_shell(cols, rows, std::move(command));
  if (!shell) {
    std::string why = s(shell.error());
    if (dir && shell.error().detail() == ssh::COMMAND_REFUSED)
      why = "The server refused to start the shell in " + unicode::lossy(unicode::unescape_raw(*dir)) +
            ": it runs no command asked for on a new terminal (a forced command or a restricted account). "
            "Nothing was typed into any terminal.";
    Result failed = std::unexpected(why);
    co_return failed;
  }
  std::uint32_t id = ctx.state->take_tab_id();
  // The Term keeps the only sender: dropping it ends the shell.
  register_tab(*ctx.state, id, out, Term(SshTerm{std::move(shell->commands), connection}), session_id);
  if (auto rec = load_session(*ctx.state, session_id))
    ctx.state->tab_reach.with(
        [&](auto& m) { m.insert_or_assign(id, transfers::reach_of("sftp", rec->host, rec->port, rec->user)); });
  if (ticket.finish()) {
    connection.reset();
    co_await close_term(ctx.state, id);
    Result cancelled = std::unexpected(std::string(OPEN_CANCELLED));
    co_return cancelled;
  }
  dashboard::touch(*ctx.state, session_id);
  // Owned by the shell: it ends when the shell does, which closing the tab brings about.
  rt::spawn(ssh_output_pump(*ctx.app, ctx.state->activity, std::move(shell->events), out, id), "ssh output pump");
  co_await transfers::reached(*ctx.app, ctx.state, id);
  co_return Json(id);
}

}  // namespace zd::commands
