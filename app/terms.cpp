#include "app/terms.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/fsutil.h"
#include "base/unicode.h"
#include "platform/dirs.h"
#include "ssh/connection.h"
#include "term/local_pty.h"
#include "term/transport.h"

namespace zd::commands {

Json term_exit_payload(std::uint32_t id, std::optional<std::uint32_t> code) {
  return Json{{"id", id}, {"code", code ? Json(*code) : Json(nullptr)}};
}

void emit_term_exit(shell::App& app, std::uint32_t id, std::optional<std::uint32_t> code) {
  app.emit("term-exit", term_exit_payload(id, code));
}

void register_tab(AppState& st, std::uint32_t id, std::shared_ptr<Output> output, std::optional<Term> term,
                  std::optional<std::string> session_id) {
  if (output) st.outputs.with([&](auto& m) { m.insert_or_assign(id, std::move(output)); });
  if (term) st.terms.with([&](auto& m) { m.insert_or_assign(id, std::move(*term)); });
  if (session_id) st.tab_sessions.with([&](auto& m) { m.insert_or_assign(id, std::move(*session_id)); });
}

rt::Task<void> close_term(std::shared_ptr<AppState> st, std::uint32_t id) {
  // Taken out under the lock, released after it: a last Output reference closes its log file.
  std::shared_ptr<Output> output = st->outputs.with([&](auto& m) {
    auto node = m.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  });
  output.reset();
  st->tab_sessions.with([&](auto& m) { m.erase(id); });
  {
    auto files = co_await st->files_mutex.lock();
    st->files.erase(id);
  }
  std::optional<Term> term = st->terms.with([&](auto& m) -> std::optional<Term> {
    auto node = m.extract(id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  });
  if (!term) co_return;
  if (auto* pty = std::get_if<std::shared_ptr<term::LocalPty>>(&*term)) {
    if (*pty) (*pty)->kill();
  } else if (auto* tr = std::get_if<std::shared_ptr<term::Transport>>(&*term)) {
    if (*tr) (*tr)->close();
  } else if (auto* sh = std::get_if<SshTerm>(&*term)) {
    // The close goes past a full queue: closing must not wait on a shell that reads nothing.
    sh->sender.send_last(ssh::ShellCmd{ssh::ShellCmd::Close{}});
    std::shared_ptr<ssh::SshConnection> conn = std::move(sh->connection);
    sh->sender.reset();
    // Its I/O thread ends with the last reference, which a finishing file task may hold a moment longer.
    if (conn) co_await conn->disconnect();
  }
  // An FTP client sends QUIT when its last reference goes.
}

std::expected<std::filesystem::path, std::string> log_folder() {
  std::filesystem::path base;
  // Only an absolute XDG_STATE_HOME counts; a relative one is ignored as the XDG rules say.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') {
    base = x;
  } else {
    auto home = platform::home_dir();
    if (!home) return std::unexpected("no home folder");
    base = *home / ".local" / "state";
  }
  std::filesystem::path dir = base / "Zavik Deck" / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  ::chmod(dir.c_str(), 0700);  // a failure leaves the folder as it is
  return dir;
}

std::string log_title(std::string_view name) {
  std::u32string out;
  for (char32_t c : unicode::decode(name))
    out.push_back(unicode::is_alphabetic(c) || unicode::is_numeric(c) || c == U'_' ? c : U'-');
  std::size_t first = out.find_first_not_of(U'-');
  if (first == std::u32string::npos) return "terminal";
  out = out.substr(first, out.find_last_not_of(U'-') - first + 1);
  if (out.size() > LOG_TITLE_MAX_CHARS) out.resize(LOG_TITLE_MAX_CHARS);
  return unicode::encode(out);
}

}  // namespace zd::commands
