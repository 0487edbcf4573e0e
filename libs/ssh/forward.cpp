// The three forward kinds. A listener (local, dynamic) accepts on its own strand of the runtime,
// runs the SOCKS exchange there, and hands each socket to the I/O thread, which opens the
// "direct-tcpip" channel and copies bytes until either side ends or the tunnel stops. A remote
// forward registers its port in the connection's forwards table; the target server's
// "forwarded-tcpip" channels for a registered port are connected out from the runtime and copied
// on the I/O thread. Jump hosts never get a forwarded channel accepted: they were asked for none.
#include <fcntl.h>
#include <libssh/server.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <list>

#include <asio/experimental/as_tuple.hpp>

#include "base/fsutil.h"
#include "ssh/actor_call.h"
#include "ssh/chain.h"
#include "ssh/connection.h"
#include "ssh/socks.h"
#include "ssh/tunnel.h"

namespace zd::ssh {
namespace detail {

using asio::ip::tcp;

// Bytes of one direction a forwarded connection holds before it stops reading that side.
constexpr std::size_t FORWARD_BUFFER_BYTES = 1024 * 1024;
// A failed accept (descriptors exhausted, say) is retried after this pause rather than at once.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds{100};
// How long closing a remote forward waits for the server to confirm the cancel.
constexpr auto CANCEL_ANSWER_WAIT = std::chrono::seconds{10};
// A SOCKS client has this long to name its target, and one listener waits on at most this many
// clients that have not yet: any local process could otherwise hold descriptors without end. A
// newcomer beyond that drops the oldest, so idle clients cannot lock everyone else out.
constexpr auto SOCKS_EXCHANGE_LIMIT = std::chrono::seconds{5};
constexpr std::size_t SOCKS_EXCHANGES_MAX = 64;
constexpr const char* REMOTE_REFUSED = "server refused the remote forward: ";
constexpr const char* CLOSED = "the connection is closed";

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Listener {
  explicit Listener(asio::any_io_executor ex) : strand(asio::make_strand(ex)), acceptor(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::list<std::shared_ptr<tcp::socket>> exchanges;  // SOCKS exchanges under way, oldest first; strand only
  std::shared_ptr<std::atomic<bool>> stop;
  std::weak_ptr<Actor> actor;
  bool dynamic = false;
  std::string dest_host;
  std::uint16_t dest_port = 0;
  std::shared_ptr<Signal> ended = std::make_shared<Signal>();  // the accept loop is over

  // Any thread: closes the listening socket and every exchange still under way.
  static void shutdown(const std::shared_ptr<Listener>& self) {
    asio::post(self->strand, [self] {
      std::error_code ec;
      self->acceptor.close(ec);
      for (auto& s : self->exchanges) s->close(ec);
    });
  }
};

struct TunnelState {
  std::uint8_t kind = TunnelSpec::LOCAL;
  std::uint16_t active_port = 0;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Listener> listener;  // local and dynamic
  std::weak_ptr<Actor> actor;
  std::string bind_host;                // remote: what the cancel names
  std::shared_ptr<Forwards> forwards;  // remote
};

namespace {

Session* live_target(Actor& a) {
  if (!a.chain || a.chain->hops.empty() || !a.chain->target().alive()) return nullptr;
  return &a.chain->target();
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The socket's descriptor, taken out of asio for the I/O thread's poll set.
std::shared_ptr<Fd> take_fd(tcp::socket& sock) {
  std::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  int raw = sock.release(ec);
  if (ec) return nullptr;
  set_nonblocking(raw);
  return std::make_shared<Fd>(raw);
}

struct Carry {
  std::string host;
  std::uint16_t port = 0;
  std::string orig_host;
  std::uint16_t orig_port = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  bool socks = false;  // answer the SOCKS client once the channel is open (or not)
};

// On the I/O thread: one accepted connection through a "direct-tcpip" channel of the target.
rt::Task<void> carry(Actor& a, Fd fd, Carry c) {
  if (Session* s = live_target(a)) {
    auto ch = std::make_unique<Channel>(*s, FORWARD_BUFFER_BYTES);
    auto open = [&c](ssh_channel raw) {
      return ssh_channel_open_forward(raw, c.host.c_str(), c.port, c.orig_host.c_str(), c.orig_port);
    };
    int rc = co_await drive(a, ch->step(open), SSH_AGAIN);
    if (rc == SSH_OK && !c.stop->load()) {
      PipeOptions opts{c.stop, c.socks ? Bytes(socks::SUCCEEDED.begin(), socks::SUCCEEDED.end()) : Bytes{}};
      co_await pipe_fd_channel(a, std::move(ch), std::move(fd), std::move(opts));
      co_return;
    }
  }
  // A fresh socket has room for ten bytes; nothing else is owed to a client we cannot serve.
  if (c.socks) ::send(fd.get(), socks::REFUSED.data(), socks::REFUSED.size(), MSG_NOSIGNAL);
}

// Strand of the listener: passes an accepted socket on to the I/O thread.
void hand_over(Listener& l, tcp::socket sock, std::string host, std::uint16_t port, bool socks) {
  std::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  Carry c{std::move(host), port, ec ? std::string() : peer.address().to_string(), ec ? std::uint16_t{0} : peer.port(),
          l.stop, socks};
  auto fd = take_fd(sock);
  auto actor = l.actor.lock();
  if (!fd || !actor) return;
  Actor* a = actor.get();
  actor->post([a, fd, c] { a->spawn(carry(*a, std::move(*fd), c), "forwarded connection"); });
}

rt::Task<void> socks_exchange(std::shared_ptr<Listener> l, std::shared_ptr<tcp::socket> sock) {
  auto done = std::make_shared<bool>(false);
  asio::steady_timer limit(l->strand, SOCKS_EXCHANGE_LIMIT);
  limit.async_wait([sock, done](std::error_code ec) {
    std::error_code ignored;
    if (!ec && !*done) sock->close(ignored);
  });
  auto target = co_await socks::read_request(*sock);
  *done = true;
  limit.cancel();
  l->exchanges.remove(sock);  // gone already when a newcomer dropped it
  if (!target || l->stop->load()) co_return;
  hand_over(*l, std::move(*sock), std::move(target->host), target->port, true);
}

void log_failure(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s failed: %s\n", what, ex.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed\n", what);
  }
}

rt::Task<void> accept_loop(std::shared_ptr<Listener> l) {
  struct Ended {
    Signal& s;
    ~Ended() { s.fire(); }
  } ended{*l->ended};
  for (;;) {
    auto [ec, sock] = co_await l->acceptor.async_accept(as_tuple);
    if (l->stop->load() || !l->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer pause(l->strand, ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(as_tuple);
      continue;
    }
    if (!l->dynamic) {
      hand_over(*l, std::move(sock), l->dest_host, l->dest_port, false);
      continue;
    }
    if (l->exchanges.size() >= SOCKS_EXCHANGES_MAX) {
      // Closing its socket ends the oldest exchange's read at once.
      std::error_code ignored;
      l->exchanges.front()->close(ignored);
      l->exchanges.pop_front();
    }
    auto fresh = std::make_shared<tcp::socket>(std::move(sock));
    l->exchanges.push_back(fresh);
    // Owned by the listener: shutdown() closes its socket, which ends it.
    asio::co_spawn(l->strand, socks_exchange(l, std::move(fresh)),
                   [](std::exception_ptr e) { log_failure("socks exchange", e); });
  }
}

std::expected<std::shared_ptr<Listener>, SshError> bind_listener(const std::string& host, std::uint16_t port) {
  std::string where = "cannot listen on " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int grc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (grc != 0)
    return std::unexpected(
        SshError::connect(where + (grc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(grc)))));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  auto l = std::make_shared<Listener>(rt::executor());
  std::error_code ec = std::make_error_code(std::errc::address_not_available);
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    std::error_code ignored;
    l->acceptor.close(ignored);
    l->acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    l->acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return l;
  }
  int err = ec.value();
  std::error_code ignored;
  l->acceptor.close(ignored);
  return std::unexpected(SshError::connect(where + os_error_text(err)));
}

rt::Task<std::expected<Tunnel, SshError>> start_listener(std::shared_ptr<Actor> actor, std::uint8_t kind,
                                                         std::string bind_host, std::uint16_t bind_port,
                                                         std::string dest_host, std::uint16_t dest_port) {
  using R = std::expected<Tunnel, SshError>;
  auto bind = [bind_host, bind_port] { return bind_listener(bind_host, bind_port); };
  auto bound = co_await rt::blocking(std::move(bind));
  if (!bound) {
    R r = std::unexpected(bound.error());
    co_return r;
  }
  std::shared_ptr<Listener> l = std::move(*bound);
  std::error_code ec;
  auto local = l->acceptor.local_endpoint(ec);
  if (ec) {
    R r = std::unexpected(SshError::channel(os_error_text(ec.value())));
    co_return r;
  }
  auto st = std::make_shared<TunnelState>();
  st->kind = kind;
  st->active_port = local.port();
  st->actor = actor;
  st->listener = l;
  l->stop = st->stop;
  l->actor = actor;
  l->dynamic = kind == TunnelSpec::DYNAMIC;
  l->dest_host = std::move(dest_host);
  l->dest_port = dest_port;
  asio::co_spawn(l->strand, accept_loop(l), [](std::exception_ptr e) { log_failure("forward listener", e); });
  R r = Tunnel(std::move(st));
  co_return r;
}

// Runtime: a TCP connection to a forward's destination, its descriptor ready for the I/O thread.
rt::Task<std::shared_ptr<Fd>> connect_out(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, as_tuple);
  if (rec) co_return nullptr;
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, as_tuple);
  if (cec) co_return nullptr;
  co_return take_fd(sock);
}

rt::Task<void> serve_forwarded(Actor& a, std::unique_ptr<Channel> ch, ForwardTarget to) {
  auto fd = co_await a.on_runtime(connect_out(to.host, to.port), std::shared_ptr<Fd>());
  if (!fd || !*fd) {
    ch->close();
    co_return;
  }
  co_await pipe_fd_channel(a, std::move(ch), std::move(*fd));
}

// What answers the servers' channel-open messages of one connection.
struct Intake {
  Actor* actor;
  Session* target;
  Forwards* forwards;
};

// The target hop: a "forwarded-tcpip" channel for a port we registered is accepted; anything else
// gets libssh's default refusal.
int on_target_message(ssh_session, ssh_message msg, void* self) {
  auto* in = static_cast<Intake*>(self);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP)
    return 1;
  int port = ssh_message_channel_request_open_destination_port(msg);
  std::optional<ForwardTarget> to;
  {
    std::lock_guard l(in->forwards->m);
    auto it = port >= 0 && port <= 0xFFFF ? in->forwards->by_port.find(static_cast<std::uint16_t>(port))
                                          : in->forwards->by_port.end();
    if (it != in->forwards->by_port.end()) to = it->second;
  }
  if (!to) return 1;
  auto ch = std::make_unique<Channel>(*in->target, FORWARD_BUFFER_BYTES);
  if (ssh_message_channel_request_open_reply_accept_channel(msg, ch->get()) != SSH_OK) return 0;
  in->actor->spawn(serve_forwarded(*in->actor, std::move(ch), std::move(*to)), "forwarded-tcpip");
  return 0;
}

// Jump hops: nothing they open is accepted.
int refuse_message(ssh_session, ssh_message, void*) { return 1; }

void install_intake(Actor& a, Forwards& fw) {
  if (fw.intake) return;
  auto in = std::make_shared<Intake>(Intake{&a, &a.chain->target(), &fw});
  for (auto& hop : a.chain->hops) {
    bool target = hop->session.get() == in->target;
    ssh_set_message_callback(hop->session->get(), target ? &on_target_message : &refuse_message,
                             target ? in.get() : nullptr);
  }
  fw.intake = in;
}

// libssh keeps one global-request state per session, shared with keep-alives: a call that finds an
// earlier request's answer only settles it and sends nothing, so a first call that does not wait
// is made a second time.
rt::Task<int> global_request(Actor& a, std::function<int()> step, std::optional<Actor::Clock::time_point> deadline) {
  int rc = step();
  if (rc != SSH_AGAIN) rc = step();
  std::function<bool()> done = [&] { return (rc = step()) != SSH_AGAIN; };
  if (rc == SSH_AGAIN) co_await a.until(std::move(done), deadline);
  co_return rc;
}

rt::Task<std::expected<std::uint16_t, SshError>> listen_remote(Actor& a, std::string bind_host,
                                                               std::uint16_t bind_port, ForwardTarget to,
                                                               std::shared_ptr<Forwards> fw) {
  using R = std::expected<std::uint16_t, SshError>;
  Session* s = live_target(a);
  if (!s) {
    R r = std::unexpected(SshError::channel(std::string(REMOTE_REFUSED) + CLOSED));
    co_return r;
  }
  install_intake(a, *fw);
  ssh_session S = s->get();
  int bound = 0;
  std::function<int()> step = [S, &bind_host, bind_port, &bound] {
    return ssh_channel_listen_forward(S, bind_host.c_str(), bind_port, &bound);
  };
  int rc = co_await global_request(a, std::move(step), std::nullopt);
  if (rc != SSH_OK) {
    R r = std::unexpected(SshError::channel(REMOTE_REFUSED + s->error_text()));
    co_return r;
  }
  auto active = bind_port != 0 ? bind_port : static_cast<std::uint16_t>(bound);
  {
    std::lock_guard l(fw->m);
    fw->by_port[active] = std::move(to);
  }
  R r = active;
  co_return r;
}

rt::Task<bool> cancel_remote(Actor& a, std::string bind_host, std::uint16_t port, std::shared_ptr<Forwards> fw) {
  {
    std::lock_guard l(fw->m);
    fw->by_port.erase(port);
  }
  Session* s = live_target(a);
  if (!s) co_return true;
  ssh_session S = s->get();
  std::function<int()> step = [S, &bind_host, port] { return ssh_channel_cancel_forward(S, bind_host.c_str(), port); };
  co_await global_request(a, std::move(step), Actor::Clock::now() + CANCEL_ANSWER_WAIT);
  co_return true;
}

}  // namespace
}  // namespace detail

using detail::TunnelState;

TunnelSpec TunnelSpec::make(std::uint8_t kind, std::string bind_host, std::uint16_t bind_port, std::string dest_host,
                            std::uint16_t dest_port) {
  TunnelSpec s;
  s.kind = kind;
  s.bind_host = std::move(bind_host);
  s.bind_port = bind_port;
  s.dest_host = std::move(dest_host);
  s.dest_port = dest_port;
  return s;
}

Tunnel::Tunnel(std::shared_ptr<TunnelState> s) : s_(std::move(s)) {}

Tunnel& Tunnel::operator=(Tunnel&& o) noexcept {
  if (this != &o) {
    drop();
    s_ = std::move(o.s_);
  }
  return *this;
}

Tunnel::~Tunnel() { drop(); }

std::uint8_t Tunnel::kind() const { return s_ ? s_->kind : TunnelSpec::LOCAL; }
std::uint16_t Tunnel::active_port() const { return s_ ? s_->active_port : 0; }

void Tunnel::drop() {
  auto s = std::move(s_);
  if (!s) return;
  s->stop->store(true);
  if (s->listener) detail::Listener::shutdown(s->listener);
  if (auto a = s->actor.lock()) a->wake();
}

rt::Task<void> Tunnel::close() && {
  auto s = std::move(s_);
  if (!s) co_return;
  s->stop->store(true);
  if (s->listener) {
    detail::Listener::shutdown(s->listener);
    co_await detail::Signal::wait(s->listener->ended);
  }
  auto actor = s->actor.lock();
  if (!actor) co_return;
  actor->wake();  // pipes look at the stop flag
  if (s->kind != TunnelSpec::REMOTE) co_return;
  auto work = [host = s->bind_host, port = s->active_port, fw = s->forwards](detail::Actor& a) {
    return detail::cancel_remote(a, host, port, fw);
  };
  co_await detail::call<bool>(std::move(actor), std::move(work), false);
}

rt::Task<std::expected<Tunnel, SshError>> SshConnection::forward_local(std::string bind_host, std::uint16_t bind_port,
                                                                       std::string dest_host, std::uint16_t dest_port) {
  return detail::start_listener(actor_, TunnelSpec::LOCAL, std::move(bind_host), bind_port, std::move(dest_host),
                                dest_port);
}

rt::Task<std::expected<Tunnel, SshError>> SshConnection::forward_dynamic(std::string bind_host, std::uint16_t bind_port) {
  return detail::start_listener(actor_, TunnelSpec::DYNAMIC, std::move(bind_host), bind_port, {}, 0);
}

rt::Task<std::expected<Tunnel, SshError>> SshConnection::forward_remote(std::string bind_host, std::uint16_t bind_port,
                                                                        std::string dest_host, std::uint16_t dest_port) {
  using R = std::expected<Tunnel, SshError>;
  using Port = std::expected<std::uint16_t, SshError>;
  auto fw = forwards_;
  auto actor = actor_;  // `this` is not touched after the first wait
  auto work = [bind_host, bind_port, to = detail::ForwardTarget{dest_host, dest_port}, fw](detail::Actor& a) {
    return detail::listen_remote(a, bind_host, bind_port, to, fw);
  };
  Port closed = std::unexpected(SshError::channel(std::string(detail::REMOTE_REFUSED) + detail::CLOSED));
  Port port = co_await detail::call<Port>(actor, std::move(work), std::move(closed));
  if (!port) {
    R r = std::unexpected(port.error());
    co_return r;
  }
  auto st = std::make_shared<TunnelState>();
  st->kind = TunnelSpec::REMOTE;
  st->active_port = *port;
  st->actor = actor;
  st->bind_host = std::move(bind_host);
  st->forwards = std::move(fw);
  R r = Tunnel(std::move(st));
  co_return r;
}

rt::Task<std::expected<void, SshError>> SshConnection::check_direct(std::string host, std::uint16_t port) {
  using R = std::expected<void, SshError>;
  auto work = [host = std::move(host), port](detail::Actor& a) -> rt::Task<R> {
    detail::Session* s = detail::live_target(a);
    if (!s) co_return R(std::unexpected(SshError::channel(detail::CLOSED)));
    auto ch = std::make_unique<detail::Channel>(*s, detail::FORWARD_BUFFER_BYTES);
    auto open = [&host, port](ssh_channel raw) {
      return ssh_channel_open_forward(raw, host.c_str(), port, "127.0.0.1", 0);
    };
    int rc = co_await detail::drive(a, ch->step(open), SSH_AGAIN);
    if (rc != SSH_OK) co_return R(std::unexpected(SshError::channel(s->error_text())));
    ch->close();
    co_return R{};
  };
  R closed = std::unexpected(SshError::channel(detail::CLOSED));
  co_return co_await detail::call<R>(actor_, std::move(work), std::move(closed));
}

namespace tunnel {

rt::Task<std::expected<Tunnel, SshError>> open_tunnel(std::shared_ptr<SshConnection> conn, const TunnelSpec& spec) {
  // `conn` is held here until the forward stands; the `TunnelSpec` is copied before the first wait.
  TunnelSpec s = spec;
  std::expected<Tunnel, SshError> r = std::unexpected(SshError::cancelled());
  if (s.kind == TunnelSpec::DYNAMIC)
    r = co_await conn->forward_dynamic(s.bind_host, s.bind_port);
  else if (s.kind == TunnelSpec::REMOTE)
    r = co_await conn->forward_remote(s.bind_host, s.bind_port, s.dest_host, s.dest_port);
  else
    r = co_await conn->forward_local(s.bind_host, s.bind_port, s.dest_host, s.dest_port);
  co_return r;
}

}  // namespace tunnel
}  // namespace zd::ssh
