// The local pseudo-terminal against real shells: environment, size, output order, the end of the
// child (on its own or killed) and what happens to input afterwards.
#include "term/local_pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support.h"

namespace zd::term {
namespace {

using namespace test;

const std::string EIO_TEXT = "pty error: Input/output error";

std::shared_ptr<LocalPty> spawn_ok(const SpawnSpec& spec, Recorder& rec) {
  auto r = LocalPty::spawn(spec, rec.on_data(), rec.on_exit());
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? *r : nullptr;
}

std::shared_ptr<LocalPty> spawn_sh(const std::string& script, Recorder& rec) {
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spawn_ok(spec, rec);
}

void send(LocalPty& pty, const std::string& s) {
  auto r = pty.write(as_bytes(s));
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

TEST(LocalPty, LoginShellGetsTheTerminalEnvironmentSizeAndJobControl) {
  TempDir home;
  ScopedEnv shell("SHELL", "/bin/bash");
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv term("TERM", "dumb");
  ScopedEnv keep("ZD_KEEP", "from-app");
  ScopedEnv fresh("ZD_FRESH", std::nullopt);
  Recorder rec;
  SpawnSpec spec;
  spec.env = {{"ZD_KEEP", "default"}, {"ZD_FRESH", "default"}, {"TERM", "vt100"}};
  spec.cols = 100;
  spec.rows = 30;
  auto pty = spawn_ok(spec, rec);
  ASSERT_TRUE(pty);

  send(
      *pty,
      "printf '<%s|%s|%s|%s|%s|%s>\\n' \"$TERM\" \"$COLORTERM\" \"$TERM_PROGRAM\" \"$ZD_KEEP\" \"$ZD_FRESH\" "
      "\"$PWD\"; printf 'cmd=%s.\\n' \"$(tr '\\0' ' ' </proc/$$/cmdline)\"; echo \"size=$(stty size)\"\r");
  EXPECT_TRUE(rec.wait_for_text("<xterm-256color|truecolor|Zavik Deck|from-app|default|" +
                                home.path().string() + ">"))
      << rec.text();
  EXPECT_TRUE(rec.wait_for_text("cmd=/bin/bash -l .")) << rec.text();
  EXPECT_TRUE(rec.wait_for_text("size=30 100")) << rec.text();

  ASSERT_TRUE(pty->resize(132, 43).has_value());
  send(*pty, "echo \"size=$(stty size) tty=$(tty)\"\r");
  EXPECT_TRUE(rec.wait_for_text("size=43 132 tty=/dev/pts/")) << rec.text();
  EXPECT_EQ(rec.text().find("no job control"), std::string::npos) << rec.text();

  send(*pty, "exit\r");
  ASSERT_TRUE(rec.wait_for_exit());
  EXPECT_TRUE(wait_until([] { return zombie_children().empty(); }));
  EXPECT_EQ(pty->write(as_bytes("late\r")).error().text(), EIO_TEXT);
}

TEST(LocalPty, DefaultShellAndFolderWithoutShellOrHome) {
  ScopedEnv shell("SHELL", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  std::string expected = access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/bash";
  EXPECT_EQ(login_shell(), expected);
  Recorder rec;
  auto pty = spawn_ok(SpawnSpec{}, rec);
  ASSERT_TRUE(pty);
  send(*pty, "echo \"cmd=$(tr '\\0' ' ' </proc/$$/cmdline). pwd=$PWD.\"; exit\r");
  EXPECT_TRUE(
      rec.wait_for_text("cmd=" + expected + " -l . pwd=" + std::filesystem::current_path().string() + "."))
      << rec.text();
  EXPECT_TRUE(rec.wait_for_exit());

  ScopedEnv bad("SHELL", "/bin/sh\xff");  // not valid text: ignored
  EXPECT_EQ(login_shell(), expected);
}

TEST(LocalPty, ChildEndingAloneGivesOneExitAfterItsLastOutputAndIsCollected) {
  Recorder rec;
  auto pty = spawn_sh("printf 'first '; sleep 0.2; printf 'last-words'; exit 3", rec);
  ASSERT_TRUE(pty);
  ASSERT_TRUE(rec.wait_for_exit());
  EXPECT_EQ(rec.text(), "first last-words");
  std::string ev = rec.events();
  EXPECT_EQ(ev.find('x'), ev.size() - 1) << ev;  // one exit, nothing after it
  EXPECT_TRUE(wait_until([] { return zombie_children().empty(); }));
  EXPECT_EQ(pty->write(as_bytes("more")).error().text(), EIO_TEXT);
  EXPECT_TRUE(pty->resize(90, 20).has_value());
}

TEST(LocalPty, KillEndsTheShellAndTheReaderAndRefusesInput) {
  TempDir home;
  ScopedEnv shell("SHELL", "/bin/bash");
  ScopedEnv home_env("HOME", home.path().string());
  Recorder rec;
  auto pty = spawn_ok(SpawnSpec{}, rec);
  ASSERT_TRUE(pty);
  // A background job keeps the terminal open after the shell is gone; the reader must still end.
  // The program in the foreground says its pid and becomes a sleep under the same pid.
  send(*pty, "sleep 1000 & echo \"sh=$$ bg=$!=\"; sh -c 'echo \"fg=$$=\"; exec sleep 1001'\r");
  ASSERT_TRUE(rec.wait_for_text("=\r\nfg=")) << rec.text();
  ASSERT_TRUE(wait_until([&] { return rec.text().find("=\r\n", rec.text().rfind("fg=")) != std::string::npos; }, 5s))
      << rec.text();
  std::string text = rec.text();
  auto at = text.rfind("sh=");  // the output, after the echoes of the typed line
  ASSERT_NE(at, std::string::npos) << text;
  pid_t shell_pid = std::stoi(text.substr(at + 3));
  pid_t job = std::stoi(text.substr(text.find("bg=", at) + 3));
  pid_t fg = std::stoi(text.substr(text.rfind("fg=") + 3));

  pty->kill();
  ASSERT_TRUE(rec.wait_for_exit(3s));
  EXPECT_EQ(rec.exits(), 1);
  EXPECT_EQ(pty->write(as_bytes("ls\r")).error().text(), EIO_TEXT);
  EXPECT_TRUE(wait_until([&] { return process_gone(shell_pid); }, 5s));
  // The program the shell was waiting for is hung up as a terminal's hang-up would, not left running.
  EXPECT_TRUE(wait_until([&] { return process_gone(fg); }, 5s));
  if (!process_gone(fg)) ::kill(fg, SIGKILL);
  EXPECT_TRUE(wait_until([] { return zombie_children().empty(); }, 5s));
  pty->kill();  // again: nothing happens
  EXPECT_EQ(rec.exits(), 1);
  // Whether the job outlives its shell is the shell's choice (bash usually hangs it up).
  ::kill(job, SIGKILL);
}

TEST(LocalPty, ChildIgnoringHangUpIsKilledOutright) {
  Recorder rec;
  auto pty = spawn_sh("trap '' HUP; echo \"ready $$=\"; while :; do sleep 0.1; done", rec);
  ASSERT_TRUE(pty);
  ASSERT_TRUE(rec.wait_for_text("=")) << rec.text();
  std::string text = rec.text();
  pid_t pid = std::stoi(text.substr(text.find("ready ") + 6));
  pty.reset();  // dropping the last reference kills as well
  ASSERT_TRUE(rec.wait_for_exit(2s));
  // Gone, not left running after the hang-up it ignores (nor after this test).
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 5s));
  if (!process_gone(pid)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until([] { return zombie_children().empty(); }, 5s));
}

TEST(LocalPty, SpawnFailuresAreReportedAndLeaveNothingBehind) {
  std::size_t fds = open_fds();
  struct Case {
    std::optional<std::string> program;
    std::optional<std::string> cwd;
  } cases[] = {{"/nonexistent/program", std::nullopt}, {"/bin/sh", "/nonexistent/folder"}};
  for (const auto& c : cases) {
    Recorder rec;
    SpawnSpec spec;
    spec.program = c.program;
    spec.cwd = c.cwd;
    auto r = LocalPty::spawn(spec, rec.on_data(), rec.on_exit());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TermError::Kind::Pty);
    EXPECT_EQ(r.error().text(), "pty error: No such file or directory");
    EXPECT_EQ(rec.exits(), 0);
  }
  EXPECT_EQ(open_fds(), fds);
  EXPECT_TRUE(zombie_children().empty());
}

TEST(LocalPty, ChildSeesOnlyItsTerminalAndGivenFolder) {
  TempDir dir;
  int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec flag
  ASSERT_GE(stray, 3);
  Recorder rec;
  SpawnSpec spec;
  spec.program = "sh";  // found on PATH
  spec.args = {"-c", "cd .; test -e /proc/$$/fd/" + std::to_string(stray) +
                         " && echo fd-leaked || echo fd-clean; pwd"};
  spec.cwd = dir.path().string();
  auto pty = spawn_ok(spec, rec);
  ::close(stray);
  ASSERT_TRUE(pty);
  ASSERT_TRUE(rec.wait_for_exit());
  EXPECT_EQ(rec.text(), "fd-clean\r\n" + dir.path().string() + "\r\n");
}

}  // namespace
}  // namespace zd::term
