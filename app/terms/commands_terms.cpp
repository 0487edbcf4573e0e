#include "app/terms/commands_terms.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/records/dashboard.h"
#include "app/records/sessions.h"
#include "app/terms/detach.h"
#include "app/terms/ssh_tabs.h"
#include "app/terms/terms.h"
#include "app/terms/writer.h"
#include "base/clock.h"
#include "base/fsutil.h"
#include "base/unicode.h"
#include "ssh/connection.h"
#include "term/local_pty.h"
#include "term/mosh.h"
#include "term/serial.h"
#include "term/telnet.h"

namespace zd::commands {
namespace {

constexpr std::string_view NO_SUCH_TERMINAL = "no such terminal";

std::shared_ptr<Output> find_output(AppState& st, std::uint32_t id) {
  return st.outputs.with([&](auto& m) -> std::shared_ptr<Output> {
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
  });
}

std::optional<Term> find_term(AppState& st, std::uint32_t id) {
  return st.terms.with([&](auto& m) -> std::optional<Term> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

constexpr std::string_view NO_MOSH =
    "Mosh is not installed on this computer. Install it with `sudo apt install mosh` (the remote host also needs "
    "mosh-server), then reopen the tab.";

// "user@host", with ":port" unless it is 22.
std::string jump_text(const SessionRec& hop) {
  std::string t = hop.user + "@" + hop.host;
  if (hop.port != 22) t += ":" + std::to_string(hop.port);
  return t;
}

// A Telnet or serial tab: the blocking connect that `make` builds from the saved connection runs
// on the blocking pool. The id is taken before the connect, so a failed one leaves a gap.
using TransportOpen = std::function<term::TermResult<std::shared_ptr<term::Transport>>(term::OnData, term::OnExit)>;
using MakeTransportOpen = TransportOpen (*)(const SessionRec& rec, const Args& a);

rt::Task<Result> open_transport(Ctx ctx, Args a, MakeTransportOpen make) {
  auto out = Output::create(a.channel("onData"));
  std::string session_id = a.text("sessionId");
  auto rec = load_session(*ctx.state, session_id);
  if (!rec) {
    Result failed = std::unexpected(rec.error());
    co_return failed;
  }
  std::uint32_t id = ctx.state->take_tab_id();
  OpenTicket ticket(ctx.state, id);
  auto run = [open = make(*rec, a), cb = reader_callbacks(*ctx.app, *ctx.state, out, id)]() mutable {
    return open(std::move(cb.on_data), std::move(cb.on_exit));
  };
  auto opened = co_await rt::blocking(std::move(run));
  if (!opened) {
    Result failed = std::unexpected(s(opened.error()));
    co_return failed;
  }
  std::shared_ptr<term::Transport> transport = std::move(*opened);
  register_tab(*ctx.state, id, std::move(out), Term(std::move(transport)));
  if (ticket.finish()) {
    co_await close_term(ctx.state, id);
    Result cancelled = std::unexpected(std::string(OPEN_CANCELLED));
    co_return cancelled;
  }
  dashboard::touch(*ctx.state, session_id);
  co_return Json(id);
}

TransportOpen telnet_open(const SessionRec& rec, const Args& a) {
  return [host = rec.host, port = rec.port, cols = a.u16("cols"), rows = a.u16("rows")](term::OnData d, term::OnExit e) {
    return term::TermResult<std::shared_ptr<term::Transport>>(
        term::Telnet::connect(host, port, cols, rows, std::move(d), std::move(e)));
  };
}

// A serial connection saved without line settings opens with the defaults.
TransportOpen serial_open(const SessionRec& rec, const Args&) {
  return [path = rec.host, settings = rec.serial.value_or(term::SerialSettings{})](term::OnData d, term::OnExit e) {
    return term::TermResult<std::shared_ptr<term::Transport>>(
        term::SerialConn::open(path, settings, std::move(d), std::move(e)));
  };
}

}  // namespace

Result term_open_local(Ctx& ctx, const Args& a) {
  auto out = Output::create(a.channel("onData"));
  std::uint32_t id = ctx.state->take_tab_id();
  term::SpawnSpec spec;
  spec.cols = a.u16("cols");
  spec.rows = a.u16("rows");
  spec.cwd = a.opt_text("dir");
  auto cb = reader_callbacks(*ctx.app, *ctx.state, out, id);
  auto pty = term::LocalPty::spawn(spec, std::move(cb.on_data), std::move(cb.on_exit));
  if (!pty) return std::unexpected(s(pty.error()));
  register_tab(*ctx.state, id, out, Term(std::move(*pty)));
  return Json(id);
}

Result term_open_mosh(Ctx& ctx, const Args& a) {
  auto out = Output::create(a.channel("onData"));
  std::string session_id = a.text("sessionId");
  auto rec = load_session(*ctx.state, session_id);
  if (!rec) return std::unexpected(rec.error());
  auto program = term::mosh::find_mosh();
  if (!program) return std::unexpected(std::string(NO_MOSH));
  auto hops = load_jump_hosts(*ctx.state, *rec);
  if (!hops) return std::unexpected(hops.error());
  std::vector<std::string> jumps;
  for (const SessionRec& hop : *hops) jumps.push_back(jump_text(hop));
  ssh::ConnectParams target = params_for(*rec);
  std::optional<std::string> key;
  if (auto* k = target.auth.as_key_file()) key = unicode::lossy(k->path);
  auto args = term::mosh::build_args(target.host, target.user, target.port, key, jumps);
  if (!args) return std::unexpected(args.error());

  std::uint32_t id = ctx.state->take_tab_id();
  term::SpawnSpec spec;
  spec.program = unicode::lossy(program->string());
  spec.args = std::move(*args);
  // mosh will not start without a UTF-8 locale; the application's own environment still wins.
  spec.env = term::mosh::locale_env();
  spec.cols = a.u16("cols");
  spec.rows = a.u16("rows");
  spec.cwd = a.opt_text("dir");
  auto cb = reader_callbacks(*ctx.app, *ctx.state, out, id);
  auto pty = term::LocalPty::spawn(spec, std::move(cb.on_data), std::move(cb.on_exit));
  if (!pty) return std::unexpected(s(pty.error()));
  register_tab(*ctx.state, id, out, Term(std::move(*pty)));
  dashboard::touch(*ctx.state, session_id);
  return Json(id);
}

rt::Task<Result> term_open_telnet(Ctx ctx, Args a) {
  Result r = co_await open_transport(std::move(ctx), std::move(a), telnet_open);
  co_return r;
}

rt::Task<Result> term_open_serial(Ctx ctx, Args a) {
  Result r = co_await open_transport(std::move(ctx), std::move(a), serial_open);
  co_return r;
}

Result serial_ports(Ctx&, const Args&) {
  OJson list = OJson::array();
  for (const auto& p : term::serial::list_ports()) list.push_back(OJson{{"path", p.path}, {"description", p.description}});
  return list;
}

rt::Task<Result> term_write(Ctx ctx, Args a) {
  std::uint32_t id = a.u32("id");
  std::optional<Term> term = find_term(*ctx.state, id);
  if (!term) co_return std::unexpected(std::string(NO_SUCH_TERMINAL));
  std::string data = a.text("data");
  Result done = Json(nullptr);
  if (auto* ssh_term = std::get_if<SshTerm>(&*term)) {
    // A shell that has ended drops the input: the tab shows its end already.
    ssh::ShellCmd cmd{ssh::ShellCmd::Data{to_bytes(data)}};  // named: see the g++ 12 note in rt::blocking
    (void)co_await ssh_term->sender.send(std::move(cmd));
  } else if (std::holds_alternative<std::shared_ptr<ftp::FtpClient>>(*term)) {
    done = std::unexpected("an FTP tab has no terminal");
  } else {
    // Local and transport writes may block for as long as the other side does not read: they go
    // through the tab's writer, and this task only waits for the answer.
    std::shared_ptr<TabWriter> writer = ctx.state->writers.with([&](auto& m) -> std::shared_ptr<TabWriter> {
      auto it = m.find(id);
      return it == m.end() ? nullptr : it->second;
    });
    if (!writer) co_return std::unexpected(std::string(NO_SUCH_TERMINAL));  // closed meanwhile
    auto r = co_await writer->write(to_bytes(data));
    if (!r) done = std::unexpected(s(r.error()));
  }
  co_return done;
}

rt::Task<Result> term_resize(Ctx ctx, Args a) {
  std::uint16_t cols = a.u16("cols"), rows = a.u16("rows");
  // Local and transport resizes only set a size, so they run under the terms lock; an SSH resize
  // waits for queue room, so it goes out after the lock on a copy of the sender.
  std::optional<ssh::Sender<ssh::ShellCmd>> shell;
  Result done = ctx.state->terms.with([&](auto& m) -> Result {
    auto it = m.find(a.u32("id"));
    if (it == m.end()) return Json(nullptr);
    if (auto* pty = std::get_if<std::shared_ptr<term::LocalPty>>(&it->second)) {
      if (auto r = (*pty)->resize(cols, rows); !r) return std::unexpected(s(r.error()));
    } else if (auto* tr = std::get_if<std::shared_ptr<term::Transport>>(&it->second)) {
      if (auto r = (*tr)->resize(cols, rows); !r) return std::unexpected(s(r.error()));
    } else if (auto* ssh_term = std::get_if<SshTerm>(&it->second)) {
      shell = ssh_term->sender;
    }
    return Json(nullptr);
  });
  if (shell) {
    ssh::ShellCmd cmd{ssh::ShellCmd::Resize{cols, rows}};
    (void)co_await shell->send(std::move(cmd));
  }
  co_return done;
}

Result term_attach(Ctx& ctx, const Args& a) {
  const std::uint32_t id = a.u32("id");
  auto out = find_output(*ctx.state, id);
  if (!out) return std::unexpected(std::string(NO_SUCH_TERMINAL));
  out->attach(a.channel("onData"));
  // A terminal moving to another window: that window takes the keyboard now that its page can take
  // keys (a terminal's own window opened without it), before the window it left lets go of it; but
  // only while the person's keys still go to this terminal, not once they went elsewhere.
  const bool follows = keyboard_follows(ctx, id);
  if (follows) ctx.app->focus_window(ctx.window);
  ctx.state->keyboard_brought.with([&](auto& m) {
    if (follows) m.insert_or_assign(id, ctx.window);
    else m.erase(id);
  });
  return Json(nullptr);
}

Result term_log_start(Ctx& ctx, const Args& a) {
  auto out = find_output(*ctx.state, a.u32("id"));
  if (!out) return std::unexpected(std::string(NO_SUCH_TERMINAL));
  if (out->is_logging()) return std::unexpected("this terminal is already being logged");
  auto dir = log_folder();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / (log_title(a.text("name")) + "-" + log_stamp(now_secs()) + ".log");
  // Never an existing file: a second log of the same title within one second is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  out->start_log(file);
  return Json(unicode::lossy(path.string()));
}

Result term_log_stop(Ctx& ctx, const Args& a) {
  // Under the outputs lock, so a concurrent close cannot leave the file open behind it.
  ctx.state->outputs.with([&](auto& m) {
    if (auto it = m.find(a.u32("id")); it != m.end()) it->second->stop_log();
  });
  return Json(nullptr);
}

rt::Task<Result> term_close(Ctx ctx, Args a) {
  std::uint32_t id = a.u32("id");
  cancel_open(*ctx.state, id);
  co_await close_term(ctx.state, id);
  co_return Json(nullptr);
}

}  // namespace zd::commands
