// One logged-in control connection in binary mode, plain or under TLS, and the data connections it
// opens (passive mode only, always to the control connection's peer).
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/error.h"
#include "ftp/reply.h"
#include "ftp/settings.h"
#include "ftp/stream.h"

namespace zd::ftp {

// "server replied: <the reply's words>", or the code's meaning when the reply has none.
FtpErr refused(const Reply& r);
// The folder in a 257 answer: "\"/a \"\"b\"\"\" is the current directory" gives /a "b".
std::string quoted_path(std::string_view text);

class Conn {
 public:
  // Connects, upgrades to TLS as the mode says, logs in and switches to binary. With `want_home` the
  // login folder is asked for and kept.
  static std::expected<Conn, FtpErr> open(const FtpSettings& s, bool want_home);

  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn() = default;

  // One command line (no line end) and its final answer, whatever its code. A line holding CR, LF or
  // NUL is refused as "invalid path" before anything is sent.
  std::expected<Reply, FtpErr> command(std::string_view line);
  // The command must be accepted (a 2xx or 3xx answer); any other answer is its refusal.
  std::expected<Reply, FtpErr> accepted(std::string_view line);
  std::expected<Reply, FtpErr> read_reply();

  // A data transfer: passive connection, then the command; `Data::ended` when the server answered
  // at once with its final reply (nothing to move).
  struct Data {
    Stream stream;
    bool ended = false;
  };
  std::expected<Data, FtpErr> start_data(std::string_view line);
  // The closing reply after a transfer.
  std::expected<void, FtpErr> finish_data();
  // The whole body of a transfer that the server sends (a listing).
  std::expected<std::string, FtpErr> fetch(std::string_view line);

  // Whether LIST may still be asked for dot-files with "-a"; off once the server showed it has no
  // such option.
  bool list_all_offered() const { return list_all_; }
  void no_list_all() { list_all_ = false; }

  // The login folder (empty when the server did not say).
  const std::string& home() const { return home_; }
  // QUIT, the answer ignored, then the socket closes.
  void quit();

 private:
  Conn() = default;
  std::expected<std::string, FtpErr> read_line();
  // The next reply that is not preliminary.
  std::expected<Reply, FtpErr> read_final();
  // The line with its line end; refused like `command` refuses it.
  std::expected<void, FtpErr> send_line(std::string_view line);
  std::expected<Stream, FtpErr> open_data();

  Stream ctl_;
  std::shared_ptr<Tickets> tickets_;  // outlives the context that points at it
  std::shared_ptr<SSL_CTX> ctx_;      // shared with the data connections' handshakes
  std::string host_;
  std::string buf_;  // reply text read ahead, Telnet commands taken out
  TelnetIn telnet_;
  std::string home_;
  bool tls_ = false;
  bool no_epsv_ = false;
  bool list_all_ = true;
};

}  // namespace zd::ftp
