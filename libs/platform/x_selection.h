// Reading what another program offers on an X selection (the clipboard, the primary selection) with
// two bounds the toolkit does not give: one deadline for the whole read, and a size past which the
// transfer is dropped as soon as it shows (the announced size, or the piece that would pass it).
// Each read opens a connection of its own to the display, so it waits for no main loop; a selection
// that this process owns is answered by its main loop, so a read from the main thread finds none.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::platform::xsel {

enum class Outcome {
  Ok,
  Absent,    // no owner, or it has nothing of that kind
  TooBig,    // more than the bound: not read
  TimedOut,  // no answer, or not all of it, by the deadline
  NoDisplay,
  NotUtf8,   // text that is not valid UTF-8: not read
  Nul,       // text with a NUL before its end: not read, rather than cut there
};

struct Got {
  Outcome outcome = Outcome::Absent;
  std::string data;     // with Ok
  bool as_asked = false;  // with Ok: the owner labelled the data as the target asked for
};

using Deadline = std::chrono::steady_clock::time_point;

// One connection for the reads of one question (the targets, then the data of one of them).
class Reader {
 public:
  // None without an X display. `selection` is the atom's name: "CLIPBOARD" or "PRIMARY".
  static std::unique_ptr<Reader> open(std::string_view selection);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The names of the targets the owner offers (at most a few thousand); none on any failure.
  std::optional<std::vector<std::string>> targets(Deadline deadline);
  Got read(std::string_view target, std::size_t max_bytes, Deadline deadline);

  struct Conn;

 private:
  explicit Reader(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> c_;
};

// The selection's text as valid UTF-8, at most `max_bytes` of it: UTF8_STRING, else STRING
// (Latin-1) converted. Text that is not valid UTF-8, or holds a NUL, is not read and says which;
// NULs at the very end are a terminator some programs add, and are dropped.
Got read_text(std::string_view selection, std::size_t max_bytes, std::chrono::milliseconds timeout);

}  // namespace zd::platform::xsel
