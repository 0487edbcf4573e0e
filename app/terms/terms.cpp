#include "app/terms/terms.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "app/terms/writer.h"

#include "base/fsutil.h"
#include "base/unicode.h"
#include "platform/dirs.h"
#include "ftp/client.h"
#include "ssh/connection.h"
#include "term/local_pty.h"
#include "term/transport.h"

namespace zd::commands {

OJson term_exit_payload(std::uint32_t id, std::optional<std::uint32_t> code) {
  return OJson{{"id", id}, {"code", code ? OJson(*code) : OJson(nullptr)}};
}

void emit_term_exit(shell::App& app, std::uint32_t id, std::optional<std::uint32_t> code) {
  app.emit("term-exit", term_exit_payload(id, code));
}

ReaderCallbacks reader_callbacks(shell::App& app, AppState& st, std::shared_ptr<Output> out, std::uint32_t id) {
  // One token for both: the reader may let them go in either order.
  auto token = st.activity->hold();
  shell::App* a = &app;
  auto on_data = [emit = emit_output(std::move(out)), token](Bytes chunk) { emit(std::move(chunk)); };
  auto on_exit = [a, id, token, activity = st.activity] {
    activity->if_open([&] { emit_term_exit(*a, id, std::nullopt); });
  };
  return {std::move(on_data), std::move(on_exit)};
}

namespace {

std::shared_ptr<TabWriter> writer_for(AppState& st, const Term& term) {
  if (auto* pty = std::get_if<std::shared_ptr<term::LocalPty>>(&term); pty && *pty)
    return std::make_shared<TabWriter>([p = *pty](ByteView d) { return p->write(d); }, st.activity);
  if (auto* tr = std::get_if<std::shared_ptr<term::Transport>>(&term); tr && *tr)
    return std::make_shared<TabWriter>([t = *tr](ByteView d) { return t->write(d); }, st.activity);
  return nullptr;
}

}  // namespace

void register_tab(AppState& st, std::uint32_t id, std::shared_ptr<Output> output, std::optional<Term> term,
                  std::optional<std::string> session_id) {
  std::shared_ptr<TabWriter> writer = term ? writer_for(st, *term) : nullptr;
  if (output) st.outputs.with([&](auto& m) { m.insert_or_assign(id, std::move(output)); });
  if (term) st.terms.with([&](auto& m) { m.insert_or_assign(id, std::move(*term)); });
  if (session_id) st.tab_sessions.with([&](auto& m) { m.insert_or_assign(id, std::move(*session_id)); });
  if (writer) st.writers.with([&](auto& m) { m.insert_or_assign(id, std::move(writer)); });
}

namespace {

// How often a closing tab looks whether its edits have ended.
constexpr auto EDIT_END_POLL = std::chrono::milliseconds(20);

// Removes the tab's cached file session and closes it, holding the sessions' lock throughout.
rt::Task<void> close_files(AppState& st, std::uint32_t id) {
  auto guard = co_await st.files_mutex.lock();
  auto node = st.files.extract(id);
  if (node) co_await node.mapped().close();
}

// Ends the tab's edits before its file session goes: a save in progress may finish within its
// grace, and is then cancelled, which removes its hidden upload file; closing the session under it
// would leave that file on the server. Each watcher cleans up after itself and leaves the map.
rt::Task<void> end_edits(AppState& st, std::uint32_t id) {
  using namespace std::chrono;
  auto grace = st.edits.with([&](auto& m) {
    steady_clock::duration longest{};
    for (auto& [edit, handle] : m)
      if (handle.term_id == id) {
        handle.stop->store(true);
        longest = std::max(longest, handle.save_grace);
      }
    return longest;
  });
  auto left = [&] {
    return st.edits.with([&](auto& m) {
      return std::ranges::any_of(m, [&](const auto& e) { return e.second.term_id == id; });
    });
  };
  auto wait = [&](steady_clock::duration limit) -> rt::Task<bool> {
    for (auto until = steady_clock::now() + limit; left();) {
      if (steady_clock::now() >= until) co_return false;
      co_await rt::sleep_for(EDIT_END_POLL);
    }
    co_return true;
  };
  if (co_await wait(grace + EDIT_END_POLL)) co_return;
  st.edits.with([&](auto& m) {
    for (auto& [edit, handle] : m)
      if (handle.term_id == id) handle.cancel->store(true);
  });
  co_await wait(EDIT_CANCEL_LIMIT);
}

}  // namespace

rt::Task<void> close_term(std::shared_ptr<AppState> st, std::uint32_t id) {
  // Taken out under the lock, released after it: a last Output reference closes its log file.
  std::shared_ptr<Output> output = st->outputs.with([&](auto& m) {
    auto node = m.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
  });
  output.reset();
  st->tab_sessions.with([&](auto& m) { m.erase(id); });
  st->tab_reach.with([&](auto& m) { m.erase(id); });
  co_await end_edits(*st, id);
  co_await close_files(*st, id);
  std::optional<Term> term = st->terms.with([&](auto& m) -> std::optional<Term> {
    auto node = m.extract(id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  });
  // Closing the transport ends a write in progress; the writer's thread then ends.
  auto stop_writer = [&] {
    std::shared_ptr<TabWriter> writer = st->writers.with([&](auto& m) -> std::shared_ptr<TabWriter> {
      auto node = m.extract(id);
      return node ? std::move(node.mapped()) : nullptr;
    });
    if (writer) writer->stop();
  };
  // A session that opened while this close ran has found the tab still there and was kept; it
  // goes now.
  co_await close_files(*st, id);
  if (!term) {
    stop_writer();
    co_return;
  }
  if (auto* pty = std::get_if<std::shared_ptr<term::LocalPty>>(&*term)) {
    if (*pty) (*pty)->kill();
    stop_writer();
  } else if (auto* tr = std::get_if<std::shared_ptr<term::Transport>>(&*term)) {
    if (*tr) (*tr)->close();
    stop_writer();
  } else if (auto* sh = std::get_if<SshTerm>(&*term)) {
    // The close goes past a full queue: closing must not wait on a shell that reads nothing.
    sh->sender.send_last(ssh::ShellCmd{ssh::ShellCmd::Close{}});
    std::shared_ptr<ssh::SshConnection> conn = std::move(sh->connection);
    sh->sender.reset();
    // Its I/O thread ends with the last reference, which a finishing file task may hold a moment longer.
    if (conn) co_await conn->disconnect();
  } else if (auto* ftp = std::get_if<std::shared_ptr<ftp::FtpClient>>(&*term)) {
    // QUIT now; a transfer still running keeps its own connection until it ends.
    if (*ftp) {
      Files files(std::move(*ftp));
      co_await files.close();
    }
  }
}

OpenTicket::OpenTicket(std::shared_ptr<AppState> st, std::optional<std::uint32_t> id)
    : st_(std::move(st)), key_(st_->next_open.fetch_add(1)), cancel_(std::make_shared<rt::Signal>()),
      token_(st_->activity->hold()) {
  st_->opening.with([&](auto& m) { m.emplace(key_, PendingOpen{id, cancel_}); });
}

OpenTicket::~OpenTicket() { finish(); }

rt::Task<void> OpenTicket::cancelled() const { return rt::Signal::wait(cancel_); }

bool OpenTicket::finish() {
  if (!left_) {
    left_ = true;
    // The check and the leaving are one step under the registry's lock: a cancel either comes
    // before it (and is seen here) or finds the open gone (and the tab registered).
    st_->opening.with([&](auto& m) { m.erase(key_); });
  }
  return cancel_->fired();
}

void cancel_opens(AppState& st) {
  st.opening.with([](auto& m) {
    for (auto& [key, open] : m) open.cancel->fire();
  });
}

void cancel_open(AppState& st, std::uint32_t id) {
  st.opening.with([id](auto& m) {
    for (auto& [key, open] : m)
      if (open.id == id) open.cancel->fire();
  });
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
