// The FTP client's failure: a cancelled transfer, or a sentence for the user. A failure of the
// control connection itself (its socket broke, or the server sent what cannot be read as a reply)
// is marked, so that an operation on the shared connection may reconnect once.
#pragma once
#include <string>
#include <utility>

namespace zd::ftp {

class FtpErr {
 public:
  static FtpErr cancelled() { return FtpErr(Kind::Cancelled, "cancelled"); }
  static FtpErr message(std::string text) { return FtpErr(Kind::Message, std::move(text)); }
  // The server answered with an error reply; `answer` is that reply as shown in a sentence.
  static FtpErr refusal(std::string text, std::string answer = {}) {
    return FtpErr(Kind::Refusal, std::move(text), std::move(answer));
  }
  // The socket failed: "Connection error: " and the system's text.
  static FtpErr connection(const std::string& detail) {
    return FtpErr(Kind::Connection, "Connection error: " + detail);
  }
  static FtpErr connection_errno(int err);
  // The server ended the session (a 421 reply): the connection is gone like a broken socket.
  static FtpErr dropped(std::string text, std::string answer = {}) {
    return FtpErr(Kind::Connection, std::move(text), std::move(answer));
  }
  // The server's bytes are not an FTP reply.
  static FtpErr bad_syntax() { return FtpErr(Kind::Connection, "Response contains an invalid syntax"); }
  static FtpErr secure(const std::string& detail) { return FtpErr(Kind::Message, "Secure error: " + detail); }
  static FtpErr bad_address(const std::string& what) { return FtpErr(Kind::Message, "Invalid address: " + what); }

  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  // The control connection is gone or confused: worth one fresh connection.
  bool connection_lost() const { return kind_ == Kind::Connection; }
  bool is_refusal() const { return kind_ == Kind::Refusal; }
  const std::string& text() const { return text_; }
  // The server's reply this failure is, code and words on one line; empty when none came.
  const std::string& answer() const { return answer_; }

 private:
  enum class Kind { Message, Cancelled, Connection, Refusal };
  FtpErr(Kind k, std::string t, std::string a = {}) : kind_(k), text_(std::move(t)), answer_(std::move(a)) {}
  Kind kind_;
  std::string text_;
  std::string answer_;
};

}  // namespace zd::ftp
