#include "app/terms/ssh_tabs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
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

// The login shell, started in `dir` on the terminal, with the name never read by a shell as
// anything but bytes. The login shell parses only `exec /bin/sh -c '<script>' sh <name> <mark>`,
// where the name is its bytes in octal joined by "x" and the mark is the tab's secret in two halves
// (an echo of the command line shows neither half joined to the other). The script holds no single
// quote, no "!", no newline and no backslash before a backslash or a quote, so that every one of
// sh, bash, dash, zsh, busybox ash, fish, tcsh and csh reads it as the same literal word (fish
// takes \\ and \' as escapes inside single quotes, csh takes "!" as history and ends a line at a
// newline); it was checked against each of them, with dash, bash, zsh and busybox as /bin/sh. The
// script turns the octal back into bytes, enters the folder or else says in the terminal why not
// and starts in the home folder, prints the mark with where it started ("here" or "home"), then
// runs the login shell.
constexpr std::string_view START_IN_SCRIPT =
    R"(s=; b=$(printf "\134"); IFS=x; for c in $1; do s=$s$b$c; done; unset IFS; d=$(printf "$s/"); )"
    R"(if cd "$d" 2>/dev/null; then m=here; else if [ -d "$d" ]; then w="you may not enter it"; )"
    R"(elif [ -e "$d" ]; then w="it is not a folder"; else w="it is not there, or a folder above it cannot be entered"; fi; )"
    R"(printf "\015\012The folder asked for could not be entered (%s): the shell starts in the home folder.\015\012" "$w"; cd; m=home; fi; )"
    R"(printf "\033]133;O;zd=%s%s;%s\007" "$2" "$3" "$m"; exec "$SHELL" -l)";

std::string shell_in(const std::string& raw_dir, const std::string& mark) {
  std::string octal;
  for (unsigned char c : raw_dir) {
    if (!octal.empty()) octal += 'x';
    char buf[4];
    std::snprintf(buf, sizeof buf, "%o", c);
    octal += buf;
  }
  std::size_t half = mark.size() / 2;
  return "exec /bin/sh -c '" + std::string(START_IN_SCRIPT) + "' sh " + octal + " " + mark.substr(0, half) + " " +
         mark.substr(half);
}

// The smallest limit on an exec command among servers we know: Dropbear's, over which it drops the
// whole connection ("String too long") and the tab with it.
constexpr std::size_t SMALLEST_EXEC_LIMIT = 9000;
// The longest command (each path byte as "377x", the mark whole) stays well under it.
static_assert(std::string_view("exec /bin/sh -c '' sh   ").size() + START_IN_SCRIPT.size() + 4 * OPEN_DIR_MAX_BYTES + 64 <=
              SMALLEST_EXEC_LIMIT - 1000);

bool hex_token(const std::string& s) {
  return s.size() >= 16 && s.size() <= 64 && std::ranges::all_of(s, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

ssh::ConnectParams params_for(const SessionRec& rec) {
  ssh::ConnectParams p;
  p.name = rec.name;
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

namespace {

// Hops are checked in order, so the last key accepted is the target's.
rt::Task<bool> noting_key(ssh::HostKeyCheck check, std::shared_ptr<std::string> accepted, ssh::HostKeyFacts facts) {
  const std::string fingerprint = facts.fingerprint;
  bool ok = co_await check(std::move(facts));
  if (ok) *accepted = fingerprint;
  co_return ok;
}

}  // namespace

rt::Task<std::expected<std::shared_ptr<ssh::SshConnection>, ssh::SshError>> connect_saved_chain(
    shell::App& app, std::shared_ptr<AppState> st, std::string session_id, bool ask_codes,
    std::shared_ptr<std::string> target_key) {
  using Out = std::expected<std::shared_ptr<ssh::SshConnection>, ssh::SshError>;
  auto target = load_session(*st, session_id);
  if (!target) {
    Out failed = std::unexpected(ssh::SshError::said(target.error()));
    co_return failed;
  }
  if (std::ranges::find(target->jump, target->id) != target->jump.end()) {
    Out failed = std::unexpected(ssh::SshError::said("a session cannot jump through itself"));
    co_return failed;
  }
  auto jumps = load_jump_hosts(*st, *target);
  if (!jumps) {
    Out failed = std::unexpected(ssh::SshError::said(jumps.error()));
    co_return failed;
  }
  std::vector<ssh::ConnectParams> hops;
  for (const SessionRec& jump : *jumps) hops.push_back(params_for(jump));
  hops.push_back(params_for(*target));
  ssh::OtpPrompter prompter = ask_codes ? otp_prompter(app, st) : ssh::OtpPrompter();
  auto locked = std::make_shared<std::atomic<bool>>(false);
  ssh::HostKeyCheck check = hostkey_check(app, st, locked);
  if (target_key)
    check = [inner = std::move(check), target_key](ssh::HostKeyFacts facts) {
      return noting_key(inner, target_key, std::move(facts));
    };
  auto conn = co_await ssh::SshConnection::connect_chain_with(std::move(hops), std::move(prompter), std::move(check));
  Out out = conn ? Out(std::move(*conn))
                 : Out(std::unexpected(locked->load() ? ssh::SshError::said(locked_text()) : conn.error()));
  co_return out;
}

rt::Task<std::expected<std::shared_ptr<ssh::SshConnection>, std::string>> connect_saved(
    shell::App& app, std::shared_ptr<AppState> st, std::string session_id, bool ask_codes,
    std::shared_ptr<std::string> target_key) {
  using Out = std::expected<std::shared_ptr<ssh::SshConnection>, std::string>;
  auto conn = co_await connect_saved_chain(app, std::move(st), std::move(session_id), ask_codes, std::move(target_key));
  Out out = conn ? Out(std::move(*conn)) : Out(std::unexpected(s(conn.error())));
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
  std::optional<std::string> mark = a.opt_text("mark");
  if (dir) {
    std::string raw = unicode::unescape_raw(*dir);
    const char* bad = raw.find('\0') != std::string::npos ? "a folder name cannot hold a NUL byte"
                      : !raw.starts_with('/')                ? "the folder to start in must be a whole path"
                      : !mark || !hex_token(*mark)           ? "a folder to start in needs the tab's mark"
                                                             : nullptr;
    if (bad) {
      Result refused = std::unexpected(std::string(bad));
      co_return refused;
    }
  }
  auto out = Output::create(a.channel("onData"));
  OpenTicket ticket(ctx.state);
  // A cancel abandons the connect wherever it is (a prompt may be open): its hops go at once.
  auto hostkey = std::make_shared<std::string>();
  auto raced = co_await (connect_saved(*ctx.app, ctx.state, session_id, true, hostkey) || ticket.cancelled());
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
  // A path too long to send safely still gets its tab: a plain shell that says why it is not there.
  const bool too_long = dir && unicode::unescape_raw(*dir).size() > OPEN_DIR_MAX_BYTES;
  std::optional<std::string> command;
  if (dir && !too_long) command = shell_in(unicode::unescape_raw(*dir), *mark);
  auto shell = co_await connection->open_shell(cols, rows, std::move(command));
  bool refused = false;
  if (!shell && dir && shell.error().detail() == ssh::COMMAND_REFUSED) {
    // The tab is a shell all the same, where the server puts it; it says so, and no mark comes.
    refused = true;
    shell = co_await connection->open_shell(cols, rows);
  }
  if (!shell) {
    Result failed = std::unexpected(s(shell.error()));
    co_return failed;
  }
  if (refused) {
    std::string_view note = "\x1b[2mThe server runs no command asked for on a new terminal (a forced command or a "
                          "restricted account): this shell starts where the server puts it, not in the folder asked "
                          "for.\x1b[0m\r\n";
    out->emit(Bytes(note.begin(), note.end()));
  }
  if (too_long) {
    std::string_view note = "\x1b[2mThe folder's path is too long to ask the server for (over 1,536 bytes): this shell "
                            "starts where the server puts it; cd there yourself.\x1b[0m\r\n";
    out->emit(Bytes(note.begin(), note.end()));
  }
  std::uint32_t id = ctx.state->take_tab_id();
  // The Term keeps the only sender: dropping it ends the shell.
  register_tab(*ctx.state, id, out, Term(SshTerm{std::move(shell->commands), connection}), session_id);
  if (auto rec = load_session(*ctx.state, session_id))
    ctx.state->tab_reach.with(
        [&](auto& m) { m.insert_or_assign(id, transfers::reach_of("sftp", rec->host, rec->port, rec->user, *hostkey)); });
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
