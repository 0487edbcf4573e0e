// The input side of a local, Telnet or serial tab. Its writes block (a program that does not read
// its input, a peer that stops reading, a line held by flow control), so they run in order on a
// thread of the tab's own, started with the first write; the command that writes only awaits the
// answer and never holds a worker of the runtime. Closing the transport ends a write in progress,
// and stopping the writer then ends its thread.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/core/state.h"
#include "base/bytes.h"
#include "rt/runtime.h"
#include "term/transport.h"

namespace zd::commands {

class TabWriter {
 public:
  using WriteFn = std::function<term::TermResult<>(ByteView)>;
  TabWriter(WriteFn write, std::shared_ptr<TabActivity> activity);
  ~TabWriter();
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  // Written after every earlier write; the transport's failure, if any.
  rt::Task<term::TermResult<>> write(Bytes data);
  // No more writes; the thread ends once those queued have returned.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zd::commands
