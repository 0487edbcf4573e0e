#include "ssh/chain.h"

#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>

#include "base/base64.h"
#include "base/fsutil.h"
#include "base/unicode.h"
#include "ssh/auth.h"
#include "ssh/banner.h"

namespace zd::ssh::detail {
namespace {

using Result = std::expected<void, SshError>;

// Bytes of one direction held in a bridge before it stops reading that side.
constexpr std::size_t PIPE_BUFFER_BYTES = 256 * 1024;
constexpr std::size_t PIPE_READ_BYTES = 64 * 1024;
// A keep-alive's channel carries nothing; it is closed as soon as it opens.
constexpr std::size_t PROBE_RX_BYTES = 1024;
// Address a jump host is told the forwarded connection comes from.
constexpr const char* JUMP_ORIGIN_HOST = "127.0.0.1";
constexpr int JUMP_ORIGIN_PORT = 0;
constexpr const char* COMPRESSION_PREFERRED = "zlib@openssh.com,zlib,none";
constexpr const char* COMPRESSION_DEFAULT = "none,zlib,zlib@openssh.com";
// libssh's own cipher list with AES-GCM moved first. With the processor's AES and carry-less
// multiply instructions it costs both ends a fraction of ChaCha20-Poly1305, which OpenSSH's server
// computes in portable code: a bulk SFTP download on loopback ran about 1.5 times as fast.
constexpr const char* CIPHERS_AES_FIRST =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,"
    "aes128-ctr";

bool processor_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

// Names under the reserved "invalid" domain never resolve; answering here keeps the query
// from leaving the machine.
bool reserved_invalid(std::string_view host) {
  std::string h = unicode::to_lower(host);
  if (h.ends_with('.')) h.pop_back();
  return h == "invalid" || h.ends_with(".invalid");
}

struct Addresses {
  std::vector<std::pair<sockaddr_storage, socklen_t>> list;
  std::string error;  // set when the name did not resolve
};

// The system's resolver blocks (for as long as its servers take), so it runs on the blocking pool
// while the loop goes on; an abandoned connect does not wait for it.
rt::Task<Addresses> resolve(std::string host, std::uint16_t port) {
  auto work = [host = std::move(host), port]() {
    Addresses out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int grc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (grc != 0) {
      out.error = grc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(grc));
      return out;
    }
    std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      out.list.emplace_back(ss, ai->ai_addrlen);
    }
    return out;
  };
  Addresses r = co_await rt::blocking(std::move(work));
  co_return r;
}

rt::Task<std::expected<Fd, std::string>> tcp_connect(Actor& a, std::string host, std::uint16_t port) {
  using R = std::expected<Fd, std::string>;
  if (reserved_invalid(host)) {
    R r = std::unexpected(std::string(gai_strerror(EAI_NONAME)));
    co_return r;
  }
  Addresses fallback;
  fallback.error = "the name lookup failed";
  Addresses addrs = co_await a.on_runtime(resolve(host, port), std::move(fallback));
  if (!addrs.error.empty()) {
    R r = std::unexpected(addrs.error);
    co_return r;
  }
  std::string last_error = "no address to connect to";
  for (auto& [addr, len] : addrs.list) {
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      last_error = os_error_text(errno);
      continue;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      if (errno != EINPROGRESS) {
        last_error = os_error_text(errno);
        continue;
      }
      FdWatch w(a, fd.get(), POLLOUT);
      std::function<bool()> ready = [&w] { return w.revents != 0; };
      co_await a.until(std::move(ready));
      int err = 0;
      socklen_t err_len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
      if (err != 0) {
        last_error = os_error_text(err);
        continue;
      }
    }
    int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      std::fprintf(stderr, "ssh: cannot set TCP_NODELAY: %s\n", os_error_text(errno).c_str());
    R r = std::move(fd);
    co_return r;
  }
  R r = std::unexpected(last_error);
  co_return r;
}

void configure(Session& s, const ConnectParams& p, int fd) {
  ssh_session S = s.get();
  socket_t sock = fd;
  bool no = false;
  ssh_options_set(S, SSH_OPTIONS_FD, &sock);
  // Our own settings only: no ~/.ssh/config, and host keys are trusted by the caller, not files.
  ssh_options_set(S, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(S, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(S, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (!p.user.empty()) ssh_options_set(S, SSH_OPTIONS_USER, p.user.c_str());
  const char* comp = p.compress ? COMPRESSION_PREFERRED : COMPRESSION_DEFAULT;
  ssh_options_set(S, SSH_OPTIONS_COMPRESSION_C_S, comp);
  ssh_options_set(S, SSH_OPTIONS_COMPRESSION_S_C, comp);
  if (processor_has_aes()) {
    ssh_options_set(S, SSH_OPTIONS_CIPHERS_C_S, CIPHERS_AES_FIRST);
    ssh_options_set(S, SSH_OPTIONS_CIPHERS_S_C, CIPHERS_AES_FIRST);
  }
  ssh_set_blocking(S, 0);
}

std::optional<HostKeyFacts> host_key_facts(Session& s, const ConnectParams& p) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s.get(), &raw) != SSH_OK) return std::nullopt;
  std::unique_ptr<ssh_key_struct, KeyFree> key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return std::nullopt;
  auto blob = b64_decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return std::nullopt;
  const char* algo = ssh_key_type_to_char(ssh_key_type(key.get()));
  return HostKeyFacts{p.host, p.port, algo ? algo : "unknown", sha256_fingerprint(as_chars(*blob))};
}

rt::Task<void> keepalive(Actor& a, Hop& hop) {
  Session& s = *hop.session;
  std::uint64_t seen = s.bytes_in();
  int silent = 0;
  auto last = Actor::Clock::now();
  // A session channel asked for in place of a keep-alive request libssh would not send; the
  // server answers it with the channel or a refusal, and an opened one is closed again.
  std::unique_ptr<Channel> probe;
  auto settle_probe = [&probe] {
    if (probe && probe->step(ssh_channel_open_session)() != SSH_AGAIN) probe.reset();
  };
  for (;;) {
    std::function<bool()> news = [&] { return !s.alive() || s.bytes_in() != seen; };
    bool heard = co_await a.until(std::move(news), last + hop.keepalive);
    if (!s.alive()) co_return;
    settle_probe();
    last = Actor::Clock::now();
    if (heard) {
      seen = s.bytes_in();
      silent = 0;
      continue;
    }
    if (++silent > KEEPALIVE_MAX_SILENT) {
      s.end();
      co_return;
    }
    // libssh keeps an answered request's state until its next global request, which then only
    // settles it; the second call sends when the first merely settled.
    std::uint64_t sent = s.packets_out();
    ssh_send_keepalive(s.get());
    ssh_send_keepalive(s.get());
    // A server that answers the request as unimplemented (tinysshd does) leaves libssh's one
    // global request pending for good, and no later call sends anything: ask for a channel.
    if (s.packets_out() == sent && !probe) {
      probe = std::make_unique<Channel>(s, PROBE_RX_BYTES);
      settle_probe();
    }
  }
}

rt::Task<void> watch_target(Actor& a, Session& s, std::shared_ptr<std::atomic<bool>> ended) {
  std::function<bool()> gone = [&s] { return !s.alive(); };
  co_await a.until(std::move(gone));
  *ended = true;
}

// Transport of hop `i` (0-based): a TCP socket for the first, a bridged socket pair for the others.
rt::Task<std::expected<Fd, SshError>> open_transport(Actor& a, std::size_t i, const ConnectParams& p) {
  using R = std::expected<Fd, SshError>;
  std::string where = p.host + ":" + std::to_string(p.port);
  if (i == 0) {
    auto fd = co_await tcp_connect(a, p.host, p.port);
    R r = fd ? R(std::move(*fd)) : R(std::unexpected(SshError::connect(where + ": " + fd.error())));
    co_return r;
  }
  Session& prev = *a.chain->hops[i - 1]->session;
  auto ch = std::make_unique<Channel>(prev, PIPE_BUFFER_BYTES);
  std::string host = p.host;
  int port = p.port;
  auto open = [&host, port](ssh_channel c) {
    return ssh_channel_open_forward(c, host.c_str(), port, JUMP_ORIGIN_HOST, JUMP_ORIGIN_PORT);
  };
  int rc = co_await drive(a, ch->step(open), SSH_AGAIN);
  if (rc != SSH_OK) {
    R r = std::unexpected(SshError::connect("jump host cannot reach " + where + ": " + prev.error_text()));
    co_return r;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    R r = std::unexpected(SshError::connect(where + ": " + os_error_text(errno)));
    co_return r;
  }
  a.spawn(pipe_fd_channel(a, std::move(ch), Fd(fds[1])), "jump bridge");
  R r = Fd(fds[0]);
  co_return r;
}

// A jump host as the person knows it: its name, then where it is and as whom.
std::string jump_host_label(const ConnectParams& p) {
  std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  std::string where = (p.user.empty() ? "" : p.user + "@") + host + ":" + std::to_string(p.port);
  return p.name.empty() || p.name == where ? where : "`" + p.name + "` (" + where + ")";
}

// `reached` is set once the hop before has carried us to this hop (always for the first): a
// failure before that is the previous hop's, and says so itself.
rt::Task<Result> connect_hop(Actor& a, std::size_t i, const ConnectParams& p, const OtpPrompter& prompter,
                             const HostKeyCheck& check, bool& reached) {
  std::string where = p.host + ":" + std::to_string(p.port);
  auto hop = std::make_unique<Hop>();
  hop->host = p.host;
  hop->port = p.port;
  hop->keepalive = p.keepalive.value_or(DEFAULT_KEEPALIVE);
  reached = i == 0;
  auto transport = co_await open_transport(a, i, p);
  if (!transport) {
    Result r = std::unexpected(transport.error());
    co_return r;
  }
  reached = true;
  hop->session = std::make_unique<Session>(a);
  Session& s = *hop->session;
  configure(s, p, transport->release());  // the session owns the descriptor from here on
  a.chain->hops.push_back(std::move(hop));
  Hop& h = *a.chain->hops.back();

  ssh_session S = s.get();
  int rc = ssh_connect(S);
  s.join_event();
  std::function<int()> step = [S] { return ssh_connect(S); };
  if (rc == SSH_AGAIN) rc = co_await drive(a, std::move(step), SSH_AGAIN);
  if (rc != SSH_OK) {
    Result r = std::unexpected(SshError::connect(where + ": " + s.error_text()));
    co_return r;
  }
  if (const char* ident = ssh_get_serverbanner(S)) {
    std::lock_guard l(h.banner->m);
    h.banner->text = sanitize_banner(ident);
  }

  auto facts = host_key_facts(s, p);
  bool accepted = false;
  if (facts) {
    auto ask = check(*facts);
    accepted = co_await a.on_runtime(std::move(ask), false);
  }
  if (!accepted) {
    s.end();
    Result r = std::unexpected(SshError::host_key());
    co_return r;
  }

  auto auth = co_await authenticate(a, s, p, prompter);
  if (!auth) {
    Result r = std::unexpected(auth.error());
    co_return r;
  }
  a.spawn(keepalive(a, h), "keep-alive");
  Result r{};
  co_return r;
}

}  // namespace

Chain::~Chain() {
  while (!hops.empty()) hops.pop_back();
  *target_ended = true;
}

rt::Task<Result> connect_chain(Actor& a, std::vector<ConnectParams> hops, OtpPrompter prompter,
                               HostKeyCheck check) {
  if (hops.empty()) {
    Result r = std::unexpected(SshError::connect("no hosts given"));
    co_return r;
  }
  a.chain = std::make_unique<Chain>();
  for (std::size_t i = 0; i < hops.size(); ++i) {
    bool reached = false;
    auto r = co_await connect_hop(a, i, hops[i], prompter, check, reached);
    if (!r) {
      SshError e = r.error();
      // Whatever a jump host lacked (a key, an agent, a trusted host key) is said with its name:
      // the target's own settings are not what failed.
      if (i + 1 < hops.size() && reached && e.kind() != SshError::Kind::Cancelled)
        e = e.through_jump_host(jump_host_label(hops[i]));
      else if (e.kind() == SshError::Kind::Auth && hops.size() > 1)
        e = SshError::auth("hop " + std::to_string(i + 1) + " (" + hops[i].host + "): " + e.detail());
      Result out = std::unexpected(std::move(e));
      co_return out;
    }
  }
  a.spawn(watch_target(a, a.chain->target(), a.chain->target_ended), "target watch");
  Result r{};
  co_return r;
}

rt::Task<void> pipe_fd_channel(Actor& a, std::unique_ptr<Channel> ch, Fd fd, PipeOptions opts) {
  Bytes up;  // read from fd, not yet written to the channel
  std::size_t up_off = 0;
  Bytes down = std::move(opts.first_out);  // from the channel, not yet written to fd
  std::size_t down_off = 0;
  auto stopped = [&opts] { return opts.stop && opts.stop->load(); };
  bool fd_eof = false, eof_sent = false, down_done = false, failed = false;
  std::vector<std::uint8_t> buf(PIPE_READ_BYTES);
  FdWatch w(a, fd.get(), POLLIN);
  for (;;) {
    if (stopped()) break;
    if (!fd_eof && up.size() - up_off < PIPE_BUFFER_BYTES) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        if (up_off == up.size()) {
          up.clear();
          up_off = 0;
        }
        up.insert(up.end(), buf.begin(), buf.begin() + n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd_eof = true;
      }
    }
    if (up_off < up.size() && !ch->ended()) {
      std::uint32_t win = ssh_channel_window_size(ch->get());
      if (win > 0) {
        auto len = static_cast<std::uint32_t>(std::min<std::size_t>(win, up.size() - up_off));
        int n = ssh_channel_write(ch->get(), up.data() + up_off, len);
        if (n < 0)
          failed = true;
        else
          up_off += static_cast<std::size_t>(n);
      }
    }
    if (fd_eof && up_off == up.size() && !eof_sent && !ch->ended()) {
      ssh_channel_send_eof(ch->get());
      eof_sent = true;
    }
    while (!failed) {
      if (down_off == down.size()) {
        ch->refill();
        if (!ch->has_rx()) break;
        down = ch->take_rx();
        down_off = 0;
      }
      ssize_t n = ::send(fd.get(), down.data() + down_off, down.size() - down_off, MSG_NOSIGNAL);
      if (n > 0) {
        down_off += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      } else {
        failed = true;
      }
    }
    bool down_pending = down_off < down.size();
    if (!down_done && !down_pending && !ch->has_rx() && (ch->remote_eof() || ch->ended())) {
      ::shutdown(fd.get(), SHUT_WR);
      down_done = true;
    }
    bool up_done = (fd_eof && up_off == up.size()) || ch->ended();
    if (failed || (up_done && down_done)) break;

    w.watch(static_cast<short>((!fd_eof && up.size() - up_off < PIPE_BUFFER_BYTES ? POLLIN : 0) |
                               (down_pending ? POLLOUT : 0)));
    w.revents = 0;
    bool was_eof = ch->remote_eof(), was_ended = ch->ended();
    bool up_pending = up_off < up.size();
    std::function<bool()> ready = [&] {
      return w.revents != 0 || stopped() || (!down_pending && ch->has_rx()) || ch->remote_eof() != was_eof ||
             ch->ended() != was_ended ||
             (up_pending && !ch->ended() && ssh_channel_window_size(ch->get()) > 0);
    };
    co_await a.until(std::move(ready));
  }
  ch->close();
}

}  // namespace zd::ssh::detail
