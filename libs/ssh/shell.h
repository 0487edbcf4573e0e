// The interactive shell of an SSH tab: commands go in through one bounded queue, output and the
// end come back through another.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "ssh/queue.h"

namespace zd::ssh {

// Entries each shell queue holds; a full queue makes its sender wait.
constexpr std::size_t SHELL_QUEUE_CAPACITY = 256;
// The channel text of a terminal whose command the server would not run.
constexpr const char* COMMAND_REFUSED = "the server refused to run a command on a terminal";

struct ShellCmd {
  struct Data {
    Bytes bytes;
  };
  struct Resize {
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
  };
  struct Close {};
  std::variant<Data, Resize, Close> v;
};

struct ShellEvent {
  struct Data {
    Bytes bytes;  // standard output and error alike, one event per message received
  };
  struct Exit {
    std::optional<std::uint32_t> status;  // the last one the server reported
  };
  std::variant<Data, Exit> v;
};

struct Shell {
  Sender<ShellCmd> commands;
  Receiver<ShellEvent> events;
};

// What a remote command printed (at most EXEC_OUTPUT_LIMIT bytes, as UTF-8 with U+FFFD for
// invalid sequences) and the exit status it reported, if any. `cut` says it printed more, which was
// dropped: a reader that finds nothing in `text` can tell why.
struct ExecOutput {
  std::string text;
  std::optional<std::uint32_t> status;
  bool cut = false;
  // Standard output alone, under the same bound: what a command printed for a reader, apart from
  // what a login file's tracing or warnings put on standard error.
  std::string out;
  bool out_cut = false;
  // The time-out came before the command ended, after it had printed: the above is what came until
  // then. A command that printed nothing by its time-out fails with EXEC_TIMED_OUT instead.
  bool timed_out = false;
};

constexpr std::size_t EXEC_OUTPUT_LIMIT = 65536;
// The channel text of a remote command that did not end within its time-out and printed nothing.
constexpr const char* EXEC_TIMED_OUT = "the command timed out";

}  // namespace zd::ssh
