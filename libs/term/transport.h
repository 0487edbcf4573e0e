// What every terminal transport that is not an SSH shell shares: the writer interface a tab keeps,
// the error whose text is the user's sentence, and the two callbacks a reader thread reports through.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/bytes.h"

namespace zd::term {

class TermError {
 public:
  enum class Kind { Pty, Message };

  // A failure of the pseudo-terminal or of a system call under it; shown as "pty error: <cause>".
  static TermError pty(std::string cause) { return TermError(Kind::Pty, std::move(cause)); }
  // A validation or connection failure of Telnet or serial; shown as it is.
  static TermError message(std::string text) { return TermError(Kind::Message, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string text() const { return kind_ == Kind::Pty ? "pty error: " + cause_ : cause_; }

 private:
  TermError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::string cause_;
};

template <class T = void>
using TermResult = std::expected<T, TermError>;

// One chunk of output, called from the reader thread once per read, in order.
using OnData = std::function<void(Bytes)>;
// Called exactly once from the reader thread, after the last OnData.
using OnExit = std::function<void()>;

// A connection a tab writes to, resizes and closes (Telnet, serial).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual TermResult<> write(ByteView data) = 0;
  // Columns first. Lines without a window size keep this default.
  virtual TermResult<> resize(std::uint16_t cols, std::uint16_t rows) {
    (void)cols;
    (void)rows;
    return {};
  }
  // Ends the connection; the reader thread notices, calls OnExit and ends.
  virtual void close() = 0;
};

}  // namespace zd::term
