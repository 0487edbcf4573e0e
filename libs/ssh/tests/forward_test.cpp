// Port forwarding against OpenSSH's sshd and the scripted server: local, dynamic (SOCKS5) and
// remote forwards carrying data both ways on many connections, the SOCKS replies byte for byte,
// which forwarded channels are accepted, and the supervisor through loss, reconnect and stop.
#include <sys/wait.h>

#include "ssh/socks.h"
#include "ssh/supervise.h"
#include "ssh/tests/e2e_util.h"
#include "ssh/tests/fixtures/loopback.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;

namespace {

// Sends `data` on a fresh connection to `port` (from a thread of its own) while reading the echo.
std::string round_trip(std::uint16_t port, const std::string& data) {
  int fd = tcp_dial(port);
  if (fd < 0) return "refused";
  std::thread sender([&] {
    send_all(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  std::string got = recv_some(fd, data.size() + 1);
  sender.join();
  ::close(fd);
  return got;
}

// Each of `n` connections at once carries its own data there and back.
void expect_parallel_echo(std::uint16_t port, int n, std::size_t bytes) {
  std::vector<std::string> got(static_cast<std::size_t>(n));
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = round_trip(port, pattern(bytes, static_cast<unsigned>(i))); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(got[static_cast<std::size_t>(i)] == pattern(bytes, static_cast<unsigned>(i)))
        << "connection " << i << " got " << got[static_cast<std::size_t>(i)].size() << " bytes";
}

Tunnel opened(std::expected<Tunnel, SshError> t) {
  if (!t) throw std::runtime_error("forward failed: " + t.error().text());
  return std::move(*t);
}

class Forwarding : public ::testing::Test {
 protected:
  Forwarding() : sshd_(Sshd::Options{.log_level = "DEBUG1"}) {}
  void SetUp() override {
    key_ = make_key(keys_.path(), "id");
    sshd_.authorize(key_);
  }
  ConnectParams target() { return hop(sshd_.port(), AuthMethod::key_file(key_.private_key.string())); }
  std::shared_ptr<SshConnection> connect_target() {
    auto r = connect({target()});
    if (!r) throw std::runtime_error("connect failed: " + r.error().text());
    return *r;
  }
  TempDir keys_;
  KeyPair key_;
  Sshd sshd_;
  EchoServer echo_;
};

TEST_F(Forwarding, LocalForwardCarriesManyConnectionsAndCloseEndsListenerAndPipes) {
  auto before = Baseline::take();
  {
    auto conn = connect_target();
    Tunnel t = opened(run_sync(conn->forward_local("127.0.0.1", 0, "127.0.0.1", echo_.port())));
    std::uint16_t port = t.active_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(t.kind(), TunnelSpec::LOCAL);
    expect_parallel_echo(port, 8, 512 * 1024);
    EXPECT_EQ(echo_.accepted(), 8);

    int open_pipe = tcp_dial(port);
    ASSERT_GE(open_pipe, 0);
    ASSERT_TRUE(send_all(open_pipe, "still here"));
    EXPECT_EQ(recv_some(open_pipe, 10), "still here");
    run_sync(std::move(t).close());
    EXPECT_EQ(tcp_dial(port), -1);
    EXPECT_TRUE(closed_by_peer(open_pipe));
    ::close(open_pipe);
  }
  expect_nothing_left(before);
}

TEST_F(Forwarding, ABusyBindAddressFailsWithTheSystemsText) {
  auto conn = connect_target();
  auto r = run_sync(conn->forward_local("127.0.0.1", echo_.port(), "127.0.0.1", 9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not connect: cannot listen on 127.0.0.1:" + std::to_string(echo_.port()) +
                                  ": Address already in use (os error 98)");
}

// The exchange of one SOCKS client, byte for byte.
TEST_F(Forwarding, SocksRepliesByteForByte) {
  auto conn = connect_target();
  Tunnel t = opened(run_sync(conn->forward_dynamic("127.0.0.1", 0)));
  EXPECT_EQ(t.kind(), TunnelSpec::DYNAMIC);
  auto be16 = [](std::uint16_t p) { return std::string{static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)}; };
  const std::string hello = std::string("\x05\x01\x00", 3);
  const std::string ok = std::string("\x05\x00", 2);
  auto reply = [](const socks::Reply& r) { return std::string(r.begin(), r.end()); };
  std::uint16_t nobody = free_port();
  std::string v6_loopback(15, '\0');
  v6_loopback += '\x01';
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    bool then_closed;
  };
  const Case cases[] = {
      {"version 4 gets no reply", std::string("\x04\x01\x00", 3), "", true},
      {"only user name and password offered", std::string("\x05\x01\x02", 3), std::string("\x05\xFF", 2), true},
      {"BIND is not supported", hello + std::string("\x05\x02\x00\x01\x7F\x00\x00\x01", 8) + be16(echo_.port()),
       ok + reply(socks::COMMAND_NOT_SUPPORTED), true},
      {"address type 9 is not supported", hello + std::string("\x05\x01\x00\x09", 4),
       ok + reply(socks::ADDRESS_NOT_SUPPORTED), true},
      {"a domain that is not UTF-8 gets no reply", hello + std::string("\x05\x01\x00\x03\x02\xFF\xFE", 7) + be16(80),
       ok, true},
      {"an unreachable destination is refused", hello + std::string("\x05\x01\x00\x01\x7F\x00\x00\x01", 8) + be16(nobody),
       ok + reply(socks::REFUSED), true},
      {"IPv6 loopback is asked for as ::1", hello + std::string("\x05\x01\x00\x04", 4) + v6_loopback + be16(nobody),
       ok + reply(socks::REFUSED), true},
      {"a domain holding a NUL is refused, not cut short",
       hello + std::string("\x05\x01\x00\x03\x0Blocalhost\0x", 16) + be16(echo_.port()),
       ok + reply(socks::GENERAL_FAILURE), true},
      {"an empty domain is refused", hello + std::string("\x05\x01\x00\x03\x00", 5) + be16(echo_.port()),
       ok + reply(socks::GENERAL_FAILURE), true},
      {"port 0 is refused", hello + std::string("\x05\x01\x00\x01\x7F\x00\x00\x01", 8) + be16(0),
       ok + reply(socks::GENERAL_FAILURE), true},
      {"a domain name reaches the echo server", hello + std::string("\x05\x01\x00\x03\x09localhost", 14) + be16(echo_.port()),
       ok + reply(socks::SUCCEEDED), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = tcp_dial(t.active_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.request));
    EXPECT_EQ(recv_some(fd, c.answer.size(), 10s), c.answer);
    if (c.then_closed) {
      EXPECT_TRUE(closed_by_peer(fd));
    } else {
      ASSERT_TRUE(send_all(fd, "through socks"));
      EXPECT_EQ(recv_some(fd, 13), "through socks");
    }
    ::close(fd);
  }
  EXPECT_NE(sshd_.log().find("target ::1 port " + std::to_string(nobody)), std::string::npos) << sshd_.log();
}

// Clients that connect and never ask hold at most a bounded number of descriptors, for a few
// seconds; a newcomer beyond the bound drops the oldest of them, so they never lock others out.
TEST_F(Forwarding, IdleSocksClientsAreCappedAndTimedOut) {
  auto conn = connect_target();
  Tunnel t = opened(run_sync(conn->forward_dynamic("127.0.0.1", 0)));
  const std::string hello("\x05\x01\x00", 3);
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(tcp_dial(t.active_port()));
  // The newest has greeted and waits on its request like the rest.
  ASSERT_TRUE(send_all(idle.back(), hello));
  ASSERT_EQ(recv_some(idle.back(), 2, 10s), std::string("\x05\x00", 2));
  // Each newcomer greets and hears the answer, so it is waiting too when the next one arrives.
  std::vector<int> late;
  for (int i = 0; i < 3; ++i) {
    late.push_back(tcp_dial(t.active_port()));
    ASSERT_TRUE(send_all(late.back(), hello));
    ASSERT_EQ(recv_some(late.back(), 2, 10s), std::string("\x05\x00", 2)) << i;
  }
  const std::string to_echo = std::string("\x05\x01\x00\x01\x7F\x00\x00\x01", 8) +
                              std::string{static_cast<char>(echo_.port() >> 8), static_cast<char>(echo_.port() & 0xFF)};
  const std::string served(socks::SUCCEEDED.begin(), socks::SUCCEEDED.end());
  for (int fd : late) {
    ASSERT_TRUE(send_all(fd, to_echo));
    EXPECT_EQ(recv_some(fd, served.size(), 10s), served);
    ASSERT_TRUE(send_all(fd, "late"));
    EXPECT_EQ(recv_some(fd, 4), "late");
  }
  auto start = std::chrono::steady_clock::now();
  // Long before the time limit: the three oldest made room.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(closed_by_peer(idle[static_cast<std::size_t>(i)], 3s)) << i;
  for (int fd : idle) EXPECT_TRUE(closed_by_peer(fd, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  for (int fd : idle) ::close(fd);
  for (int fd : late) ::close(fd);
}

TEST_F(Forwarding, DynamicForwardServesCurlThroughTheServersNameLookup) {
  TempDir site;
  std::string page = pattern(1 << 20, 7);
  write_file(site / "page.bin", page, fs::perms(0644));
  std::uint16_t http_port = free_port();
  Child http(spawn({"/usr/bin/python3", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1",
                    "--directory", site.path().string()},
                   site / "http.log"));
  ASSERT_TRUE(wait_for([&] { return port_open(http_port); }));
  auto conn = connect_target();
  Tunnel t = opened(run_sync(conn->forward_dynamic("127.0.0.1", 0)));
  std::vector<pid_t> curls;
  for (int i = 0; i < 4; ++i)
    curls.push_back(spawn({"/usr/bin/curl", "-sS", "--max-time", "60", "--socks5-hostname",
                           "127.0.0.1:" + std::to_string(t.active_port()),
                           "http://localhost:" + std::to_string(http_port) + "/page.bin", "-o",
                           (site / ("got" + std::to_string(i))).string()},
                          site / ("curl" + std::to_string(i) + ".log")));
  for (std::size_t i = 0; i < curls.size(); ++i) {
    int st = 0;
    ::waitpid(curls[i], &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(site / ("curl" + std::to_string(i) + ".log"));
    EXPECT_TRUE(read_file(site / ("got" + std::to_string(i))) == page) << "download " << i;
  }
}

TEST_F(Forwarding, RemoteForwardOnAServerChosenPortCarriesDataAndCloseCancelsIt) {
  auto conn = connect_target();
  Tunnel t = opened(run_sync(conn->forward_remote("127.0.0.1", 0, "127.0.0.1", echo_.port())));
  std::uint16_t port = t.active_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(t.kind(), TunnelSpec::REMOTE);
  // The probe's own connection travels all the way to the echo server.
  ASSERT_TRUE(wait_for([&] { return port_open(port); }));
  ASSERT_TRUE(wait_for([&] { return echo_.accepted() == 1; }));
  expect_parallel_echo(port, 6, 256 * 1024);
  EXPECT_EQ(echo_.accepted(), 7);
  run_sync(std::move(t).close());
  EXPECT_TRUE(wait_for([&] { return !port_open(port); }));
}

// A forwarded channel is accepted only from the target hop and only for a port this connection
// registered; a jump host that was never asked cannot make us connect to a forward's destination.
TEST_F(Forwarding, ForwardedChannelsOnlyFromTheTargetForARegisteredPort) {
  ScriptedServer jump({{"password", "pw"}, {"push_file", true}});
  auto chain = connect({hop(jump.port(), AuthMethod::password("pw")), target()});
  ASSERT_TRUE(chain) << error_text(chain);
  Tunnel via_jump = opened(run_sync((*chain)->forward_remote("127.0.0.1", 0, "127.0.0.1", echo_.port())));
  std::string port = std::to_string(via_jump.active_port());
  jump.push_forwarded(via_jump.active_port());
  EXPECT_TRUE(wait_for([&] { return jump.events().find("push " + port + " ") != std::string::npos; }));
  EXPECT_NE(jump.events().find("push " + port + " refused"), std::string::npos) << jump.events();
  EXPECT_EQ(echo_.accepted(), 0);

  ScriptedServer direct({{"password", "pw"}, {"push_file", true}, {"remote_forward", true}});
  auto conn = connect({hop(direct.port(), AuthMethod::password("pw"))});
  ASSERT_TRUE(conn) << error_text(conn);
  Tunnel t = opened(run_sync((*conn)->forward_remote("127.0.0.1", 0, "127.0.0.1", echo_.port())));
  std::uint16_t other = free_port();
  direct.push_forwarded(other);
  EXPECT_TRUE(wait_for([&] { return direct.events().find("push " + std::to_string(other) + " refused") != std::string::npos; }))
      << direct.events();
  direct.push_forwarded(t.active_port());
  EXPECT_TRUE(wait_for([&] { return echo_.received().find("pushed") != std::string::npos; })) << direct.events();
  EXPECT_EQ(echo_.accepted(), 1);
}

// Short timings so that loss, back-off and reconnect take a second, not a minute.
TunnelSpec quick(std::uint8_t kind, std::uint16_t dest_port) {
  TunnelSpec s = TunnelSpec::make(kind, "127.0.0.1", 0, "127.0.0.1", dest_port);
  s.watch_interval = 100ms;
  s.retry_base = 50ms;
  s.retry_cap = 200ms;
  return s;
}

// A connector the test can hold shut, counting its calls.
struct Gate {
  std::atomic<bool> open{true};
  std::atomic<int> calls{0};
};

rt::Task<std::expected<std::shared_ptr<SshConnection>, SshError>> gated_connect(std::shared_ptr<Gate> g,
                                                                                  ConnectParams p) {
  ++g->calls;
  while (!g->open.load()) co_await rt::sleep_for(20ms);
  std::vector<ConnectParams> hops{std::move(p)};
  // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
  auto task = SshConnection::connect_chain_with(std::move(hops), OtpPrompter(), accept_any());
  auto r = co_await std::move(task);
  co_return r;
}

TEST_F(Forwarding, SupervisorReportsLossReconnectsAndStopsLeavingNothing) {
  auto before = Baseline::take();
  auto gate = std::make_shared<Gate>();
  ConnectParams p = target();
  Connector connector = [gate, p] { return gated_connect(gate, p); };
  {
    auto conn = connect_target();
    TunnelSpec spec = quick(TunnelSpec::LOCAL, echo_.port());
    Tunnel t = opened(run_sync(tunnel::open_tunnel(conn, spec)));
    std::uint16_t first_port = t.active_port();
    Supervised sup = tunnel::supervise(std::move(conn), std::move(t), spec, connector);
    auto st = sup.status();
    EXPECT_EQ(st.state, "running");
    EXPECT_EQ(st.active_port, first_port);

    gate->open = false;
    sshd_.kill_sessions();
    ASSERT_TRUE(wait_for([&] { return sup.status().state == "reconnecting" && gate->calls > 0; }));
    st = sup.status();
    EXPECT_EQ(st.last_error, std::optional<std::string>("connection lost"));
    EXPECT_EQ(st.attempt, 1u);
    EXPECT_EQ(st.reconnects, 0u);
    gate->open = true;
    ASSERT_TRUE(wait_for([&] { return sup.status().state == "running"; }));
    st = sup.status();
    EXPECT_EQ(st.attempt, 0u);
    EXPECT_EQ(st.reconnects, 1u);
    EXPECT_EQ(st.last_error, std::nullopt);
    EXPECT_NE(st.active_port, 0);
    expect_parallel_echo(st.active_port, 2, 64 * 1024);

    // The server itself gone: attempts fail with the connect error and go on until it is back.
    sshd_.kill();
    ASSERT_TRUE(wait_for([&] { return sup.status().attempt >= 3; }, 20s));
    st = sup.status();
    EXPECT_EQ(st.state, "reconnecting");
    ASSERT_TRUE(st.last_error);
    EXPECT_TRUE(st.last_error->starts_with("could not connect: ")) << *st.last_error;
    sshd_.restart();
    ASSERT_TRUE(wait_for([&] { return sup.status().state == "running"; }, 20s));
    EXPECT_EQ(sup.status().reconnects, 2u);
    std::uint16_t last_port = sup.status().active_port;

    run_sync(sup.stop());
    EXPECT_EQ(tcp_dial(last_port), -1);
  }
  expect_nothing_left(before);
}

TEST_F(Forwarding, StopDuringABackOffEndsAtOnce) {
  auto conn = connect_target();
  TunnelSpec spec = quick(TunnelSpec::LOCAL, echo_.port());
  spec.retry_base = 30s;
  spec.retry_cap = 30s;
  Tunnel t = opened(run_sync(tunnel::open_tunnel(conn, spec)));
  auto gate = std::make_shared<Gate>();
  ConnectParams p = target();
  Supervised sup = tunnel::supervise(std::move(conn), std::move(t), spec, [gate, p] { return gated_connect(gate, p); });
  sshd_.kill_sessions();
  ASSERT_TRUE(wait_for([&] { return sup.status().attempt == 1; }));
  auto start = std::chrono::steady_clock::now();
  run_sync(sup.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(gate->calls, 0);
}

TEST_F(Forwarding, StoppingASupervisedRemoteForwardCancelsItAndEndsTheSession) {
  auto conn = connect_target();
  ASSERT_TRUE(wait_for([&] { return sshd_.session_processes() > 0; }));
  TunnelSpec spec = quick(TunnelSpec::REMOTE, echo_.port());
  Tunnel t = opened(run_sync(tunnel::open_tunnel(conn, spec)));
  std::uint16_t port = t.active_port();
  ASSERT_TRUE(wait_for([&] { return port_open(port); }));
  ConnectParams p = target();
  Supervised sup = tunnel::supervise(std::move(conn), std::move(t), spec,
                                     [p] { return SshConnection::connect_chain_with({p}, {}, accept_any()); });
  EXPECT_EQ(round_trip(port, "remote"), "remote");
  run_sync(sup.stop());
  EXPECT_TRUE(wait_for([&] { return !port_open(port); }));
  EXPECT_TRUE(wait_for([&] { return sshd_.session_processes() == 0; }));
  EXPECT_NE(sshd_.log().find("cancel-tcpip-forward"), std::string::npos);
}

}  // namespace
