#include "app/commands_terms.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/terms.h"
#include "base/clock.h"
#include "base/fsutil.h"
#include "base/unicode.h"
#include "term/local_pty.h"
#include "term/serial.h"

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

// The reader of a local, Telnet or serial tab ends its stream with a "term-exit" without a code.
term::OnExit exit_closure(shell::App& app, std::uint32_t id) {
  shell::App* a = &app;
  return [a, id] { emit_term_exit(*a, id, std::nullopt); };
}

}  // namespace

Result term_open_local(Ctx& ctx, const Args& a) {
  auto out = Output::create(a.channel("onData"));
  std::uint32_t id = ctx.state->take_tab_id();
  term::SpawnSpec spec;
  spec.cols = a.u16("cols");
  spec.rows = a.u16("rows");
  auto pty = term::LocalPty::spawn(spec, emit_output(out), exit_closure(*ctx.app, id));
  if (!pty) return std::unexpected(s(pty.error()));
  register_tab(*ctx.state, id, out, Term(std::move(*pty)));
  return Json(id);
}

Result serial_ports(Ctx&, const Args&) {
  Json list = Json::array();
  for (const auto& p : term::serial::list_ports()) list.push_back(Json{{"path", p.path}, {"description", p.description}});
  return list;
}

rt::Task<Result> term_write(Ctx ctx, Args a) {
  std::optional<Term> term = find_term(*ctx.state, a.u32("id"));
  if (!term) co_return std::unexpected(std::string(NO_SUCH_TERMINAL));
  std::string data = a.text("data");
  Result done = Json(nullptr);
  if (auto* pty = std::get_if<std::shared_ptr<term::LocalPty>>(&*term)) {
    if (auto r = (*pty)->write(as_bytes(data)); !r) done = std::unexpected(s(r.error()));
  } else if (auto* tr = std::get_if<std::shared_ptr<term::Transport>>(&*term)) {
    if (auto r = (*tr)->write(as_bytes(data)); !r) done = std::unexpected(s(r.error()));
  } else if (std::holds_alternative<SshTerm>(*term)) {
    done = std::unexpected("SSH tabs are not available yet");
  } else {
    done = std::unexpected("an FTP tab has no terminal");
  }
  co_return done;
}

rt::Task<Result> term_resize(Ctx ctx, Args a) {
  std::uint16_t cols = a.u16("cols"), rows = a.u16("rows");
  // Local and transport resizes only set a size, so they run under the terms lock.
  Result done = ctx.state->terms.with([&](auto& m) -> Result {
    auto it = m.find(a.u32("id"));
    if (it == m.end()) return Json(nullptr);
    if (auto* pty = std::get_if<std::shared_ptr<term::LocalPty>>(&it->second)) {
      if (auto r = (*pty)->resize(cols, rows); !r) return std::unexpected(s(r.error()));
    } else if (auto* tr = std::get_if<std::shared_ptr<term::Transport>>(&it->second)) {
      if (auto r = (*tr)->resize(cols, rows); !r) return std::unexpected(s(r.error()));
    }
    return Json(nullptr);
  });
  co_return done;
}

Result term_attach(Ctx& ctx, const Args& a) {
  auto out = find_output(*ctx.state, a.u32("id"));
  if (!out) return std::unexpected(std::string(NO_SUCH_TERMINAL));
  out->attach(a.channel("onData"));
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
  co_await close_term(ctx.state, a.u32("id"));
  co_return Json(nullptr);
}

}  // namespace zd::commands
