// Servers nobody here wrote: Dropbear, which runs the SFTP server through the account's login
// shell (whose start-up files may write to either stream), tinysshd, which answers keep-alive
// requests as unimplemented and allows one session channel per connection, and OpenSSH with a
// limit of sessions and commands it forces in place of the one asked for.
#include "ssh/sftp_client.h"
#include "ssh/tests/e2e_util.h"
#include "ssh/tests/fixtures/other_sshd.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;

namespace {

// Text and then SFTP: a login file, or a forced command that prints before it starts SFTP.
const std::string ahead =
    " on standard output ahead of SFTP, which breaks SFTP: a login file of the account prints this (make it print "
    "only for interactive shells), or a command it forces on this key or account (command= in authorized_keys, or "
    "ForceCommand) prints it before it starts the SFTP server";

// No SFTP answer in time after the server took the request: whatever it wrote on standard error
// first, and what may hold the answer back.
std::string timed_out(const std::string& quoted = "") {
  return "timed out opening SFTP" + (quoted.empty() ? std::string() : " (it said \"" + quoted + "\")") +
         ": no SFTP answer came; a command it forces on this key or account (command= in authorized_keys, or "
         "ForceCommand) may run in the SFTP server's place and wait for input, a login file of the account may wait "
         "or start another shell (such as exec zsh) before SFTP starts, or the server may be too busy";
}

// A command typed into the shell now gets its answer: the shell is still usable.
void still_answers(Shell& sh, const std::string& log = "") {
  ASSERT_TRUE(sh.commands.send_blocking(ShellCmd{ShellCmd::Data{to_bytes("echo still''here\n")}}, 5s));
  std::string text;
  EXPECT_TRUE(wait_for(
      [&] {
        while (auto ev = sh.events.recv_blocking(10ms))
          if (auto* d = std::get_if<ShellEvent::Data>(&ev->v)) text.append(d->bytes.begin(), d->bytes.end());
        return text.find("stillhere") != std::string::npos;
      },
      10s))
      << text << (log.empty() ? "" : "\n") << log;
}

class OtherServers : public ::testing::Test {
 protected:
  OtherServers() { key_ = make_key(keys_.path(), "id"); }

  std::shared_ptr<SshConnection> connect_to(AccountServer& s,
                                            std::optional<std::chrono::nanoseconds> keepalive = {},
                                            const std::string& key_options = "") {
    s.authorize(key_, key_options);
    auto h = hop(s.port(), AuthMethod::key_file(key_.private_key.string()));
    h.keepalive = keepalive;
    auto r = connect({h});
    EXPECT_TRUE(r) << error_text(r) << "\n" << s.log();
    return r ? *r : nullptr;
  }

  TempDir keys_;
  KeyPair key_;
};

// A .bashrc line as common as `stty erase ^H` writes to standard error in every session; the
// SFTP channel reads only standard output, while commands still show both.
TEST_F(OtherServers, DropbearServesFilesWhenTheLoginShellWritesToStandardError) {
  Dropbear server({.shell = "/bin/bash", .files = {{".bashrc", "stty erase ^H\necho noise >&2\n"}}});
  write_file(server.home() / "notes.txt", "hello");
  auto c = connect_to(server);
  ASSERT_TRUE(c);
  auto sftp = run_sync(c->open_sftp());
  ASSERT_TRUE(sftp) << sftp.error().text() << "\n" << server.log();
  EXPECT_EQ(*run_sync((*sftp)->home()), "/home/zd");
  auto listed = run_sync((*sftp)->list("/home/zd"));
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> names;
  for (auto& e : *listed) names.push_back(e.name);
  EXPECT_NE(std::ranges::find(names, "notes.txt"), names.end());
  auto read = run_sync((*sftp)->read_file("/home/zd/notes.txt"));
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "hello");

  auto out = run_sync(c->exec("echo out", 8s));
  ASSERT_TRUE(out) << out.error().text();
  // Both streams, in whatever order the server sent them (Dropbear sends this output first).
  EXPECT_NE(out->text.find("noise\n"), std::string::npos) << out->text;
  EXPECT_NE(out->text.find("out\n"), std::string::npos) << out->text;
  run_sync((*sftp)->close());
}

// When the SFTP session cannot start, the sentence says what the server said and what it means.
TEST_F(OtherServers, DropbearSaysWhySftpCouldNotStart) {
  // Text and then nothing of SFTP: a program in its place, or a login file that stopped.
  const std::string either =
      ": a command it forces on this key or account (command= in authorized_keys, or ForceCommand) runs in the SFTP "
      "server's place, or a login file of the account prints this and stops before SFTP starts";
  const std::string not_text =
      "the server sent bytes that are not text where SFTP should begin: a login file of the account prints them, or a "
      "command it forces on this key or account (command= in authorized_keys, or ForceCommand) runs ahead of the SFTP "
      "server or in its place";
  struct Case {
    const char* name;
    Account account;
    std::string detail;
    bool no_sftp;
  } cases[] = {
      // A shell's 127 is the same whichever program it could not find: the server's SFTP server is
      // one of three.
      {"no SFTP server program",
       {.shell = "/bin/sh", .without_sftp_server = true},
       "the account's login shell stopped with status 127, as a shell does when it cannot find a program (it said "
       "\"sh: 1: /usr/lib/sftp-server: not found\"): the server may have no SFTP server program, a command it "
       "forces on this key or account (command= in authorized_keys, or ForceCommand) may not be found, or a login "
       "file of the account may stop the shell with this status",
       false},
      {"a login file that ends the shell",
       {.shell = "/bin/bash", .files = {{".bashrc", "echo 'quota exceeded' >&2\nexit 3\n"}}},
       "the account's login shell, the server's SFTP program or a command the server runs in its place stopped with "
       "status 3 (it said \"quota "
       "exceeded\")",
       false},
      // The SFTP server starts after the text and answers: its answer is never quoted as text.
      {"a login file that prints",
       {.shell = "/bin/bash", .files = {{".bashrc", "echo Welcome to the box\n"}}},
       "the server printed \"Welcome to the box\"" + ahead,
       false},
      {"a login file that prints without a line break",
       {.shell = "/bin/bash", .files = {{".bashrc", "printf '\\033[1mWelcome\\033[0m to the box  '\n"}}},
       "the server printed \"Welcome to the box\"" + ahead,
       false},
      // The server's own quote mark cannot end the quote early and make the rest read as ours.
      {"a login file that prints a quote mark",
       {.shell = "/bin/bash", .files = {{".bashrc", "echo 'Welcome\" and nothing else; SFTP fails as the key is refused'\n"}}},
       "the server printed \"Welcome\\x22 and nothing else; SFTP fails as the key is refused\"" + ahead,
       false},
      {"a login file that prints an empty line",
       {.shell = "/bin/bash", .files = {{".bashrc", "echo\n"}}},
       "the server printed an empty line" + ahead,
       false},
      // No SFTP answer follows the text: what came is judged after a moment.
      {"a login file that prints and waits",
       {.shell = "/bin/bash", .files = {{".bashrc", "case $BASH_EXECUTION_STRING in *sftp*) printf 'Password expires soon'; sleep 30;; esac\n"}}},
       "the server answered with text instead of SFTP (it said \"Password expires soon\")" + either,
       false},
      {"a login file that prints without end",
       {.shell = "/bin/bash",
        .files = {{".bashrc", "case $BASH_EXECUTION_STRING in *sftp*) head -c 300000 /dev/zero | tr '\\0' x; sleep 30;; esac\n"}}},
       "the server answered with text instead of SFTP (it said \"" + std::string(120, 'x') + "\")" + either,
       false},
      {"a login file that prints and fails",
       {.shell = "/bin/bash", .files = {{".bashrc", "printf 'Welcome'\necho 'quota exceeded' >&2\nexit 3\n"}}},
       "the account's login shell, the server's SFTP program or a command the server runs in its place stopped with "
       "status 3 (it said \"quota "
       "exceeded\")",
       false},
      // What is quoted is what a reader sees: no escape sequence, no character that reorders or
      // hides the words around it.
      {"a login file that fails in colour",
       {.shell = "/bin/bash", .files = {{".bashrc", "printf '\\033[31mquota exceeded\\033[0m\\n' >&2\nexit 3\n"}}},
       "the account's login shell, the server's SFTP program or a command the server runs in its place stopped with "
       "status 3 (it said \"quota "
       "exceeded\")",
       false},
      {"a login file that fails with a right-to-left override",
       {.shell = "/bin/bash",
        .files = {{".bashrc", "printf 'quota \\342\\200\\256dedeecxe\\342\\200\\213\\342\\200\\250\\n' >&2\nexit 3\n"}}},
       "the account's login shell, the server's SFTP program or a command the server runs in its place stopped with "
       "status 3 (it said \"quota "
       "dedeecxe\")",
       false},
      {"a login file that sets the window title and resets colours",
       {.shell = "/bin/bash", .files = {{".bashrc", "printf '\\033]0;title\\007\\033[0m'\n"}}},
       "the server printed terminal control sequences" + ahead,
       false},
      {"a login file that runs tput sgr0 and prints",
       {.shell = "/bin/bash", .files = {{".bashrc", "printf '\\033(B\\033[m\\n\\033P1$r0m\\033\\\\\\0337Welcome\\033=\\033#8\\n'\n"}}},
       "the server printed \"Welcome\"" + ahead,
       false},
      // The SFTP server's first answer begins with a zero byte; text that does, or a few bytes
      // and then silence, are told at once or after the same moment as longer text.
      {"a login file that prints a zero byte",
       {.shell = "/bin/bash", .files = {{".bashrc", "printf '\\000\\n'\n"}}},
       not_text,
       false},
      // A zero byte ahead of a VERSION packet, whose length is then read as 1 (or 0).
      {"a login file that prints a zero byte alone",
       {.shell = "/bin/bash", .files = {{".bashrc", "printf '\\000'\n"}}},
       not_text,
       false},
      {"a login file that prints a zero byte and waits",
       {.shell = "/bin/bash", .files = {{".bashrc", "case $BASH_EXECUTION_STRING in *sftp*) printf '\\000\\n'; sleep 30;; esac\n"}}},
       not_text,
       false},
      {"a login file that prints two letters and waits",
       {.shell = "/bin/bash", .files = {{".bashrc", "case $BASH_EXECUTION_STRING in *sftp*) printf 'ok'; sleep 30;; esac\n"}}},
       "the server answered with text instead of SFTP (it said \"ok\")" + either,
       false},
      {"a login file that prints an empty line and waits",
       {.shell = "/bin/bash", .files = {{".bashrc", "case $BASH_EXECUTION_STRING in *sftp*) echo; sleep 30;; esac\n"}}},
       "the server answered with an empty line instead of SFTP" + either,
       false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Dropbear server(k.account);
    auto c = connect_to(server);
    ASSERT_TRUE(c);
    auto began = std::chrono::steady_clock::now();
    auto sftp = run_sync(c->open_sftp());
    ASSERT_FALSE(sftp);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(sftp.error().text(), "channel error: " + k.detail);
    EXPECT_EQ(sftp.error().is_no_sftp(), k.no_sftp);
    // The connection itself goes on.
    auto after = run_sync(c->exec("true", 8s));
    EXPECT_TRUE(after) << after.error().text() << "\n" << server.log();
  }
}

// A start that never answers ends in the time-out; the failed channel is ended with the server
// before the answer comes, so a channel opened at once does not meet Dropbear handling its end,
// which took the whole connection and the terminal on it.
TEST_F(OtherServers, DropbearKeepsTheTerminalWhenSftpTimesOut) {
  Dropbear server(
      {.shell = "/bin/bash", .files = {{".bashrc", "case $BASH_EXECUTION_STRING in *sftp*) sleep 60;; esac\n"}}});
  auto c = connect_to(server);
  ASSERT_TRUE(c);
  auto sh = run_sync(c->open_shell(80, 24));
  ASSERT_TRUE(sh) << sh.error().text();
  auto sftp = run_sync(c->open_sftp());
  ASSERT_FALSE(sftp);
  EXPECT_EQ(sftp.error().text(), "channel error: " + timed_out());
  auto after = run_sync(c->exec("true", 8s));
  EXPECT_TRUE(after) << after.error().text() << "\n" << server.log();
  ASSERT_NO_FATAL_FAILURE(still_answers(*sh, server.log()));
  EXPECT_FALSE(c->target_ended());
}

// tinysshd answers a keep-alive request with "unimplemented", which leaves libssh's one global
// request pending for good: no later keep-alive went out and the quiet session was dropped at the
// fifth silent interval. With one-second intervals that was within seven seconds.
TEST_F(OtherServers, AnIdleTinysshdSessionStaysOpen) {
  Tinysshd server;
  auto c = connect_to(server, 1s);
  ASSERT_TRUE(c);
  auto sh = run_sync(c->open_shell(80, 24));
  ASSERT_TRUE(sh) << sh.error().text();
  std::this_thread::sleep_for(10s);
  EXPECT_FALSE(c->target_ended()) << server.log();
  ASSERT_NO_FATAL_FAILURE(still_answers(*sh));
}

// One session channel per connection: beside a terminal the file panel and a remote command are
// told why (the command's reader says it in its own words); on a connection of its own SFTP works.
TEST_F(OtherServers, TinysshdTakesOneSessionPerConnection) {
  Tinysshd server;
  auto c = connect_to(server);
  ASSERT_TRUE(c);
  auto sh = run_sync(c->open_shell(80, 24));
  ASSERT_TRUE(sh) << sh.error().text();
  auto beside = run_sync(c->open_sftp());
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().text(),
            "channel error: the server takes one session per connection and the terminal holds it, so files "
            "cannot open beside it (it said \"only one 'session' channel allowed\")");
  EXPECT_FALSE(beside.error().is_no_sftp());
  EXPECT_TRUE(beside.error().is_one_session());
  auto command = run_sync(c->exec("echo out", 8s));
  ASSERT_FALSE(command) << command->text;
  EXPECT_TRUE(command.error().is_one_session());
  EXPECT_EQ(command.error().text(),
            "channel error: the server takes one session per connection and the terminal holds it, so a command "
            "cannot run beside it (it said \"only one 'session' channel allowed\")");
  EXPECT_EQ(command.error().one_session_text("the statistics cannot be read"),
            "the server takes one session per connection and the terminal holds it, so the statistics cannot be "
            "read beside it (it said \"only one 'session' channel allowed\")");

  auto own = connect_to(server);
  ASSERT_TRUE(own);
  auto sftp = run_sync(own->open_sftp());
  ASSERT_TRUE(sftp) << sftp.error().text() << "\n" << server.log();
  EXPECT_EQ(*run_sync((*sftp)->home()), "/home/zd");
  run_sync((*sftp)->close());
}

// OpenSSH refuses a session past its MaxSessions as tinysshd refuses a second one, in the same
// words. Only a refusal beside the terminal alone shows one session per connection; past a higher
// limit the refusal is quoted as such, and the sessions still open go on.
TEST_F(OtherServers, OpenSshSessionLimitsAreSaidAsTheyAre) {
  struct Case {
    int max_sessions;
    bool sftp_opens;  // beside the terminal
    std::string sftp, command;
  } cases[] = {
      {1, false,
       "channel error: the server takes one session per connection and the terminal holds it, so files cannot open "
       "beside it (it said \"open failed\")",
       "channel error: the server takes one session per connection and the terminal holds it, so a command cannot "
       "run beside it (it said \"open failed\")"},
      {2, true,
       "channel error: the server refused to open another session beside the 2 this connection has open, so files "
       "cannot open (it said \"open failed\")",
       "channel error: the server refused to open another session beside the 2 this connection has open, so a "
       "command cannot run (it said \"open failed\")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.max_sessions);
    AccountSshd server({}, {"MaxSessions " + std::to_string(k.max_sessions)});
    auto c = connect_to(server);
    ASSERT_TRUE(c);
    auto sh = run_sync(c->open_shell(80, 24));
    ASSERT_TRUE(sh) << sh.error().text();
    auto files = run_sync(c->open_sftp());
    ASSERT_EQ(bool(files), k.sftp_opens) << (files ? std::string("opened") : files.error().text());
    auto more = run_sync(c->open_sftp());
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().text(), k.sftp);
    EXPECT_TRUE(more.error().is_session_refused());
    EXPECT_EQ(more.error().is_one_session(), k.max_sessions == 1);
    EXPECT_FALSE(more.error().is_no_sftp());
    auto command = run_sync(c->exec("echo out", 8s));
    ASSERT_FALSE(command) << command->text;
    EXPECT_EQ(command.error().text(), k.command);
    // What was open stays usable.
    if (files) {
      EXPECT_TRUE(run_sync((*files)->home())) << server.log();
      run_sync((*files)->close());
    }
    ASSERT_NO_FATAL_FAILURE(still_answers(*sh));
  }
}

// Dropbear passes on what a forced command writes on standard error: its first line is quoted,
// whether it then waits or the shell could not find it.
TEST_F(OtherServers, DropbearQuotesWhatAForcedCommandWrote) {
  struct Case {
    const char* name;
    Account account;
    std::string key_options;
    std::string detail;
  } cases[] = {
      {"a menu on standard error, waiting",
       {.shell = "/bin/bash", .files = {{"menu.sh", "printf 'Bastion menu\\n1) db\\nChoice: ' >&2; read choice\n"}}},
       "command=\"sh /home/zd/menu.sh\"",
       timed_out("Bastion menu")},
      {"a missing program",
       {.shell = "/bin/bash"},
       "command=\"/nonexistent/menu\"",
       "the account's login shell stopped with status 127, as a shell does when it cannot find a program (it said "
       "\"bash: line 1: /nonexistent/menu: No such file or directory\"): the server may have no SFTP server program, "
       "a command it forces on this key or account (command= in authorized_keys, or ForceCommand) may not be found, "
       "or a login file of the account may stop the shell with this status"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Dropbear server(k.account);
    auto c = connect_to(server, {}, k.key_options);
    ASSERT_TRUE(c);
    auto sftp = run_sync(c->open_sftp());
    ASSERT_FALSE(sftp);
    EXPECT_EQ(sftp.error().text(), "channel error: " + k.detail) << server.log();
    EXPECT_FALSE(sftp.error().is_no_sftp());
  }
}

// A command given up on at its time-out leaves its program running, and OpenSSH keeps the session's
// place until the program ends: a server that had two sessions open at once is never said to take
// one, whatever is open here now, and the refusal says what may hold the place.
TEST_F(OtherServers, ASessionWhoseProgramOutlivesItIsNotTakenForALimitOfOne) {
  AccountSshd server(
      {.shell = "/bin/bash", .files = {{".bashrc", "case $BASH_EXECUTION_STRING in *slow-one*) sleep 8;; esac\n"}}},
      {"MaxSessions 2"});
  auto c = connect_to(server);
  ASSERT_TRUE(c);
  auto sh = run_sync(c->open_shell(80, 24));
  ASSERT_TRUE(sh) << sh.error().text();
  auto slow = run_sync(c->exec("echo slow-one", 2s));
  ASSERT_FALSE(slow) << slow->text;
  EXPECT_EQ(slow.error().text(), "channel error: the command timed out");

  const std::string refused =
      "the server refused to open another session beside the one this connection has open, so ";
  const std::string held =
      " (it said \"open failed\"): the server may still be running the program of a session closed here, which "
      "keeps its place until it ends";
  auto command = run_sync(c->exec("echo out", 8s));
  ASSERT_FALSE(command) << command->text;
  EXPECT_EQ(command.error().text(), "channel error: " + refused + "a command cannot run" + held);
  EXPECT_FALSE(command.error().is_one_session());
  EXPECT_EQ(command.error().refusal_text("the statistics cannot be read"),
            refused + "the statistics cannot be read" + held);
  auto files = run_sync(c->open_sftp());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(), "channel error: " + refused + "files cannot open" + held);
  EXPECT_FALSE(files.error().is_one_session());
  EXPECT_FALSE(files.error().is_no_sftp());

  // Once that program ends, its place is free again.
  std::expected<std::shared_ptr<SftpClient>, SshError> again = std::unexpected(SshError::cancelled());
  EXPECT_TRUE(wait_for([&] { return bool(again = run_sync(c->open_sftp())); }, 15s))
      << again.error().text() << "\n" << server.log();
  if (again) run_sync((*again)->close());
}

// A command the server runs in place of the SFTP server (a key's command=, ForceCommand) prints
// its menu and waits, which on the wire is what a login file that prints and stops shows: both are
// said, and its first line quoted. Text followed by the SFTP server's answer, an exit status or a
// silence alone do not tell which of them it was either.
TEST_F(OtherServers, SomethingElseAnsweringInPlaceOfSftpIsSaid) {
  const std::string menu = "printf 'Bastion menu\\n1) db\\n2) web\\nChoice: '; read choice\n";
  const std::string both =
      ": a command it forces on this key or account (command= in authorized_keys, or ForceCommand) runs in the SFTP "
      "server's place, or a login file of the account prints this and stops before SFTP starts";
  const std::string not_found =
      ": the server may have no SFTP server program, a command it forces on this key or account (command= in "
      "authorized_keys, or ForceCommand) may not be found, or a login file of the account may stop the shell with "
      "this status";
  struct Case {
    const char* name;
    Account account;
    std::vector<std::string> config;
    std::string key_options;
    std::string detail;
  } cases[] = {
      {"a command= key running a menu",
       {.shell = "/bin/bash", .files = {{"menu.sh", menu}}},
       {},
       "command=\"sh /home/zd/menu.sh\"",
       "the server answered with text instead of SFTP (it said \"Bastion menu\")" + both},
      {"ForceCommand running a menu",
       {.shell = "/bin/bash", .files = {{"menu.sh", menu}}},
       {"ForceCommand sh /home/zd/menu.sh"},
       "",
       "the server answered with text instead of SFTP (it said \"Bastion menu\")" + both},
      {"a command= key that refuses and ends",
       {.shell = "/bin/bash"},
       {},
       "command=\"echo This key only runs backups\"",
       "the server answered with text instead of SFTP (it said \"This key only runs backups\")" + both},
      {"a command= key that fails, saying so on standard output",
       {.shell = "/bin/bash"},
       {},
       "command=\"echo Access restricted; exit 1\"",
       "the account's login shell, the server's SFTP program or a command the server runs in its place stopped with "
       "status 1 (it said \"Access restricted\")"},
      {"a login file that prints ahead of SFTP",
       {.shell = "/bin/bash", .files = {{".bashrc", "echo Welcome to the box\n"}}},
       {},
       "",
       "the server printed \"Welcome to the box\"" + ahead},
      {"a command= key that prints and then starts SFTP",
       {.shell = "/bin/bash"},
       {},
       "command=\"echo Audited host; exec /usr/lib/openssh/sftp-server\"",
       "the server printed \"Audited host\"" + ahead},
      // A shell's 127 and 126 are the same whichever program it could not find or run. OpenSSH drops
      // what runs for a subsystem writes on standard error, so there is nothing to quote.
      {"a command= key whose program is missing",
       {.shell = "/bin/bash"},
       {},
       "command=\"/nonexistent/menu\"",
       "the account's login shell stopped with status 127, as a shell does when it cannot find a program" +
           not_found},
      {"a login file that stops the shell with 127",
       {.shell = "/bin/bash", .files = {{".bashrc", "nvm use default >/dev/null || exit\n"}}},
       {},
       "",
       "the account's login shell stopped with status 127, as a shell does when it cannot find a program" +
           not_found},
      {"a command= key whose program cannot run",
       {.shell = "/bin/bash", .files = {{"menu.txt", "1) db\n"}}},
       {},
       "command=\"/home/zd/menu.txt\"",
       "the account's login shell stopped with status 126, as a shell does when it cannot run a program: the "
       "server's SFTP server program or a command it "
       "forces on this key or account (command= in authorized_keys, or ForceCommand) may not be executable, or a "
       "login file of the account may stop the shell with this status"},
      {"a command= key that ends at once",
       {.shell = "/bin/bash"},
       {},
       "command=\"true\"",
       "the server closed the SFTP channel with status 0 before SFTP began: a command it forces on this key or "
       "account (command= in authorized_keys, or ForceCommand) may run in the SFTP server's place and have ended, a "
       "login file of the account may end the shell, or the server's SFTP program ended at once"},
      // Nothing on standard output and no end.
      {"a command= key writing its menu on standard error and waiting",
       {.shell = "/bin/bash", .files = {{"menu.sh", "printf 'Bastion menu\\n1) db\\nChoice: ' >&2; read choice\n"}}},
       {},
       "command=\"sh /home/zd/menu.sh\"",
       timed_out()},
      {"a login file that starts another shell",
       {.shell = "/bin/bash", .files = {{".bashrc", "exec zsh\n"}}},
       {},
       "",
       timed_out()},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    AccountSshd server(k.account, k.config);
    auto c = connect_to(server, {}, k.key_options);
    ASSERT_TRUE(c);
    auto sftp = run_sync(c->open_sftp());
    ASSERT_FALSE(sftp);
    EXPECT_EQ(sftp.error().text(), "channel error: " + k.detail) << server.log();
    EXPECT_FALSE(sftp.error().is_no_sftp());
  }
}

}  // namespace
