// Chains of one and three hops against real OpenSSH servers and a scripted asyncssh server:
// every login method, host-key decisions, broken hops, keep-alive and the server identification.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "base/tests/scoped_env.h"
#include "rt/sync.h"
#include "ssh/auth.h"
#include "ssh/tests/e2e_util.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;
using zd::testing::ScopedEnv;

namespace {

constexpr const char* PASSWORD = "s3cret pass";

std::string exec_text(SshConnection& c, const std::string& cmd) {
  auto r = run_sync(c.exec(cmd, 8s));
  return r ? r->text : "error: " + r.error().text();
}

class Keys {
  TempDir dir_;  // first: the keys below are made in it

 public:
  KeyPair plain = make_key(dir_.path(), "id_plain");
  KeyPair locked = make_key(dir_.path(), "id_locked", "ed25519", "open sesame");
  KeyPair rsa = make_key(dir_.path(), "id_rsa", "rsa");
  KeyPair other = make_key(dir_.path(), "id_other");
  const fs::path& dir() const { return dir_.path(); }
};

// One hop, each way of logging in to OpenSSH: host-key facts, banner and a command on it.
TEST(OneHop, LogsInToOpenSshByKeyFileAndAgent) {
  Keys keys;
  Sshd sshd;
  sshd.authorize(keys.plain);
  sshd.authorize(keys.locked);
  sshd.authorize(keys.rsa);
  SshAgent agent;
  ASSERT_EQ(agent.add({keys.plain.private_key.string()}).status, 0);
  struct Case {
    const char* name;
    AuthMethod auth;
  };
  const Case cases[] = {
      {"key file", AuthMethod::key_file(keys.plain.private_key.string())},
      {"key file with passphrase", AuthMethod::key_file(keys.locked.private_key.string(), "open sesame")},
      {"rsa key file", AuthMethod::key_file(keys.rsa.private_key.string())},
      {"agent", AuthMethod::agent()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<HostKeyLog>();
    auto r = connect({hop(sshd.port(), c.auth)}, host_key_check(log));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ((*r)->jump_count(), 0u);
    EXPECT_TRUE((*r)->server_banner().starts_with("SSH-2.0-OpenSSH_")) << (*r)->server_banner();
    auto seen = log->facts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].host, "127.0.0.1");
    EXPECT_EQ(seen[0].port, sshd.port());
    EXPECT_EQ(seen[0].algorithm, "ssh-ed25519");
    EXPECT_EQ(seen[0].fingerprint, sshd.host_fingerprint());
    EXPECT_EQ(exec_text(**r, "echo $((6*7))"), "42\n");
  }
}

TEST(OneHop, LogsInByPasswordToAScriptedServer) {
  ScriptedServer server(Json{{"password", PASSWORD}});
  auto log = std::make_shared<HostKeyLog>();
  auto r = connect({hop(server.port(), AuthMethod::password(PASSWORD))}, host_key_check(log));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(log->facts().at(0).fingerprint, server.host_fingerprint());
  EXPECT_TRUE((*r)->server_banner().starts_with("SSH-2.0-AsyncSSH_")) << (*r)->server_banner();
  EXPECT_EQ(server.events(), "begin " + current_user() + "\npassword ok\n");
}

// A server that closes each session as soon as it has opened it: the command and the file panel say
// so at once, never that the connection was lost while it stays up, nor a time-out.
TEST(OneHop, ASessionClosedAsSoonAsOpenIsSaid) {
  ScriptedServer server(Json{{"password", PASSWORD}, {"close_sessions", true}});
  auto r = connect({hop(server.port(), AuthMethod::password(PASSWORD))}, host_key_check(std::make_shared<HostKeyLog>()));
  ASSERT_TRUE(r) << error_text(r);
  const std::string said = "channel error: the server closed the channel as soon as it was open, before anything ran in it";
  EXPECT_EQ(exec_text(**r, "true"), "error: " + said);
  auto sftp = run_sync((*r)->open_sftp());
  ASSERT_FALSE(sftp);
  EXPECT_EQ(sftp.error().text(), "channel error: the server closed the SFTP channel");
  EXPECT_FALSE((*r)->target_ended());
  EXPECT_EQ(exec_text(**r, "true"), "error: " + said);
}

// Three OpenSSH servers, each hop with its own method: every later hop runs through the one before.
TEST(ThreeHops, ReachTheTargetThroughTwoJumpHosts) {
  Keys keys;
  Sshd a({.log_level = "DEBUG1"}), b({.log_level = "DEBUG1"}), c;
  a.authorize(keys.locked);
  b.authorize(keys.plain);
  c.authorize(keys.rsa);
  SshAgent agent;
  ASSERT_EQ(agent.add({keys.plain.private_key.string()}).status, 0);
  auto log = std::make_shared<HostKeyLog>();
  auto r = connect({hop(a.port(), AuthMethod::key_file(keys.locked.private_key.string(), "open sesame")),
                    hop(b.port(), AuthMethod::agent()),
                    hop(c.port(), AuthMethod::key_file(keys.rsa.private_key.string()))},
                   host_key_check(log));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)->jump_count(), 2u);
  auto seen = log->facts();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].fingerprint, a.host_fingerprint());
  EXPECT_EQ(seen[1].fingerprint, b.host_fingerprint());
  EXPECT_EQ(seen[2].fingerprint, c.host_fingerprint());
  EXPECT_EQ(seen[2].port, c.port());
  // The command runs on the last server: only its log shows the session.
  EXPECT_EQ(exec_text(**r, "echo through"), "through\n");
  EXPECT_NE(c.log().find("Accepted publickey"), std::string::npos);
  // Each jump host was asked for the next hop, from the origin 127.0.0.1 port 0.
  auto asked = [](const Sshd& jump, const Sshd& next) {
    return jump.log().find("originator 127.0.0.1 port 0, target 127.0.0.1 port " +
                           std::to_string(next.port()));
  };
  EXPECT_NE(asked(a, b), std::string::npos) << a.log();
  EXPECT_NE(asked(b, c), std::string::npos) << b.log();
}

// Password and keyboard-interactive hops around an OpenSSH hop.
TEST(ThreeHops, MixPasswordKeyAndVerificationCodes) {
  Keys keys;
  ScriptedServer first(Json{{"password", PASSWORD}});
  Sshd middle;
  middle.authorize(keys.plain);
  ScriptedServer last(Json{{"kbd_rounds", rounds({round({{"Password:", false}, {"Verification code:", true}},
                                                        {PASSWORD, "424242"})})}});
  auto script = std::make_shared<PromptScript>();
  script->answers = {std::vector<std::string>{"424242"}};
  auto target = hop(last.port(), AuthMethod::password(PASSWORD));
  target.otp = true;
  auto r = connect({hop(first.port(), AuthMethod::password(PASSWORD)),
                    hop(middle.port(), AuthMethod::key_file(keys.plain.private_key.string())), target},
                   accept_any(), prompter(script));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)->jump_count(), 2u);
  ASSERT_EQ(script->calls(), 1u);
  EXPECT_EQ(script->asked[0].port, last.port());
  EXPECT_EQ(exec_text(**r, "hello"), "ran: hello\n");
}

TEST(ThreeHops, AuthFailuresNameTheHop) {
  Keys keys;
  ScriptedServer a(Json{{"password", PASSWORD}}), b(Json{{"password", PASSWORD}}),
      c(Json{{"password", PASSWORD}});
  auto r = connect({hop(a.port(), AuthMethod::password(PASSWORD)),
                    hop(b.port(), AuthMethod::password("wrong"), "localhost"),
                    hop(c.port(), AuthMethod::password(PASSWORD))});
  EXPECT_EQ(error_text(r), "could not connect through jump host " + current_user() + "@localhost:" +
                               std::to_string(b.port()) + ": authentication failed (password rejected)");
  EXPECT_EQ(c.events(), "");
  auto last = connect({hop(a.port(), AuthMethod::password(PASSWORD)), hop(b.port(), AuthMethod::password(PASSWORD)),
                       hop(c.port(), AuthMethod::password("wrong"), "localhost")});
  EXPECT_EQ(error_text(last), "authentication failed (hop 3 (localhost): password rejected)");
  auto one = connect({hop(b.port(), AuthMethod::password("wrong"))});
  EXPECT_EQ(error_text(one), "authentication failed (password rejected)");
}

// A jump host that lacks what its login needs is named with its address, and the failure is its
// own, not the target's: the target here has a key file, the jump host only the agent.
TEST(TwoHops, AJumpHostsFailureNamesItAndWhatItLacked) {
  Keys keys;
  TempDir empty_home;  // no default key files to fall back on
  ScopedEnv home("HOME", empty_home.path().string());
  Sshd jump, target;
  jump.authorize(keys.plain);
  target.authorize(keys.plain);
  const std::string user = current_user();
  const std::string at = "`jump9` (" + user + "@127.0.0.1:" + std::to_string(jump.port()) + "): ";
  const AuthMethod key = AuthMethod::key_file(keys.plain.private_key.string());
  struct Case {
    const char* name;
    std::optional<std::string> agent;  // SSH_AUTH_SOCK
    AuthMethod jump_auth;
    bool trust_jump;
    std::string text;
  };
  const Case cases[] = {
      {"no agent", std::nullopt, AuthMethod::agent(), true,
       "could not connect through jump host " + at + "ssh-agent unavailable: SSH_AUTH_SOCK is not set"},
      {"a key it does not take", std::nullopt, AuthMethod::key_file(keys.other.private_key.string()), true,
       "could not connect through jump host " + at + "authentication failed (key rejected)"},
      {"an unreadable key", std::nullopt, AuthMethod::key_file((keys.dir() / "gone").string()), true, ""},
      {"its host key refused", std::nullopt, key, false,
       "could not connect through jump host " + at + "host key rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv agent("SSH_AUTH_SOCK", c.agent);
    auto log = std::make_shared<HostKeyLog>();
    log->accept = c.trust_jump;
    ConnectParams first = hop(jump.port(), c.jump_auth);
    first.name = "jump9";
    ConnectParams last = hop(target.port(), key);
    last.name = "db9";
    auto r = connect({first, last}, host_key_check(log));
    ASSERT_FALSE(r);
    if (c.text.empty())
      EXPECT_TRUE(error_text(r).starts_with("could not connect through jump host " + at + "could not read private key: "))
          << error_text(r);
    else
      EXPECT_EQ(error_text(r), c.text);
    EXPECT_EQ(log->facts().size(), 1u);  // the target was never reached
  }
  // Not listening at all: the jump host is named as well.
  std::uint16_t dead = free_port();
  ConnectParams gone = hop(dead, key);
  gone.name = "jump9";
  auto r = connect({gone, hop(target.port(), key)});
  EXPECT_TRUE(error_text(r).starts_with("could not connect through jump host `jump9` (" + user + "@127.0.0.1:" +
                                        std::to_string(dead) + "): 127.0.0.1:" + std::to_string(dead) + ": "))
      << error_text(r);
}

TEST(ThreeHops, ADeadMiddleHopIsReportedByTheJumpHost) {
  Keys keys;
  Sshd a, c;
  a.authorize(keys.plain);
  c.authorize(keys.plain);
  std::uint16_t dead = free_port();
  auto before = Baseline::take();
  auto r = connect({hop(a.port(), AuthMethod::key_file(keys.plain.private_key.string())),
                    hop(dead, AuthMethod::key_file(keys.plain.private_key.string())),
                    hop(c.port(), AuthMethod::key_file(keys.plain.private_key.string()))});
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_text(r).starts_with(
      "could not connect: jump host cannot reach 127.0.0.1:" + std::to_string(dead) + ": "))
      << error_text(r);
  expect_nothing_left(before);
}

// A jump host's reason for not reaching the next hop is its own text, shown in our sentence: it
// cannot turn the sentence around, clear the screen or run on without end.
TEST(ThreeHops, AJumpHostsRefusalCarriesNoControlOrDirectionOverride) {
  ScriptedServer jump(Json{{"password", PASSWORD},
                           {"refuse_forward", "down\xE2\x80\xAE.enod si ti\xE2\x80\xAC\x1b[2J\r\nsee\xC2\x85" + std::string(5000, 'x')}});
  auto r = connect({hop(jump.port(), AuthMethod::password(PASSWORD)), hop(free_port(), AuthMethod::password(PASSWORD))});
  const std::string text = error_text(r);
  EXPECT_TRUE(text.starts_with("could not connect: jump host cannot reach ")) << text;
  EXPECT_NE(text.find("down"), std::string::npos) << text;
  for (const char* hidden : {"\xE2\x80\xAE", "\xE2\x80\xAC", "\x1b", "\r", "\n", "\xC2\x85"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << text;
  EXPECT_LT(text.size(), 1000u);
}

// A refused host key ends the connect before any credential leaves.
TEST(HostKey, ARefusedKeySendsNoCredentials) {
  ScriptedServer server(Json{{"password", PASSWORD}});
  auto log = std::make_shared<HostKeyLog>();
  log->accept = false;
  auto before = Baseline::take();
  auto r = connect({hop(server.port(), AuthMethod::password(PASSWORD))}, host_key_check(log));
  EXPECT_EQ(error_text(r), "host key rejected");
  EXPECT_EQ(log->facts().size(), 1u);
  EXPECT_EQ(server.events(), "");
  expect_nothing_left(before);
}

// A host-key question that stays open on hop 2 while the caller's own time-out ends the connect:
// hop 1 and the I/O thread go with it.
struct OpenQuestion {
  std::uint16_t asked_on = 0;  // the port whose question stays open
  std::shared_ptr<rt::Notify> answer = std::make_shared<rt::Notify>();
  std::shared_ptr<rt::Notify> opened = std::make_shared<rt::Notify>();
  std::atomic<int> asked{0};
};

rt::Task<bool> answer_later(std::shared_ptr<OpenQuestion> q, HostKeyFacts f) {
  if (f.port != q->asked_on) co_return true;
  ++q->asked;
  q->opened->notify_one();
  bool told = false;
  while (!told) told = co_await q->answer->notified_for(1h);
  co_return false;
}

rt::Task<std::string> connect_within(std::vector<ConnectParams> hops, HostKeyCheck check,
                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (SshConnection::connect_chain_with(std::move(hops), {}, std::move(check)) ||
                     rt::sleep_for(limit));
  co_return r.index() == 1 ? std::string("timed out") : error_text(std::get<0>(r));
}

// The caller's time-out comes while the question is open, however long the hops before it took on a
// loaded machine (or after a minute without a question).
rt::Task<void> time_out_once_asked(std::shared_ptr<OpenQuestion> q) {
  const bool opened = co_await q->opened->notified_for(60s);
  if (opened) co_await rt::sleep_for(500ms);
}

rt::Task<std::string> connect_until_timed_out(std::vector<ConnectParams> hops, HostKeyCheck check,
                                              std::shared_ptr<OpenQuestion> q) {
  using namespace asio::experimental::awaitable_operators;
  auto connecting = SshConnection::connect_chain_with(std::move(hops), {}, std::move(check));
  auto timing_out = time_out_once_asked(std::move(q));
  auto r = co_await (std::move(connecting) || std::move(timing_out));
  co_return r.index() == 1 ? std::string("timed out") : error_text(std::get<0>(r));
}

TEST(Abandon, ACallersTimeOutReleasesTheHopsAlreadyConnected) {
  Keys keys;
  Sshd jump, target;
  jump.authorize(keys.plain);
  auto q = std::make_shared<OpenQuestion>();
  q->asked_on = target.port();
  HostKeyCheck check = [q](HostKeyFacts f) { return answer_later(q, std::move(f)); };
  auto before = Baseline::take();
  auto r = run_sync(
      connect_until_timed_out({hop(jump.port(), AuthMethod::key_file(keys.plain.private_key.string())),
                               hop(target.port(), AuthMethod::key_file(keys.plain.private_key.string()))},
                              check, q),
      120s);
  EXPECT_EQ(r, "timed out");
  EXPECT_EQ(q->asked, 1);
  expect_nothing_left(before);
  // The jump host saw its client go.
  EXPECT_TRUE(wait_for(
      [&] {
        return jump.log().find("Disconnected from") != std::string::npos ||
               jump.log().find("Connection closed by") != std::string::npos;
      },
      5s))
      << jump.log();
  q->answer->notify_one();
}

// Steps that wait on something outside the connection (a key path that is a FIFO, an agent that
// never answers, an agent whose user never confirms a signature) leave the caller in charge: the
// connect fails or is abandoned at once, and nothing of it is left behind.
TEST(Abandon, KeyFilesAndAgentsThatNeverAnswerDoNotHoldTheConnect) {
  Keys keys;
  Sshd sshd;
  sshd.authorize(keys.plain);
  fs::path fifo = keys.dir() / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An agent that leaves the connection in its backlog and never says a word.
  fs::path silent = keys.dir() / "silent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, silent.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // A real agent whose key needs a confirmation that its (stand-in) dialog never gives.
  fs::path askpass = keys.dir() / "askpass";
  write_file(askpass, "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(askpass, fs::perms::owner_all);
  std::optional<SshAgent> confirming;
  {
    ScopedEnv ask("SSH_ASKPASS", askpass.string()), force("SSH_ASKPASS_REQUIRE", "force");
    confirming.emplace();
  }
  ASSERT_EQ(confirming->add({"-c", keys.plain.private_key.string()}).status, 0);

  struct Case {
    const char* name;
    AuthMethod auth;
    std::string auth_sock;
    std::string expect;
  };
  const std::string sock = confirming->socket().string();
  std::vector<Case> cases{
      {"key path is a FIFO", AuthMethod::key_file(fifo.string()), sock,
       "could not read private key: " + fifo.string() + ": not a private key file"},
      {"agent never answers", AuthMethod::agent(), silent.string(), "timed out"},
      {"signature never confirmed", AuthMethod::agent(), sock, "timed out"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SSH_AUTH_SOCK", c.auth_sock);
    auto before = Baseline::take();
    auto start = std::chrono::steady_clock::now();
    auto r = run_sync(connect_within({hop(sshd.port(), c.auth)}, accept_any(), 1000ms), 30s);
    EXPECT_EQ(r, c.expect);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    expect_nothing_left(before);
  }
  ::close(listener);
}

// Compression is asked for only where the hop says so.
TEST(OneHop, PrefersCompressionOnlyWhenTheHopAsks) {
  Keys keys;
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    Sshd sshd({.extra_config = {"Compression yes"}, .log_level = "DEBUG1"});
    sshd.authorize(keys.plain);
    auto h = hop(sshd.port(), AuthMethod::key_file(keys.plain.private_key.string()));
    h.compress = compress;
    auto r = connect({h});
    ASSERT_TRUE(r) << error_text(r);
    auto log = sshd.log();
    EXPECT_NE(log.find(compress ? "compression: zlib@openssh.com" : "compression: none"), std::string::npos)
        << log;
  }
}

// Where the processor has AES instructions both directions use AES-GCM, which costs OpenSSH's
// server far less than ChaCha20-Poly1305; elsewhere libssh's own order stays.
TEST(OneHop, PrefersAesGcmWhereTheProcessorHasAes) {
  Keys keys;
  Sshd sshd({.log_level = "DEBUG1"});
  sshd.authorize(keys.plain);
  auto r = connect({hop(sshd.port(), AuthMethod::key_file(keys.plain.private_key.string()))});
  ASSERT_TRUE(r) << error_text(r);
  const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  const std::string want = aes ? "aes128-gcm@openssh.com" : "chacha20-poly1305@openssh.com";
  auto log = sshd.log();
  for (const char* dir : {"kex: client->server cipher: ", "kex: server->client cipher: "})
    EXPECT_NE(log.find(dir + want), std::string::npos) << log;
}

// Bad input: the user's sentence, and no thread or descriptor left behind.
TEST(BadInput, FailsWithTheSentenceAndLeavesNothing) {
  Keys keys;
  Sshd sshd;
  sshd.authorize(keys.plain);
  ScriptedServer pw(Json{{"password", PASSWORD}});
  fs::path garbage = keys.dir() / "garbage";
  write_file(garbage, "not a key\n");
  std::uint16_t closed = free_port();
  SshAgent empty_agent;
  struct Case {
    const char* name;
    std::vector<ConnectParams> hops;
    std::string expect;  // a prefix when it ends with "..."
    std::optional<std::string> auth_sock;
  };
  const std::string key = keys.plain.private_key.string();
  std::vector<Case> cases;
  cases.push_back({"no hops", {}, "could not connect: no hosts given", {}});
  cases.push_back({"unknown host",
                   {hop(22, AuthMethod::agent(), "nohost.invalid")},
                   "could not connect: nohost.invalid:22: Name or service not known",
                   {}});
  cases.push_back(
      {"refused port",
       {hop(closed, AuthMethod::key_file(key))},
       "could not connect: 127.0.0.1:" + std::to_string(closed) + ": Connection refused (os error 111)",
       {}});
  cases.push_back({"wrong password",
                   {hop(pw.port(), AuthMethod::password("nope"))},
                   "authentication failed (password rejected)",
                   {}});
  cases.push_back({"missing key file",
                   {hop(sshd.port(), AuthMethod::key_file("/nonexistent/id"))},
                   "could not read private key: /nonexistent/id: No such file or directory (os error 2)",
                   {}});
  cases.push_back({"key path is a folder",
                   {hop(sshd.port(), AuthMethod::key_file(keys.dir().string()))},
                   "could not read private key: " + keys.dir().string() + ": Is a directory (os error 21)",
                   {}});
  cases.push_back({"not a key",
                   {hop(sshd.port(), AuthMethod::key_file(garbage.string()))},
                   "could not read private key: " + garbage.string() +
                       ": the key cannot be decoded (wrong passphrase or unsupported format)",
                   {}});
  cases.push_back({"wrong passphrase",
                   {hop(sshd.port(), AuthMethod::key_file(keys.locked.private_key.string(), "wrong"))},
                   "could not read private key: " + keys.locked.private_key.string() +
                       ": the key cannot be decoded (wrong passphrase or unsupported format)",
                   {}});
  cases.push_back({"unauthorized key",
                   {hop(sshd.port(), AuthMethod::key_file(keys.other.private_key.string()))},
                   "authentication failed (key rejected)",
                   {}});
  cases.push_back({"no agent variable",
                   {hop(sshd.port(), AuthMethod::agent())},
                   "ssh-agent unavailable: SSH_AUTH_SOCK is not set",
                   ""});
  cases.push_back({"agent socket missing",
                   {hop(sshd.port(), AuthMethod::agent())},
                   "ssh-agent unavailable: cannot connect to /nonexistent/agent.sock: No such file or "
                   "directory (os error 2)",
                   "/nonexistent/agent.sock"});
  cases.push_back({"empty agent",
                   {hop(sshd.port(), AuthMethod::agent())},
                   "ssh-agent unavailable: agent has no identities (ssh-add -l)",
                   empty_agent.socket().string()});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string saved = std::getenv("SSH_AUTH_SOCK") ? std::getenv("SSH_AUTH_SOCK") : "";
    if (c.auth_sock) {
      if (c.auth_sock->empty())
        ::unsetenv("SSH_AUTH_SOCK");
      else
        ::setenv("SSH_AUTH_SOCK", c.auth_sock->c_str(), 1);
    }
    auto before = Baseline::take();
    auto r = connect(c.hops);
    EXPECT_EQ(error_text(r), c.expect);
    expect_nothing_left(before);
    ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  }
}

// With no descriptor left, a connection is a sentence, never an abort; once some are free again,
// the same process connects.
TEST(BadInput, OutOfDescriptorsIsASentence) {
  Keys keys;
  Sshd sshd;
  sshd.authorize(keys.plain);
  auto params = hop(sshd.port(), AuthMethod::key_file(keys.plain.private_key.string()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  // Fill every free descriptor below the highest one in use, then allow no more.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < highest;) fillers.push_back(fd);
  rlimit tight{static_cast<rlim_t>(highest + 1), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = connect({params});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);
  EXPECT_EQ(error_text(r), "could not connect: cannot start a connection: Too many open files (os error 24)");
  auto again = connect({params});
  EXPECT_TRUE(again) << error_text(again);
}

// Identities are tried in the agent's order; certificates are never offered.
TEST(Agent, TriesPlainKeysInOrderAndSkipsCertificates) {
  Keys keys;
  Sshd sshd;
  sshd.authorize(keys.plain);
  {
    SshAgent agent;
    ASSERT_EQ(agent.add({keys.other.private_key.string()}).status, 0);
    ASSERT_EQ(agent.add({keys.plain.private_key.string()}).status, 0);
    auto r = connect({hop(sshd.port(), AuthMethod::agent())});
    ASSERT_TRUE(r) << error_text(r);
    auto log = sshd.log();
    auto refused = log.find(fingerprint_of(keys.other.public_key));
    auto accepted = log.find("Accepted publickey");
    EXPECT_NE(refused, std::string::npos) << log;
    EXPECT_LT(refused, accepted);
  }
  {
    SshAgent agent;
    ASSERT_EQ(agent.add({keys.other.private_key.string()}).status, 0);
    auto r = connect({hop(sshd.port(), AuthMethod::agent())});
    EXPECT_EQ(error_text(r), "authentication failed (no agent key was accepted)");
  }
  {
    // An agent holding only a certificate: it is skipped without a signature request.
    run_checked({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys.dir() / "ca").string()});
    run_checked({"/usr/bin/ssh-keygen", "-q", "-s", (keys.dir() / "ca").string(), "-I", "test", "-n",
                 current_user(), keys.plain.public_key.string()});
    SshAgent agent;
    ASSERT_EQ(agent.add({keys.plain.private_key.string()}).status, 0);  // the key and its certificate
    fs::copy_file(keys.plain.public_key, keys.dir() / "plain_only.pub");
    ASSERT_EQ(agent.add({"-d", (keys.dir() / "plain_only.pub").string()}).status, 0);  // the key alone goes
    ASSERT_NE(agent.add({"-L"}).output.find("-cert-v01@openssh.com"), std::string::npos);
    auto r = connect({hop(sshd.port(), AuthMethod::agent())});
    EXPECT_EQ(error_text(r), "authentication failed (no agent key was accepted)");
    EXPECT_EQ(agent.log().find("type 13"), std::string::npos) << agent.log();
  }
}


// A host that names no key logs in as OpenSSH would: the agent's keys, then the default key files
// of ~/.ssh that exist and open without a passphrase, in OpenSSH's order.
TEST(Agent, ThenTheDefaultKeyFilesOfHome) {
  Keys keys;
  Sshd sshd;
  TempDir made;
  KeyPair ecdsa = make_key(made.path(), "id_ecdsa", "ecdsa");
  KeyPair rsa = make_key(made.path(), "id_rsa", "rsa");
  KeyPair locked = make_key(made.path(), "id_ed25519", "ed25519", "pass");
  sshd.authorize(ecdsa);
  sshd.authorize(locked);
  SshAgent refused_agent;
  ASSERT_EQ(refused_agent.add({keys.other.private_key.string()}).status, 0);
  struct Case {
    const char* name;
    std::vector<KeyPair*> home_keys;
    std::string auth_sock;
    std::string expect;  // "connected" or the sentence
  };
  const std::string refused_sock = refused_agent.socket().string();
  const Case cases[] = {
      {"no agent, only id_ecdsa", {&ecdsa}, "", "connected"},
      {"the agent's key is refused, id_rsa too, id_ecdsa is taken", {&rsa, &ecdsa}, refused_sock, "connected"},
      {"a key needing a passphrase is skipped",
       {&rsa, &locked},
       "",
       "authentication failed (ssh-agent unavailable: SSH_AUTH_SOCK is not set; ~/.ssh/id_rsa was not accepted)"},
      {"no default key: the agent's sentence", {}, refused_sock, "authentication failed (no agent key was accepted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    fs::create_directories(home.path() / ".ssh");
    for (KeyPair* k : c.home_keys) {
      fs::copy_file(k->private_key, home.path() / ".ssh" / k->private_key.filename());
      fs::permissions(home.path() / ".ssh" / k->private_key.filename(), fs::perms::owner_read | fs::perms::owner_write);
    }
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv sock_env("SSH_AUTH_SOCK", c.auth_sock);
    auto before = Baseline::take();
    auto r = connect({hop(sshd.port(), AuthMethod::agent())});
    EXPECT_EQ(error_text(r), c.expect);
    if (r) {
      EXPECT_NE(sshd.log().rfind("Accepted publickey"), std::string::npos);
      EXPECT_NE(sshd.log().find(fingerprint_of(ecdsa.public_key)), std::string::npos);
      r->reset();
    }
    expect_nothing_left(before);
  }
  // What the import preview tells the user: the files that exist, and which of them can be used.
  TempDir home;
  fs::create_directories(home.path() / ".ssh");
  for (KeyPair* k : {&ecdsa, &locked}) fs::copy_file(k->private_key, home.path() / ".ssh" / k->private_key.filename());
  auto found = default_keys(home.path().string());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].shown, "~/.ssh/id_ecdsa");
  EXPECT_TRUE(found[0].usable);
  EXPECT_EQ(found[1].shown, "~/.ssh/id_ed25519");
  EXPECT_FALSE(found[1].usable);
}

}  // namespace
