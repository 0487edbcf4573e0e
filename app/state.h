// The one shared state of the application: the vault, the open tabs with their output sinks and
// the per-process maps. Each map has its own mutex; no road holds two of them at once, and the
// vault mutex is never taken while a map lock is held.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/output.h"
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
}

// One open tab in one of its four forms.
struct SshTerm {
  ssh::Sender<ssh::ShellCmd> sender;  // the shell ends when every copy is gone
  std::shared_ptr<ssh::SshConnection> connection;
};
using Term = std::variant<std::shared_ptr<term::LocalPty>, std::shared_ptr<term::Transport>,
                          std::shared_ptr<ftp::FtpClient>, SshTerm>;

// The file-browser handle of a tab, the transfer queue and running edits and tunnels belong to
// the file and tunnel features; they start empty.
struct Files {};
struct Queue {
  std::uint32_t next_id = 1;
  std::uint32_t limit = 3;  // transfers at once
};
struct EditHandle {};
struct RunningTunnel {};
struct Enrolment {};

// The sync status shown to the interface.
struct SyncUi {
  bool running = false;
  std::uint64_t last_pulled = 0, last_pushed = 0, last_conflicts = 0, last_invalid = 0, last_skipped = 0;
  std::optional<std::string> last_error;
  bool rotation_pending = false;
  Json pending_joins = Json::array();
  OJson to_json() const;
};

using HostKeyAnswer = rt::OneShot<bool>;
using CodeAnswer = rt::OneShot<std::optional<std::vector<std::string>>>;

struct AppState {
  std::filesystem::path vault_path;
  // Present when a vault file exists; taken out while an unlock derives keys.
  Guarded<std::shared_ptr<vault::Vault>> vault;
  Guarded<std::map<std::uint32_t, Term>> terms;
  Guarded<std::map<std::uint32_t, std::string>> tab_sessions;
  Guarded<std::map<std::uint32_t, std::shared_ptr<Output>>> outputs;
  Guarded<std::set<std::uint32_t>> detached;
  rt::AsyncMutex files_mutex;  // held across awaits while a file session opens or closes
  std::map<std::uint32_t, Files> files;
  Guarded<Queue> queue;
  Guarded<std::map<std::uint32_t, EditHandle>> edits;
  rt::Notify sync_notify;
  Guarded<SyncUi> sync_status;
  Guarded<std::optional<Enrolment>> enrolment;
  rt::AsyncMutex tunnels_mutex;
  std::map<std::string, RunningTunnel> tunnels;
  Guarded<std::map<std::string, HostKeyAnswer>> hostkey_requests;
  Guarded<std::map<std::string, CodeAnswer>> code_requests;
  std::atomic<std::uint32_t> next_tab_id{1};
  std::atomic<std::uint32_t> edit_counter{1};

  // Opens the vault file when it exists; a file that cannot be opened leaves no vault (the
  // reason goes to standard error).
  static std::shared_ptr<AppState> create(std::filesystem::path vault_path);
  // Ids start at 1 and are never reused within a run.
  std::uint32_t take_tab_id() { return next_tab_id.fetch_add(1); }
};

}  // namespace zd
