// The Telnet negotiation state machine of a passive client (RFC 854, 1073, 1091): fed the bytes the
// server sends, it returns the plain data for the terminal and the answers to send back. No I/O here.
#pragma once
#include <bitset>
#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace zd::term::telnet {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t OPT_ECHO = 1, OPT_SGA = 3, OPT_TTYPE = 24, OPT_NAWS = 31;
constexpr std::uint8_t TTYPE_IS = 0, TTYPE_SEND = 1;

// The terminal type we answer with.
constexpr const char* TERMINAL_TYPE = "xterm-256color";
// A longer subnegotiation is cut to this many bytes; the rest is dropped.
constexpr std::size_t SUB_LIMIT_BYTES = 512;

struct Decoded {
  Bytes data;     // for the terminal
  Bytes answers;  // to send back to the server
};

class Codec {
 public:
  Codec(std::uint16_t cols, std::uint16_t rows) : cols_(cols), rows_(rows) {}

  // Keeps its state between calls, so a command split across reads is handled.
  Decoded decode(ByteView in);

  void set_size(std::uint16_t cols, std::uint16_t rows) {
    cols_ = cols;
    rows_ = rows;
  }
  // IAC SB NAWS <cols> <rows> IAC SE with the stored size.
  Bytes naws_report() const;

  bool local(std::uint8_t opt) const { return local_[opt]; }    // we agreed to perform it (sent WILL)
  bool remote(std::uint8_t opt) const { return remote_[opt]; }  // the server performs it (sent DO)

 private:
  enum class State : std::uint8_t { Data, AfterCr, AfterIac, Option, Sub, SubIac };
  void negotiate(std::uint8_t opt, Bytes& answers);

  Bytes sub_;
  std::bitset<256> local_;
  std::bitset<256> remote_;
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::uint16_t cols_, rows_;
};

// The user's input as sent: IAC doubled, a CR not followed by LF in the same input sent as CR NUL.
Bytes encode(ByteView input);
// What the tab shows of the user's input while the server does not echo.
Bytes local_echo(ByteView input);

}  // namespace zd::term::telnet
