// The one shared state of the application: the vault, the open tabs with their output sinks and
// the per-process maps. Each map has its own mutex; no road holds two of them at once, and the
// vault mutex is never taken while a map lock is held.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/core/files.h"
#include "app/core/output.h"
#include "app/core/queue.h"
#include "base/secret.h"
#include "base/guarded.h"
#include "base/json.h"
#include "rt/sync.h"
#include "ssh/shell.h"

namespace zd {
namespace vault {
class Vault;
}
namespace term {
class LocalPty;
class Transport;
}  // namespace term
namespace ftp {
class FtpClient;
}
namespace ssh {
class SshConnection;
class Supervised;
}  // namespace ssh
namespace commands {
class TabWriter;
}
namespace sync {
struct PendingJoin;
}
namespace sync_client {
struct Identity;
}

// One open tab in one of its four forms.
struct SshTerm {
  ssh::Sender<ssh::ShellCmd> sender;  // the shell ends when every copy is gone
  std::shared_ptr<ssh::SshConnection> connection;
};
using Term = std::variant<std::shared_ptr<term::LocalPty>, std::shared_ptr<term::Transport>,
                          std::shared_ptr<ftp::FtpClient>, SshTerm>;

// One edit in place while its watcher runs: the watcher holds the other end of both flags.
struct EditHandle {
  std::shared_ptr<std::atomic<bool>> stop;    // end the edit
  std::shared_ptr<std::atomic<bool>> force;   // upload the next change over a remote one
  std::shared_ptr<std::atomic<bool>> cancel;  // stop the upload in progress (its hidden file goes)
  std::uint32_t term_id = 0;
  // How long closing its tab lets an upload in progress finish before cancelling it.
  std::chrono::steady_clock::duration save_grace{};
};
// How long a cancelled save may take to stop (an SFTP request that gets no answer fails within 10 s).
inline constexpr auto EDIT_CANCEL_LIMIT = std::chrono::seconds(15);
// A saved tunnel from tunnel_start until it is stopped: while the start is still connecting the id
// is only reserved (no supervisor yet), so a second start of it is refused.
struct RunningTunnel {
  std::shared_ptr<ssh::Supervised> supervised;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);  // stopped while starting
};

// The sync status shown to the interface.
struct SyncUi {
  bool running = false;
  std::uint64_t last_pulled = 0, last_pushed = 0, last_conflicts = 0, last_invalid = 0, last_skipped = 0;
  std::optional<std::string> last_error;
  bool rotation_pending = false;
  Json pending_joins = Json::array();
  // What sync_status last read from the vault, answered while a key derivation holds the vault.
  std::optional<OJson> vault_part;
  OJson to_json() const;
};

// What reports to the application from outside the command tasks: the reader threads of local,
// Telnet and serial tabs, SSH output pumps, tab writers and opens in flight. Each holds a token
// while it may still reach the application; at quit the application waits for the tokens to go,
// then closes the gate, after which nothing left reaches it.
class TabActivity : public std::enable_shared_from_this<TabActivity> {
 public:
  class Token {
   public:
    explicit Token(std::shared_ptr<TabActivity> a) : a_(std::move(a)) {}
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    std::shared_ptr<TabActivity> a_;
  };
  std::shared_ptr<Token> hold();
  // Runs `fn` unless the gate is closed; the gate does not close while it runs.
  template <class F>
  void if_open(F&& fn) {
    std::lock_guard l(gate_);
    if (open_) fn();
  }
  // True when every token was gone within `limit`.
  bool wait_idle(std::chrono::steady_clock::duration limit);
  void close_gate();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t live_ = 0;
  std::mutex gate_;
  bool open_ = true;
};

// An open of a tab in flight: a connect that has not yet registered its tab. Locking the vault
// or closing its tab id cancels it; an open that finishes after that undoes what it made.
struct PendingOpen {
  std::optional<std::uint32_t> id;  // when the kind takes its id before connecting
  std::shared_ptr<rt::Signal> cancel;
};

using HostKeyAnswer = rt::OneShot<bool>;
// Codes travel as Secrets: an answer that comes late, or that nobody takes, is wiped when it goes.
using CodeAnswer = rt::OneShot<std::optional<std::vector<Secret>>>;

// Set by start-up before anything else when started with "--background-host"; never changed after.
inline std::atomic<bool> BACKGROUND_HOST{false};

struct AppState {
  std::filesystem::path vault_path;
  // Present when a vault file exists; taken out while an unlock derives keys.
  Guarded<std::shared_ptr<vault::Vault>> vault;
  Guarded<std::map<std::uint32_t, Term>> terms;
  Guarded<std::map<std::uint32_t, std::string>> tab_sessions;
  // The server each SSH and FTP tab reached.
  Guarded<std::map<std::uint32_t, Reach>> tab_reach;
  Guarded<std::map<std::uint32_t, std::shared_ptr<Output>>> outputs;
  Guarded<std::set<std::uint32_t>> detached;
  // A terminal on its way to another window, by tab id: where the keyboard was when the move was
  // asked for. The window it comes to takes the keyboard only while nothing has moved it since.
  struct MoveAsked {
    std::string from;
    std::uint64_t keyboard_changes = 0;
    std::uint64_t presses = 0;
    std::uint64_t presses_away = 0;
    std::uint64_t moves = 0;
    // The page said the keys went elsewhere in it (or the vault locked), and not yet that they
    // are back on the moving terminal.
    bool elsewhere = false;
  };
  Guarded<std::map<std::uint32_t, MoveAsked>> moves_asked;
  // The window each moved terminal's last attach gave the keyboard to, until its page asks.
  Guarded<std::map<std::uint32_t, std::string>> keyboard_brought;
  std::atomic<std::uint64_t> moves_started{0};
  rt::AsyncMutex files_mutex;  // held across awaits while a file session opens or closes
  std::map<std::uint32_t, Files> files;
  Guarded<Queue> queue;
  // The revision of the last view of each transfer sent to the interface.
  Guarded<std::map<std::uint32_t, std::uint64_t>> transfer_sent;
  // Transfer jobs' logs kept in the data folder (none kept when it has none).
  std::shared_ptr<JobLogs> job_logs;
  // Transfer tasks that have not ended yet.
  std::atomic<int> transfers_alive{0};
  // The application is quitting: every job not done is given up by the quit, not by the person.
  std::atomic<bool> transfers_quit{false};
  Guarded<std::map<std::uint32_t, EditHandle>> edits;
  rt::Notify sync_notify;
  Guarded<SyncUi> sync_status;
  // The join in progress, at most one; join_poll holds the mutex across its request.
  rt::AsyncMutex join_mutex;
  std::shared_ptr<sync::PendingJoin> pending_join;  // under join_mutex
  // A first-device registration the server took but the vault could not store (it locked
  // meanwhile); the next set-up stores it instead of registering again. Under join_mutex.
  std::shared_ptr<sync_client::Identity> registered;
  // Held by every sync run and every key change for their whole length, so that neither stores its
  // sync state over the other's.
  rt::AsyncMutex sync_gate;
  // Set when the application quits: every sync request under way ends and none starts.
  std::shared_ptr<std::atomic<bool>> sync_quit = std::make_shared<std::atomic<bool>>(false);
  rt::AsyncMutex tunnels_mutex;
  std::map<std::string, RunningTunnel> tunnels;
  Guarded<std::map<std::string, HostKeyAnswer>> hostkey_requests;
  Guarded<std::map<std::string, CodeAnswer>> code_requests;
  std::atomic<std::uint32_t> next_tab_id{1};
  std::atomic<std::uint32_t> edit_counter{1};
  // The input side of each local, Telnet and serial tab.
  Guarded<std::map<std::uint32_t, std::shared_ptr<commands::TabWriter>>> writers;
  Guarded<std::map<std::uint64_t, PendingOpen>> opening;
  std::atomic<std::uint64_t> next_open{1};
  std::shared_ptr<TabActivity> activity = std::make_shared<TabActivity>();
  // The web data store of the main window, shared by the windows made later; none for the default.
  std::optional<std::array<std::uint8_t, 16>> webview_store;

  // Opens the vault file when it exists; a file that cannot be opened leaves no vault (the
  // reason goes to standard error).
  static std::shared_ptr<AppState> create(std::filesystem::path vault_path);
  // Ids start at 1 and are never reused within a run.
  std::uint32_t take_tab_id() { return next_tab_id.fetch_add(1); }
};

}  // namespace zd
