#include "term/telnet.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>

#include "term/fd.h"
#include "term/telnet_codec.h"

namespace zd::term {

namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds{15};  // per address
constexpr std::size_t READ_CHUNK_BYTES = 16'384;
// What the server sends while a write's echo waits is held up to this; past it, it goes at once.
constexpr std::size_t HELD_MAX_BYTES = 1 << 20;

}  // namespace

namespace detail {

// Three locks, never two held at once: the codec only while deciding, the stream while one write
// of ours (input, a size report or negotiation answers) completes, the callback while data or echo
// goes to the tab.
struct TelnetShared {
  Fd sock;
  std::mutex codec_mu;
  telnet::Codec codec;
  std::mutex stream_mu;
  std::mutex callback_mu;
  OnData on_data;
  bool exited = false;  // under callback_mu: nothing reaches the tab after OnExit
  // Under callback_mu: writes whose echo waits for their send to succeed, and what the server sent
  // meanwhile, which goes after that echo.
  int echoing = 0;
  Bytes held;

  TelnetShared(std::uint16_t cols, std::uint16_t rows) : codec(cols, rows) {}
};

}  // namespace detail

namespace {

using detail::TelnetShared;

// Sends all of `data`.
bool send_all(int fd, ByteView data, int& err) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One address with a time-out; the error is an errno value.
Fd connect_one(const addrinfo& ai, int& err) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) {
    err = errno;
    return {};
  }
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      return {};
    }
    auto deadline = std::chrono::steady_clock::now() + CONNECT_TIMEOUT;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd.get(), POLLOUT, 0};
      int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        err = ETIMEDOUT;
        return {};
      }
      if (r < 0) {
        err = errno;
        return {};
      }
      break;
    }
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return {};
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    err = errno;
    return {};
  }
  return fd;
}

// Under callback_mu.
void flush_held(TelnetShared& s) {
  if (s.held.empty()) return;
  Bytes held = std::move(s.held);
  s.held.clear();
  if (!s.exited) s.on_data(std::move(held));
}

void deliver(TelnetShared& s, Bytes data) {
  std::lock_guard lock(s.callback_mu);
  if (s.exited) return;
  if (s.echoing > 0 && s.held.size() + data.size() <= HELD_MAX_BYTES) {
    s.held.insert(s.held.end(), data.begin(), data.end());
    return;
  }
  flush_held(s);
  s.on_data(std::move(data));
}

void reader_main(std::shared_ptr<TelnetShared> s, OnExit on_exit) {
  name_this_thread("telnet reader");
  std::vector<std::uint8_t> buf(READ_CHUNK_BYTES);
  for (;;) {
    ssize_t n = ::recv(s->sock.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    telnet::Decoded d;
    {
      std::lock_guard lock(s->codec_mu);
      d = s->codec.decode(ByteView(buf.data(), static_cast<std::size_t>(n)));
    }
    if (!d.answers.empty()) {
      // Under the stream lock, so an answer never lands inside a write of the user's input.
      std::lock_guard lock(s->stream_mu);
      int err = 0;
      send_all(s->sock.get(), d.answers, err);  // the connection goes on regardless
    }
    if (!d.data.empty()) deliver(*s, std::move(d.data));
  }
  {
    std::lock_guard lock(s->callback_mu);
    flush_held(*s);
    s->exited = true;
  }
  on_exit();
}

}  // namespace

TermResult<std::shared_ptr<Telnet>> Telnet::connect(const std::string& host, std::uint16_t port,
                                                    std::uint16_t cols, std::uint16_t rows, OnData on_data,
                                                    OnExit on_exit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? last_sys_text() : ::gai_strerror(rc);
    return std::unexpected(TermError::message("cannot resolve " + host + ": " + why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  Fd sock;
  std::string last = "no address";
  for (const addrinfo* ai = list; ai && !sock; ai = ai->ai_next) {
    int err = 0;
    sock = connect_one(*ai, err);
    if (!sock) last = sys_text(err);
  }
  if (!sock)
    return std::unexpected(TermError::message("could not connect to " + host + ":" + service + ": " + last));
  int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server's Synch (IAC DM, the data mark sent as urgent data, after an interrupt) stays in the
  // stream, where the codec reads the pair as one command; taken out of band, the mark would leave
  // its IAC to swallow the next byte, or land as a stray character once a later mark moved on.
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) != 0)
    return std::unexpected(TermError::message("could not connect to " + host + ":" + service + ": " + last_sys_text()));

  auto s = std::make_shared<TelnetShared>(cols, rows);
  s->sock = std::move(sock);
  s->on_data = std::move(on_data);
  if (auto err = start_detached(reader_main, s, std::move(on_exit)))
    return std::unexpected(TermError::message(*err));
  return std::shared_ptr<Telnet>(new Telnet(std::move(s)));
}

Telnet::~Telnet() { close(); }

TermResult<> Telnet::write(ByteView data) {
  TelnetShared& s = *shared_;
  Bytes echo;
  {
    std::lock_guard lock(s.codec_mu);
    if (!s.codec.remote(telnet::OPT_ECHO)) echo = telnet::local_echo(data);
  }
  // Shown once it went, never for input that did not; what the server answers meanwhile waits
  // behind it, as on a terminal.
  if (!echo.empty()) {
    std::lock_guard lock(s.callback_mu);
    ++s.echoing;
  }
  int err = 0;
  bool sent;
  {
    std::lock_guard lock(s.stream_mu);
    sent = send_all(s.sock.get(), telnet::encode(data), err);
  }
  if (!echo.empty()) {
    std::lock_guard lock(s.callback_mu);
    --s.echoing;
    if (sent && !s.exited) s.on_data(std::move(echo));
    if (s.echoing == 0) flush_held(s);
  }
  if (!sent) return std::unexpected(TermError::message(sys_text(err)));
  return {};
}

TermResult<> Telnet::resize(std::uint16_t cols, std::uint16_t rows) {
  TelnetShared& s = *shared_;
  Bytes report;
  {
    std::lock_guard lock(s.codec_mu);
    s.codec.set_size(cols, rows);
    if (!s.codec.local(telnet::OPT_NAWS)) return {};  // sent when the server asks
    report = s.codec.naws_report();
  }
  std::lock_guard lock(s.stream_mu);
  int err = 0;
  if (!send_all(s.sock.get(), report, err)) return std::unexpected(TermError::message(sys_text(err)));
  return {};
}

void Telnet::close() { ::shutdown(shared_->sock.get(), SHUT_RDWR); }

}  // namespace zd::term
