// A connected session: the shell and its queues, remote commands, disconnect, keep-alive against
// a frozen server, the server identification, and what releasing a connection leaves.
#include "base/base64.h"
#include "ssh/tests/e2e_util.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;

namespace {

struct Output {
  std::string text;
  bool ended = false;
  std::optional<std::uint32_t> status;
};

// Reads events until `needle` shows up in the text (or, with an empty needle, until the end).
bool read_until(Receiver<ShellEvent>& rx, Output& out, const std::string& needle,
                std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!needle.empty() && out.text.find(needle) != std::string::npos) return true;
    if (out.ended) return needle.empty();
    auto ev = rx.recv_blocking(200ms);
    if (!ev) continue;
    if (auto* d = std::get_if<ShellEvent::Data>(&ev->v))
      out.text.append(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
    else {
      out.ended = true;
      out.status = std::get<ShellEvent::Exit>(ev->v).status;
    }
  }
  return false;
}

void type(Shell& sh, const std::string& line) {
  ASSERT_TRUE(sh.commands.send_blocking(ShellCmd{ShellCmd::Data{to_bytes(line)}}, 5s));
}

class SshdSession : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(keys_.path(), "id");
    sshd_.authorize(key_);
  }
  std::shared_ptr<SshConnection> connect_to(Sshd& s, std::optional<std::chrono::nanoseconds> keepalive = {}) {
    auto h = hop(s.port(), AuthMethod::key_file(key_.private_key.string()));
    h.keepalive = keepalive;
    auto r = connect({h});
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : nullptr;
  }
  Shell shell(SshConnection& c, std::uint32_t cols = 80, std::uint32_t rows = 24) {
    auto sh = run_sync(c.open_shell(cols, rows));
    EXPECT_TRUE(sh) << sh.error().text();
    return std::move(*sh);
  }
  TempDir keys_;
  KeyPair key_;
  Sshd sshd_;
};

TEST_F(SshdSession, ShellRunsResizesAndReportsTheExitStatus) {
  auto conn = connect_to(sshd_);
  ASSERT_TRUE(conn);
  auto sh = shell(*conn, 80, 24);
  Output out;
  type(sh, "stty size; echo $((6*7))\n");
  ASSERT_TRUE(read_until(sh.events, out, "42")) << out.text;
  EXPECT_NE(out.text.find("24 80"), std::string::npos) << out.text;
  ASSERT_TRUE(sh.commands.send_blocking(ShellCmd{ShellCmd::Resize{100, 30}}));
  type(sh, "stty size; echo mark-$((1))\n");
  ASSERT_TRUE(read_until(sh.events, out, "mark-1\r\n")) << out.text;
  EXPECT_NE(out.text.find("30 100"), std::string::npos) << out.text;
  ASSERT_TRUE(sh.commands.send_blocking(ShellCmd{ShellCmd::Resize{0, 0}}));
  type(sh, "stty size; echo mark-$((2))\n");
  ASSERT_TRUE(read_until(sh.events, out, "mark-2\r\n")) << out.text;
  EXPECT_NE(out.text.find("0 0"), std::string::npos) << out.text;
  type(sh, "exit 3\n");
  ASSERT_TRUE(read_until(sh.events, out, ""));
  EXPECT_EQ(out.status, 3u);
  EXPECT_FALSE(conn->target_ended());
}

TEST_F(SshdSession, ATerminalCanRunACommandInPlaceOfTheShell) {
  auto conn = connect_to(sshd_);
  ASSERT_TRUE(conn);
  auto sh = run_sync(conn->open_shell(90, 20, std::string("cd -- '/tmp' && pwd && stty size && exit 4")));
  ASSERT_TRUE(sh) << sh.error().text();
  Output out;
  ASSERT_TRUE(read_until(sh->events, out, ""));
  EXPECT_NE(out.text.find("/tmp\r\n20 90"), std::string::npos) << out.text;  // on a terminal
  EXPECT_EQ(out.status, 4u);
}

TEST_F(SshdSession, ShellEndsWhenTheTabLetsGoOrAsksToClose) {
  auto conn = connect_to(sshd_);
  ASSERT_TRUE(conn);
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "sender dropped" : "close command");
    auto sh = shell(*conn);
    Output out;
    type(sh, "echo re$((1))ady\n");
    ASSERT_TRUE(read_until(sh.events, out, "re1ady\r\n"));
    if (drop)
      sh.commands.reset();
    else
      ASSERT_TRUE(sh.commands.send_blocking(ShellCmd{ShellCmd::Close{}}));
    EXPECT_TRUE(read_until(sh.events, out, "", 10s));
    EXPECT_TRUE(out.ended);
  }
  EXPECT_EQ(run_sync(conn->exec("echo still", 8s))->text, "still\n");
}

// A reader that stops for a while holds the remote output back instead of losing or piling it up.
TEST_F(SshdSession, ASlowReaderLosesNothing) {
  auto conn = connect_to(sshd_);
  ASSERT_TRUE(conn);
  auto sh = shell(*conn);
  Output out;
  type(sh, "stty -echo; echo g$((0))o\n");
  ASSERT_TRUE(read_until(sh.events, out, "g0o\r\n"));
  out.text.clear();
  type(sh, "head -c 3000000 /dev/zero | tr '\\0' a; echo; echo END-$((1))\n");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(read_until(sh.events, out, "END-1", 60s));
  EXPECT_EQ(std::count(out.text.begin(), out.text.end(), 'a'), 3000000);
}

TEST_F(SshdSession, ExecReturnsWhatTheCommandPrinted) {
  auto conn = connect_to(sshd_);
  ASSERT_TRUE(conn);
  struct Case {
    const char* cmd;
    std::string text;
    std::optional<std::uint32_t> status;
    bool cut = false;
  };
  const Case cases[] = {
      {"echo out; exit 5", "out\n", 5},
      {"echo oops >&2", "oops\n", 0},
      {"printf 'a\\377b'",
       "a\xef\xbf\xbd"
       "b",
       0},
      {"head -c 65536 /dev/zero | tr '\\0' x", std::string(EXEC_OUTPUT_LIMIT, 'x'), 0},
      {"head -c 100000 /dev/zero | tr '\\0' x", std::string(EXEC_OUTPUT_LIMIT, 'x'), 0, true},
      {"head -c 65537 /dev/zero | tr '\\0' x >&2", std::string(EXEC_OUTPUT_LIMIT, 'x'), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = run_sync(conn->exec(c.cmd, 8s));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->cut, c.cut);
  }
  auto slow = run_sync(conn->exec("sleep 5", 500ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "channel error: the command timed out");
  // What a command printed before it went quiet comes back with the time-out.
  auto waits = run_sync(conn->exec("echo menu; echo oops >&2; read choice", 2s));
  ASSERT_TRUE(waits) << waits.error().text();
  EXPECT_TRUE(waits->timed_out);
  EXPECT_EQ(waits->out, "menu\n");
  EXPECT_NE(waits->text.find("oops\n"), std::string::npos) << waits->text;
  EXPECT_EQ(run_sync(conn->exec("echo after", 8s))->text, "after\n");
}

TEST_F(SshdSession, DisconnectEndsTheTargetSession) {
  auto conn = connect_to(sshd_);
  ASSERT_TRUE(conn);
  auto sh = shell(*conn);
  run_sync(conn->disconnect());
  EXPECT_TRUE(wait_for([&] { return conn->target_ended(); }, 5s));
  Output out;
  EXPECT_TRUE(read_until(sh.events, out, "", 10s));
  auto r = run_sync(conn->exec("echo x", 2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SshError::Kind::Channel);
  run_sync(conn->disconnect());  // again: does nothing
}

// A channel still being opened when the session ends fails at once, without touching the handle
// that the session released with it (the server is stopped, so every open is still waiting).
TEST_F(SshdSession, ChannelsBeingOpenedWhenTheSessionEndsFailAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  using Open = std::function<rt::Task<bool>(SshConnection&)>;  // true: the open failed
  const std::vector<std::pair<const char*, Open>> cases = {
      {"shell", [](SshConnection& c) -> rt::Task<bool> { co_return !(co_await c.open_shell(80, 24)); }},
      {"command", [](SshConnection& c) -> rt::Task<bool> { co_return !(co_await c.exec("true", 20s)); }},
      {"sftp", [](SshConnection& c) -> rt::Task<bool> { co_return !(co_await c.open_sftp()); }},
      {"direct", [](SshConnection& c) -> rt::Task<bool> { co_return !(co_await c.check_direct("127.0.0.1", 9)); }},
  };
  for (const auto& [what, open] : cases) {
    SCOPED_TRACE(what);
    auto conn = connect_to(sshd_);
    ASSERT_TRUE(conn);
    sshd_.freeze();
    auto end_soon = [&]() -> rt::Task<void> {
      co_await rt::sleep_for(300ms);
      co_await conn->disconnect();
    };
    auto t0 = std::chrono::steady_clock::now();
    bool failed = run_sync(open(*conn) && end_soon());
    sshd_.thaw();
    EXPECT_TRUE(failed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// Keep-alive requests every second: a frozen server is dropped at the fifth silent second, a
// quiet one answers and stays.
TEST_F(SshdSession, KeepAliveDropsAFrozenServerAndKeepsAQuietOne) {
  Sshd frozen;
  frozen.authorize(key_);
  auto quiet = connect_to(sshd_, 1s);
  auto lost = connect_to(frozen, 1s);
  ASSERT_TRUE(quiet && lost);
  auto sh = shell(*lost);
  auto t0 = std::chrono::steady_clock::now();
  frozen.freeze();
  ASSERT_TRUE(wait_for([&] { return lost->target_ended(); }, 15s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4s);
  EXPECT_LE(took, 10s);
  Output out;
  EXPECT_TRUE(read_until(sh.events, out, "", 5s));
  EXPECT_FALSE(quiet->target_ended());
  EXPECT_EQ(run_sync(quiet->exec("echo alive", 8s))->text, "alive\n");
}

// The identification line a connection shows: controls dropped, bad bytes replaced, 120 at most.
TEST(Banner, ShowsTheCleanedIdentificationOfTheLastHop) {
  std::string raw = std::string("Zd-\t\x1b\x7f\xc2\x9b\xff\xc3\xa9") + std::string(200, 'Y');
  ScriptedServer server(Json{{"password", "pw"}, {"version_b64", b64_encode(as_bytes(raw))}});
  auto r = connect({hop(server.port(), AuthMethod::password("pw"))});
  ASSERT_TRUE(r) << error_text(r);
  std::string expected = "SSH-2.0-Zd-\xef\xbf\xbd\xc3\xa9" + std::string(107, 'Y');
  EXPECT_EQ((*r)->server_banner(), expected);
}

TEST(ScriptedShell, AServerClosingWithoutAStatusReportsNone) {
  ScriptedServer server(Json{{"password", "pw"}, {"shell_status", "none"}});
  auto r = connect({hop(server.port(), AuthMethod::password("pw"))});
  ASSERT_TRUE(r) << error_text(r);
  auto sh = run_sync((*r)->open_shell(80, 24));
  ASSERT_TRUE(sh) << sh.error().text();
  Output out;
  ASSERT_TRUE(read_until(sh->events, out, "", 10s));
  EXPECT_EQ(out.status, std::nullopt);
}

// Releasing the last reference ends every hop and joins the I/O thread.
TEST_F(SshdSession, ReleasingTheConnectionLeavesNothing) {
  Sshd jump;
  jump.authorize(key_);
  auto before = Baseline::take();
  {
    auto r = connect({hop(jump.port(), AuthMethod::key_file(key_.private_key.string())),
                      hop(sshd_.port(), AuthMethod::key_file(key_.private_key.string()))});
    ASSERT_TRUE(r) << error_text(r);
    auto sh = shell(**r);
    Output out;
    type(sh, "echo h$((1))i\n");
    ASSERT_TRUE(read_until(sh.events, out, "h1i\r\n"));
    EXPECT_EQ(run_sync((*r)->exec("echo x", 8s))->text, "x\n");
  }
  expect_nothing_left(before);
}

}  // namespace
