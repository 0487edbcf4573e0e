// One TCP connection of the FTP client, plain or under TLS, with bounded waits: a control
// connection or a data connection. Closing the object closes the socket.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace zd::ftp {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
// A peer that neither sends nor takes a byte for this long has gone away.
inline constexpr std::chrono::seconds IO_TIMEOUT{60};

struct SslFree {
  void operator()(SSL_CTX* p) const;
  void operator()(SSL* p) const;
  void operator()(SSL_SESSION* p) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SslFree>;

// TLS 1.2 and 1.3, no client certificate; with `verify` the system's roots and the usual chain and
// host-name checks, without it every certificate is taken. Fails with the TLS library's text.
std::expected<SslCtxPtr, std::string> tls_context(bool verify);

// The sessions a server hands out for resumption, newest last. A TLS 1.3 ticket may be good for one
// resumption only, and servers that insist on resumed data connections (vsftpd) then refuse a
// second use; every data connection therefore takes a fresh one while there is one.
class Tickets {
 public:
  // Collects the sessions of every connection made with `ctx` from now on.
  void attach(SSL_CTX* ctx);
  void add(SessionPtr s);
  SessionPtr take();

 private:
  std::mutex m_;
  std::vector<SessionPtr> v_;
};

// Frees what OpenSSL keeps for the calling thread (error queue, random generators). A pool thread
// that ran FTP calls calls it when the call is done: pool threads outlive the runtime's shutdown.
void release_thread_state();

class Stream {
 public:
  Stream() = default;
  ~Stream();
  Stream(Stream&& o) noexcept;
  Stream& operator=(Stream&& o) noexcept;

  // A TCP connection within CONNECT_TIMEOUT; fails with the system's text.
  static std::expected<Stream, std::string> connect(const sockaddr* addr, socklen_t len);

  bool is_open() const { return fd_ >= 0; }
  bool is_tls() const { return ssl_ != nullptr; }
  const sockaddr_storage& peer() const { return peer_; }
  socklen_t peer_len() const { return peer_len_; }

  // The TLS handshake as a client. `host` names the server for the certificate check and, when it is
  // not an address, for SNI. `reuse` resumes the control connection's session on a data connection.
  // Fails with the TLS library's text (the certificate check's reason when that failed).
  std::expected<void, std::string> start_tls(SSL_CTX* ctx, const std::string& host, SSL_SESSION* reuse = nullptr);
  // The session to resume on data connections (none before a TLS handshake).
  SessionPtr session() const;

  // Up to `n` bytes; 0 at the end of the stream.
  std::expected<std::size_t, FtpErr> read_some(char* buf, std::size_t n);
  std::expected<void, FtpErr> write_all(const char* buf, std::size_t n);
  // Ends the stream from our side (TLS close_notify, then the write half) and reads what the peer
  // still sends until it closes, so no unread byte turns our close into a reset.
  void finish();
  void close();

 private:
  int fd_ = -1;
  SslPtr ssl_;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
};

}  // namespace zd::ftp
