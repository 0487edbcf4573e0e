#include "ftp/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fsutil.h"

namespace zd::ftp {

void SslFree::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void SslFree::operator()(SSL* p) const { SSL_free(p); }
void SslFree::operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }

FtpErr FtpErr::connection_errno(int err) { return connection(os_error_text(err)); }

namespace {

// Waits until the descriptor can take `events`; false with errno set after the time-out.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r > 0) return true;
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

ssize_t recv_wait(int fd, char* buf, std::size_t n) {
  if (!wait_for(fd, POLLIN, IO_TIMEOUT)) return -1;
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Never raises SIGPIPE: a peer that went away is an error to report, not a reason to die.
ssize_t send_wait(int fd, const char* buf, std::size_t n) {
  if (!wait_for(fd, POLLOUT, IO_TIMEOUT)) return -1;
  for (;;) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// TLS reads and writes go through our own socket calls, so they have the same time-outs and the
// same freedom from SIGPIPE as plain ones.
int bio_write(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  auto r = send_wait(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), in, static_cast<std::size_t>(len));
  return static_cast<int>(r);
}
int bio_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto r = recv_wait(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), out, static_cast<std::size_t>(len));
  return static_cast<int>(r);
}
int bio_puts(BIO* b, const char* s) { return bio_write(b, s, static_cast<int>(std::strlen(s))); }
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ftp socket");
    BIO_meth_set_write(meth, bio_write);
    BIO_meth_set_read(meth, bio_read);
    BIO_meth_set_puts(meth, bio_puts);
    BIO_meth_set_ctrl(meth, bio_ctrl);
    BIO_meth_set_create(meth, bio_create);
    return meth;
  }();
  return m;
}

// The TLS library's reason for the last failure on this thread.
std::string ssl_text(SSL* ssl, int ret) {
  int err = ssl ? SSL_get_error(ssl, ret) : SSL_ERROR_SSL;
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    return errno ? os_error_text(errno) : std::string("the server closed the connection");
  if (err == SSL_ERROR_ZERO_RETURN) return "the server closed the connection";
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  } else {
    text = "TLS failure";
  }
  if (ssl && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(v));
  }
  ERR_clear_error();
  return text;
}

bool is_address(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::expected<SslCtxPtr, std::string> tls_context(bool verify) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(ssl_text(nullptr, 0));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // Servers that end a data connection without close_notify are common; the control connection's
  // closing reply says whether the transfer was whole.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  if (verify) {
    // Roots that cannot be loaded are skipped by the library; the checks use what loaded.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

namespace {
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* store = static_cast<Tickets*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!store) return 0;
  store->add(SessionPtr(session));
  return 1;
}
}  // namespace

void Tickets::attach(SSL_CTX* ctx) {
  SSL_CTX_set_app_data(ctx, this);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

void Tickets::add(SessionPtr s) {
  constexpr std::size_t KEEP = 8;
  std::lock_guard l(m_);
  v_.push_back(std::move(s));
  if (v_.size() > KEEP) v_.erase(v_.begin());
}

SessionPtr Tickets::take() {
  std::lock_guard l(m_);
  if (v_.empty()) return nullptr;
  SessionPtr s = std::move(v_.front());
  v_.erase(v_.begin());
  return s;
}

void release_thread_state() { OPENSSL_thread_stop(); }

Stream::~Stream() { close(); }

Stream::Stream(Stream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), ssl_(std::move(o.ssl_)), peer_(o.peer_), peer_len_(o.peer_len_) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    ssl_ = std::move(o.ssl_);
    peer_ = o.peer_;
    peer_len_ = o.peer_len_;
  }
  return *this;
}

std::expected<Stream, std::string> Stream::connect(const sockaddr* addr, socklen_t len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Stream s;
  s.fd_ = fd;
  std::memcpy(&s.peer_, addr, std::min<std::size_t>(len, sizeof s.peer_));
  s.peer_len_ = len;
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    if (!wait_for(fd, POLLOUT, CONNECT_TIMEOUT)) return std::unexpected(os_error_text(errno));
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    if (err) return std::unexpected(os_error_text(err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

std::expected<void, std::string> Stream::start_tls(SSL_CTX* ctx, const std::string& host, SSL_SESSION* reuse) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return std::unexpected(ssl_text(nullptr, 0));
  BIO* bio = BIO_new(socket_method());
  if (!bio) return std::unexpected(ssl_text(nullptr, 0));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl.get(), bio, bio);
  if (is_address(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  if (reuse) SSL_set_session(ssl.get(), reuse);
  errno = 0;
  int r = SSL_connect(ssl.get());
  if (r != 1) return std::unexpected(ssl_text(ssl.get(), r));
  ssl_ = std::move(ssl);
  return {};
}

SessionPtr Stream::session() const { return SessionPtr(ssl_ ? SSL_get1_session(ssl_.get()) : nullptr); }

std::expected<std::size_t, FtpErr> Stream::read_some(char* buf, std::size_t n) {
  if (fd_ < 0) return std::unexpected(FtpErr::connection_errno(EBADF));
  if (!ssl_) {
    ssize_t r = recv_wait(fd_, buf, n);
    if (r < 0) return std::unexpected(FtpErr::connection_errno(errno));
    return static_cast<std::size_t>(r);
  }
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  int r = SSL_read_ex(ssl_.get(), buf, n, &got);
  if (r == 1) return got;
  int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (errno == 0) return std::size_t{0};
    return std::unexpected(FtpErr::connection_errno(errno));
  }
  return std::unexpected(FtpErr::secure(ssl_text(ssl_.get(), r)));
}

std::expected<void, FtpErr> Stream::write_all(const char* buf, std::size_t n) {
  if (fd_ < 0) return std::unexpected(FtpErr::connection_errno(EBADF));
  while (n > 0) {
    std::size_t sent = 0;
    if (!ssl_) {
      ssize_t r = send_wait(fd_, buf, n);
      if (r < 0) return std::unexpected(FtpErr::connection_errno(errno));
      sent = static_cast<std::size_t>(r);
    } else {
      ERR_clear_error();
      errno = 0;
      int r = SSL_write_ex(ssl_.get(), buf, n, &sent);
      if (r != 1) {
        int err = SSL_get_error(ssl_.get(), r);
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
          return std::unexpected(FtpErr::connection_errno(errno ? errno : EPIPE));
        return std::unexpected(FtpErr::secure(ssl_text(ssl_.get(), r)));
      }
    }
    buf += sent;
    n -= sent;
  }
  return {};
}

void Stream::finish() {
  if (fd_ < 0) return;
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
  constexpr auto LINGER = std::chrono::seconds{10};
  char sink[4096];
  for (;;) {
    if (!wait_for(fd_, POLLIN, LINGER)) return;
    if (ssl_) {
      std::size_t got = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_.get(), sink, sizeof sink, &got) != 1) {
        ERR_clear_error();
        return;
      }
    } else {
      ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
      if (r <= 0 && !(r < 0 && errno == EINTR)) return;
    }
  }
}

void Stream::close() {
  ssl_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace zd::ftp
