// The life of a terminal tab in AppState: registering it under its id, the "term-exit" event that
// ends its stream, its log file, and closing it again. Map locks are taken one at a time, in the
// order outputs, terms, tab-to-saved-connection when opening, and outputs, tab-to-saved-connection,
// edits, file sessions, terms when closing; the vault mutex is never held with any of them.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/state.h"
#include "rt/runtime.h"
#include "shell/shell.h"
#include "term/transport.h"

namespace zd::commands {

// Payload of "term-exit": {"id", "code"}; the code is the SSH server's exit status or null.
OJson term_exit_payload(std::uint32_t id, std::optional<std::uint32_t> code);
void emit_term_exit(shell::App& app, std::uint32_t id, std::optional<std::uint32_t> code);

// The callbacks of a local, Telnet or serial tab's reader thread: each chunk into the tab's Output,
// the end as "term-exit". They hold a token of the tab activity until the reader lets them go.
struct ReaderCallbacks {
  term::OnData on_data;
  term::OnExit on_exit;
};
ReaderCallbacks reader_callbacks(shell::App& app, AppState& st, std::shared_ptr<Output> out, std::uint32_t id);

// Registers an open tab; each map's lock is taken alone. An entry already under the id is replaced.
// A local, Telnet or serial tab gets its writer here.
void register_tab(AppState& st, std::uint32_t id, std::shared_ptr<Output> output, std::optional<Term> term,
                  std::optional<std::string> session_id = std::nullopt);

// Closes one tab completely and never fails; an unknown id does nothing. The output goes first (a
// log still open is closed with its last reference), then the saved-connection link, the file
// session, and last the terminal or connection itself.
rt::Task<void> close_term(std::shared_ptr<AppState> st, std::uint32_t id);

// An open in flight, from its start until its tab is registered. Locking the vault cancels every
// open in flight, closing a tab id cancels the open that took it; the open then answers "cancelled",
// and one that had already made its connection closes it again.
class OpenTicket {
 public:
  explicit OpenTicket(std::shared_ptr<AppState> st, std::optional<std::uint32_t> id = std::nullopt);
  ~OpenTicket();
  OpenTicket(const OpenTicket&) = delete;
  OpenTicket& operator=(const OpenTicket&) = delete;

  // Completes when the open is cancelled; raced against the connect.
  rt::Task<void> cancelled() const;
  // Leaves the registry; true when the open was cancelled before, and the caller undoes what it
  // made (its tab is registered by then, so a lock that cancels first and closes tabs next misses
  // nothing).
  bool finish();

 private:
  std::shared_ptr<AppState> st_;
  std::uint64_t key_;
  std::shared_ptr<rt::Signal> cancel_;
  std::shared_ptr<TabActivity::Token> token_;
  bool left_ = false;
};

// The answer of an open that was cancelled.
inline constexpr std::string_view OPEN_CANCELLED = "cancelled";

// Cancels every open in flight.
void cancel_opens(AppState& st);
// Cancels the open in flight that took tab id `id`, if there is one.
void cancel_open(AppState& st, std::uint32_t id);

// Terminal logs live in $XDG_STATE_HOME/Zavik Deck/logs, or ~/.local/state/Zavik Deck/logs; the last
// folder is made private (0700).
std::expected<std::filesystem::path, std::string> log_folder();
// The tab title as it appears in a log file name: letters, digits and "_" kept, everything else "-",
// dashes trimmed at both ends, at most 40 characters, "terminal" when nothing is left.
std::string log_title(std::string_view name);

// The longest cleaned title in a log file name, in characters.
constexpr std::size_t LOG_TITLE_MAX_CHARS = 40;

}  // namespace zd::commands
