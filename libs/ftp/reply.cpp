#include "ftp/reply.h"

#include <charconv>

#include "base/peer_words.h"
#include "base/unicode.h"

namespace zd::ftp {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that starts one ("123 " or "123-" or a bare "123"), else none.
std::optional<int> code_of(std::string_view line, char* sep) {
  if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2])) return std::nullopt;
  if (line[0] < '1' || line[0] > '5') return std::nullopt;
  char s = line.size() > 3 ? line[3] : ' ';
  if (s != ' ' && s != '-') return std::nullopt;
  *sep = s;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

ReplyReader::Step ReplyReader::add(std::string_view line) {
  char sep = 0;
  std::optional<int> code = code_of(line, &sep);
  if (!started_) {
    if (!code) return Step::Bad;
    started_ = true;
    reply_.code = *code;
    reply_.lines.emplace_back(line);
    return sep == ' ' ? Step::Done : Step::More;
  }
  if (reply_.lines.size() >= MAX_LINES) return Step::Bad;
  reply_.lines.emplace_back(line);
  // Inner lines may start with anything, even another code; only "<same code> " ends the reply.
  if (code && *code == reply_.code && sep == ' ') return Step::Done;
  return Step::More;
}

std::string Reply::words() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    char sep = 0;
    if (code_of(l, &sep)) l.remove_prefix(std::min<std::size_t>(4, l.size()));
    if (i) out += '\n';
    out += l;
  }
  return out;
}

std::string Reply::text() const { return std::string(unicode::trim(unicode::lossy(words()))); }

std::string Reply::said() const {
  constexpr std::size_t MAX = 300;
  std::string words = shown_words(text(), MAX + 1, Controls::AsSpace);
  if (words.size() > MAX) {
    std::size_t cut = MAX;
    while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) --cut;
    words = words.substr(0, cut) + "...";
  }
  return words;
}

std::string Reply::shown() const {
  std::string words = said();
  std::string out = std::to_string(code);
  if (!words.empty()) out += " " + words;
  return out;
}

bool TelnetIn::feed(std::string_view in, std::string& text, std::string& answer) {
  constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
  // Command codes start at SE; a server that does not double 0xFF may send it before any other
  // byte, which then stays text rather than eat a byte of a name.
  constexpr unsigned char FIRST_COMMAND = SE;
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::Text:
        if (b == IAC) {
          state_ = State::Command;
          continue;
        }
        text += ch;
        if (ch == '\n') dropped_ = 0;
        continue;
      case State::Command:
        state_ = State::Text;
        if (b == IAC) {
          text += ch;
          continue;
        }
        if (b < FIRST_COMMAND) {
          text += static_cast<char>(IAC);
          text += ch;
          if (ch == '\n') dropped_ = 0;
          continue;
        }
        dropped_ += 2;
        if (b >= WILL) {
          state_ = State::Option;
          verb_ = b;
        } else if (b == SB) {
          state_ = State::Sub;
        }
        break;
      case State::Option:
        ++dropped_;
        state_ = State::Text;
        // We offer no option and want none; WONT and DONT agree already and need no answer.
        if (verb_ == DO || verb_ == WILL) {
          answer += static_cast<char>(IAC);
          answer += static_cast<char>(verb_ == DO ? WONT : DONT);
          answer += ch;
        }
        break;
      case State::Sub:
        ++dropped_;
        if (b == IAC) state_ = State::SubCommand;
        break;
      case State::SubCommand:
        ++dropped_;
        state_ = b == SE ? State::Text : State::Sub;
        break;
    }
    if (dropped_ > MAX_COMMAND_BYTES) return false;
  }
  return true;
}

std::string_view describe_code(int code) {
  switch (code) {
    case 110: return "Restart marker reply";
    case 120: return "Service ready in a few minutes";
    case 125: return "Data connection already open; transfer starting";
    case 150: return "File status okay; about to open data connection";
    case 200: return "Command okay";
    case 202: return "Command not implemented, superfluous at this site";
    case 211: return "System status, or system help reply";
    case 212: return "Directory status";
    case 213: return "File status";
    case 214: return "Help message";
    case 215: return "NAME system type";
    case 220: return "Service ready for new user";
    case 221: return "Service closing control connection";
    case 225: return "Data connection open; no transfer in progress";
    case 226: return "Closing data connection";
    case 227: return "Entering Passive Mode";
    case 229: return "Entering Extended Passive Mode";
    case 230: return "User logged in, proceed";
    case 234: return "Security data exchange complete";
    case 250: return "Requested file action okay, completed";
    case 257: return "Pathname created";
    case 331: return "User name okay, need password";
    case 332: return "Need account for login";
    case 350: return "Requested file action pending further information";
    case 421: return "Service not available, closing control connection";
    case 425: return "Can't open data connection";
    case 426: return "Connection closed; transfer aborted";
    case 430: return "Invalid username or password";
    case 450: return "Requested file action not taken";
    case 451: return "Requested action aborted: local error in processing";
    case 452: return "Requested action not taken: insufficient storage space in system";
    case 500: return "Syntax error, command unrecognized";
    case 501: return "Syntax error in parameters or arguments";
    case 502: return "Command not implemented";
    case 503: return "Bad sequence of commands";
    case 504: return "Command not implemented for that parameter";
    case 522: return "Network protocol not supported";
    case 530: return "Not logged in";
    case 532: return "Need account for storing files";
    case 534: return "Request denied for policy reasons";
    case 550: return "Requested action not taken: file unavailable";
    case 551: return "Requested action aborted: page type unknown";
    case 552: return "Requested file action aborted: exceeded storage allocation";
    case 553: return "Requested action not taken: file name not allowed";
    default: break;
  }
  return "Unknown reply code";
}

std::optional<std::uint16_t> epsv_port(std::string_view text) {
  std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view in = text.substr(open + 1);
  // (<d><d><d><port><d>) with one delimiter character, printable and not a digit.
  if (in.size() < 5) return std::nullopt;
  char d = in[0];
  if (digit(d) || d < 33 || d > 126 || in[1] != d || in[2] != d) return std::nullopt;
  in.remove_prefix(3);
  std::size_t end = in.find(d);
  if (end == std::string_view::npos || end == 0 || end > 5) return std::nullopt;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(in.data(), in.data() + end, port);
  if (ec != std::errc() || p != in.data() + end || port == 0 || port > 65535) return std::nullopt;
  if (end + 1 >= in.size() || in[end + 1] != ')') return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> pasv_port(std::string_view text) {
  // The first run of six comma-separated numbers after the code.
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (!digit(text[start]) || (start > 0 && digit(text[start - 1]))) continue;
    unsigned v[6];
    std::size_t at = start;
    int n = 0;
    for (; n < 6; ++n) {
      auto [p, ec] = std::from_chars(text.data() + at, text.data() + text.size(), v[n]);
      if (ec != std::errc() || v[n] > 255) break;
      at = static_cast<std::size_t>(p - text.data());
      if (n < 5) {
        if (at >= text.size() || text[at] != ',') break;
        ++at;
        if (at >= text.size() || !digit(text[at])) break;
      }
    }
    if (n < 6) continue;
    unsigned port = v[4] * 256 + v[5];
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

}  // namespace zd::ftp
