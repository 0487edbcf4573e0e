// A local program (the user's login shell, or mosh) on a pseudo-terminal. Input, resizing and killing
// never wait for one another; one reader thread per terminal hands output on and reports the end.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "term/transport.h"

namespace zd::term {

struct SpawnSpec {
  std::optional<std::string> program;  // absent: the user's login shell
  std::vector<std::string> args;       // ignored without `program`
  // Defaults: each is set for the child only when our own environment lacks that name.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;  // absent: $HOME when set, else our own working folder
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

namespace detail {
struct PtyShared;
}

class LocalPty {
 public:
  // Starts the child and its reader thread. The result is shared: dropping the last reference kills
  // the child.
  static TermResult<std::shared_ptr<LocalPty>> spawn(const SpawnSpec& spec, OnData on_data, OnExit on_exit);

  ~LocalPty();
  LocalPty(const LocalPty&) = delete;
  LocalPty& operator=(const LocalPty&) = delete;

  // Writes all of `data`. Refused once the child side is gone or the child was killed.
  TermResult<> write(ByteView data);
  // Columns first; pixel sizes are always 0.
  TermResult<> resize(std::uint16_t cols, std::uint16_t rows);
  // Ends the child (hang-up, then a hard kill if it lingers) and the reader thread; never fails.
  void kill();

 private:
  explicit LocalPty(std::shared_ptr<detail::PtyShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PtyShared> shared_;
};

// The program run when `SpawnSpec::program` is absent: $SHELL when set to valid text, else the first
// of /bin/zsh, /bin/bash that exists, else /bin/sh.
std::string login_shell();

}  // namespace zd::term
