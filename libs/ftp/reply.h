// FTP replies as the server sends them, read line by line, and the passive-mode answers that carry
// a data port. Pure functions over text: the fuzz target drives them directly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::ftp {

struct Reply {
  int code = 0;                    // 100 to 599
  std::vector<std::string> lines;  // as received, without line ends

  bool preliminary() const { return code >= 100 && code < 200; }
  bool positive() const { return code >= 200 && code < 400; }
  // The reply's words without the codes, as the bytes came (a folder name in a 257 answer).
  std::string words() const;
  // The same for reading: lossy UTF-8, white space trimmed.
  std::string text() const;
  // The words on one line for a sentence: control characters as spaces, the invisible ones that
  // reorder or hide what a reader sees dropped (shown_words), at most a few hundred bytes.
  std::string said() const;
  // The whole reply so: its code and said().
  std::string shown() const;
};

// Collects the lines of one reply: "123 text", or "123-text" ... "123 text" across several lines.
class ReplyReader {
 public:
  enum class Step { More, Done, Bad };
  static constexpr std::size_t MAX_LINES = 2000;
  // Adds one line (without its line end). Done: `reply()` is complete; Bad: not an FTP reply.
  Step add(std::string_view line);
  const Reply& reply() const { return reply_; }

 private:
  Reply reply_;
  bool started_ = false;
};

// Replies on the control connection are a Telnet stream: IAC IAC stands for one 0xFF byte (vsftpd
// doubles it), option requests are refused, other Telnet commands carry no text. Bytes in, the reply
// text out; the refusals to send back are collected for the caller.
class TelnetIn {
 public:
  // Telnet commands between two line ends beyond this are no FTP server's doing: a peer could
  // otherwise keep us reading without end while nothing reaches a reply.
  static constexpr std::size_t MAX_COMMAND_BYTES = 4096;
  // Appends the text bytes of `in` to `text` and the refusals owed to `answer`. False once the
  // commands since the last line end pass the limit.
  bool feed(std::string_view in, std::string& text, std::string& answer);
  // Not inside a command (nothing held back that belongs to the stream before this point).
  bool idle() const { return state_ == State::Text; }

 private:
  enum class State : std::uint8_t { Text, Command, Option, Sub, SubCommand };
  State state_ = State::Text;
  unsigned char verb_ = 0;
  std::size_t dropped_ = 0;
};

// What a reply code means, for a refusal that carries no words of its own.
std::string_view describe_code(int code);

// The port of a 229 answer to EPSV: "... (|||6446|)"; none when the text holds no valid port.
std::optional<std::uint16_t> epsv_port(std::string_view text);
// The port of a 227 answer to PASV: "... (h1,h2,h3,h4,p1,p2)". The address in it is not used:
// data connections go to the control connection's peer.
std::optional<std::uint16_t> pasv_port(std::string_view text);

}  // namespace zd::ftp
