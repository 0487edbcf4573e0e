#include "term/telnet_codec.h"

#include <cstring>

namespace zd::term::telnet {

namespace {

constexpr std::uint8_t NUL = 0, BS = 8, LF = 10, CR = 13, DEL = 127;

void answer(Bytes& out, std::uint8_t verb, std::uint8_t opt) { out.insert(out.end(), {IAC, verb, opt}); }

// Inside a subnegotiation a data byte of 255 is sent twice.
void push_escaped(Bytes& out, std::uint8_t b) {
  out.push_back(b);
  if (b == IAC) out.push_back(IAC);
}

}  // namespace

Bytes Codec::naws_report() const {
  Bytes out{IAC, SB, OPT_NAWS};
  for (std::uint16_t v : {cols_, rows_}) {
    push_escaped(out, static_cast<std::uint8_t>(v >> 8));
    push_escaped(out, static_cast<std::uint8_t>(v & 0xff));
  }
  out.insert(out.end(), {IAC, SE});
  return out;
}

void Codec::negotiate(std::uint8_t opt, Bytes& answers) {
  switch (verb_) {
    case WILL:
      if (opt == OPT_ECHO || opt == OPT_SGA) {
        if (!remote_[opt]) {
          remote_[opt] = true;
          answer(answers, DO, opt);
        }
      } else {
        answer(answers, DONT, opt);
      }
      break;
    case WONT:
      if (remote_[opt]) {
        remote_[opt] = false;
        answer(answers, DONT, opt);
      }
      break;
    case DO:
      if (opt == OPT_SGA || opt == OPT_TTYPE || opt == OPT_NAWS) {
        if (!local_[opt]) {
          local_[opt] = true;
          answer(answers, WILL, opt);
          if (opt == OPT_NAWS) {
            Bytes report = naws_report();
            answers.insert(answers.end(), report.begin(), report.end());
          }
        }
      } else {
        answer(answers, WONT, opt);
      }
      break;
    case DONT:
      if (local_[opt]) {
        local_[opt] = false;
        answer(answers, WONT, opt);
      }
      break;
  }
}

Decoded Codec::decode(ByteView in) {
  Decoded out;
  for (std::uint8_t b : in) {
    switch (state_) {
      case State::AfterCr:
        state_ = State::Data;
        if (b == NUL) break;  // CR NUL is a bare CR
        [[fallthrough]];
      case State::Data:
        if (b == IAC) {
          state_ = State::AfterIac;
        } else {
          out.data.push_back(b);
          if (b == CR) state_ = State::AfterCr;
        }
        break;
      case State::AfterIac:
        if (b == WILL || b == WONT || b == DO || b == DONT) {
          verb_ = b;
          state_ = State::Option;
        } else if (b == SB) {
          sub_.clear();
          state_ = State::Sub;
        } else {
          if (b == IAC) out.data.push_back(IAC);
          state_ = State::Data;  // NOP, GA and the other commands mean nothing to us
        }
        break;
      case State::Option:
        negotiate(b, out.answers);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == IAC)
          state_ = State::SubIac;
        else if (sub_.size() < SUB_LIMIT_BYTES)
          sub_.push_back(b);
        break;
      case State::SubIac:
        if (b == SE) {
          if (sub_.size() >= 2 && sub_[0] == OPT_TTYPE && sub_[1] == TTYPE_SEND) {
            out.answers.insert(out.answers.end(), {IAC, SB, OPT_TTYPE, TTYPE_IS});
            out.answers.insert(out.answers.end(), TERMINAL_TYPE, TERMINAL_TYPE + std::strlen(TERMINAL_TYPE));
            out.answers.insert(out.answers.end(), {IAC, SE});
          }
          sub_.clear();
          state_ = State::Data;
        } else {
          if (b == IAC && sub_.size() < SUB_LIMIT_BYTES) sub_.push_back(IAC);
          state_ = State::Sub;
        }
        break;
    }
  }
  return out;
}

Bytes encode(ByteView input) {
  Bytes out;
  out.reserve(input.size() + 8);
  for (std::size_t i = 0; i < input.size(); ++i) {
    std::uint8_t b = input[i];
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
    if (b == CR && (i + 1 == input.size() || input[i + 1] != LF)) out.push_back(NUL);
  }
  return out;
}

Bytes local_echo(ByteView input) {
  Bytes out;
  for (std::uint8_t b : input) {
    if (b == BS || b == DEL)
      out.insert(out.end(), {BS, ' ', BS});
    else if (b == CR)
      out.insert(out.end(), {CR, LF});
    else if ((b >= 32 && b <= 126) || b >= 128)
      out.push_back(b);
  }
  return out;
}

}  // namespace zd::term::telnet
