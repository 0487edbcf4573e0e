// mosh sessions on the local pseudo-terminal: what the program is started with (a recording stand-in),
// and a real mosh session over a loopback sshd with mosh-server on the far side.
#include "term/mosh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"
#include "term/local_pty.h"

namespace zd::term {
namespace {

using namespace test;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(Mosh, StartsTheFoundProgramWithItsArgumentsAndEnvironment) {
  TempDir t;
  write_file(
      t / "mosh",
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"\nenv > \"$(dirname \"$0\")/env\"\n"
      "echo fake-mosh-done\n",
      0755);
  ScopedEnv forced("ZAVIKTERM_MOSH", (t / "mosh").string());
  ScopedEnv lang("LANG", std::nullopt);
  ScopedEnv lc("LC_ALL", "C.UTF-8");  // ours wins over the session default
  auto program = mosh::find_mosh();
  ASSERT_EQ(program, t / "mosh");
  auto args = mosh::build_args("db.example.org", "ops", 2222, "/keys/id_ed25519", {"jump@bastion:2200"});
  ASSERT_TRUE(args.has_value());

  Recorder rec;
  SpawnSpec spec;
  spec.program = program->string();
  spec.args = *args;
  spec.env = {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}};
  auto pty = LocalPty::spawn(spec, rec.on_data(), rec.on_exit());
  ASSERT_TRUE(pty.has_value()) << pty.error().text();
  ASSERT_TRUE(rec.wait_for_exit());
  EXPECT_TRUE(rec.wait_for_text("fake-mosh-done"));

  std::vector<std::string> expected_argv = {"--ssh=ssh -p 2222 -i /keys/id_ed25519 -J jump@bastion:2200",
                                            "--", "ops@db.example.org"};
  EXPECT_EQ(split_lines(read_file(t / "argv")), expected_argv);
  auto env = split_lines(read_file(t / "env"));
  auto has = [&](const std::string& line) { return std::find(env.begin(), env.end(), line) != env.end(); };
  EXPECT_TRUE(has("LANG=en_US.UTF-8"));
  EXPECT_TRUE(has("LC_ALL=C.UTF-8"));
  EXPECT_TRUE(has("TERM=xterm-256color"));
  EXPECT_TRUE(has("COLORTERM=truecolor"));
  EXPECT_TRUE(has("TERM_PROGRAM=Zavik Deck"));
}

bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// OpenSSH's server on a loopback port, taking one key of our own, and an ssh client set up to trust
// it without touching the user's ~/.ssh: a wrapper first on PATH adds our client configuration.
class LoopbackSshd {
 public:
  LoopbackSshd() : marker_("zd-term-test-" + std::to_string(::getpid())) {
    for (const char* name : {"host_key", "client_key"})
      run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", (dir_ / name).string()});
    std::filesystem::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    std::filesystem::create_directories(dir_ / "home");
    if (::geteuid() == 0)
      std::filesystem::create_directories("/run/sshd");  // sshd's privilege-separation folder
    for (int attempt = 0; attempt < 5 && !sshd_; ++attempt) {
      port_ = free_port();
      write_file(
          dir_ / "sshd_config",
          "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
              (dir_ / "host_key").string() + "\nPidFile " + (dir_ / "sshd.pid").string() +
              "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
              "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
              "PermitRootLogin prohibit-password\nLogLevel ERROR\n"
              // A forgotten mosh-server ends by itself; the marker lets this test find its own. An empty
              // home keeps the account's shell start-up files (which may be slow) out of the sessions.
              "SetEnv MOSH_SERVER_NETWORK_TMOUT=60 HOME=" +
              (dir_ / "home").string() + " ZD_TERM_TEST=" + marker_ + "\n",
          0600);
      auto p = std::make_unique<Process>(
          std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()},
          Process::Options{.quiet_stderr = true});
      if (wait_until([&] { return port_open(port_) || !p->running(); }, 10s) && p->running())
        sshd_ = std::move(p);
    }
    std::string host_pub = read_file(dir_ / "host_key.pub");
    write_file(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub);
    write_file(dir_ / "ssh_config",
               "Host *\n  UserKnownHostsFile " + (dir_ / "known_hosts").string() +
                   "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  BatchMode yes\n"
                   "  IdentitiesOnly yes\n  IdentityAgent none\n  LogLevel ERROR\n",
               0600);
    std::filesystem::create_directories(dir_ / "bin");
    write_file(dir_ / "bin/ssh",
               "#!/bin/sh\nexec /usr/bin/ssh -F " + (dir_ / "ssh_config").string() + " \"$@\"\n", 0755);
  }
  ~LoopbackSshd() {
    // Ends the mosh-servers (and their shells) that our sessions left behind.
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string env = read_file(e.path() / "environ");
      if (env.find("ZD_TERM_TEST=" + marker_ + '\0') != std::string::npos ||
          env.ends_with("ZD_TERM_TEST=" + marker_))
        ::kill(std::stoi(name), SIGTERM);
    }
  }
  bool running() const { return sshd_ != nullptr; }
  std::uint16_t port() const { return port_; }
  std::string key() const { return (dir_ / "client_key").string(); }
  std::string bin() const { return (dir_ / "bin").string(); }

 private:
  TempDir dir_;
  std::string marker_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> sshd_;
};

std::string user_name() {
  std::string out = run({"id", "-un"});
  return out.substr(0, out.find('\n'));
}

// Types `line` every second until `marker` shows up: keystrokes sent before mosh is connected are
// not guaranteed to arrive.
bool type_until(LocalPty& pty, Recorder& rec, const std::string& line, const std::string& marker) {
  for (int i = 0; i < 30; ++i) {
    if (!pty.write(as_bytes(line)).has_value()) return false;
    if (rec.wait_for_text(marker, 1s)) return true;
  }
  return false;
}

TEST(Mosh, RealSessionOverLoopbackSsh) {
  LoopbackSshd sshd;
  ASSERT_TRUE(sshd.running()) << "sshd did not start";
  ScopedEnv path("PATH", sshd.bin() + ":" + std::string(std::getenv("PATH")));
  ScopedEnv forced("ZAVIKTERM_MOSH", std::nullopt);
  ScopedEnv lang("LANG", std::nullopt);  // the session's defaults must make mosh content
  ScopedEnv lc("LC_ALL", std::nullopt);
  ScopedEnv lc_ctype("LC_CTYPE", std::nullopt);
  auto program = mosh::find_mosh();
  ASSERT_TRUE(program.has_value());
  auto args = mosh::build_args("127.0.0.1", user_name(), sshd.port(), sshd.key(), {});
  ASSERT_TRUE(args.has_value());
  SpawnSpec spec;
  spec.program = program->string();
  spec.args = *args;
  spec.env = mosh::locale_env();
  spec.cols = 100;
  spec.rows = 30;

  {
    // The remote shell exits: mosh ends and so does the stream.
    Recorder rec;
    auto pty = LocalPty::spawn(spec, rec.on_data(), rec.on_exit());
    ASSERT_TRUE(pty.has_value()) << pty.error().text();
    ASSERT_TRUE(type_until(**pty, rec, "echo hi-$((6*7)) $TERM\r", "hi-42 xterm-256color")) << rec.text();
    ASSERT_TRUE((*pty)->write(as_bytes("stty size; exit\r")).has_value());
    EXPECT_TRUE(rec.wait_for_text("30 100")) << rec.text();
    EXPECT_TRUE(rec.wait_for_exit(15s)) << rec.text();
    EXPECT_EQ(rec.exits(), 1);
  }
  {
    // Closing the tab kills the local mosh client.
    Recorder rec;
    auto pty = LocalPty::spawn(spec, rec.on_data(), rec.on_exit());
    ASSERT_TRUE(pty.has_value()) << pty.error().text();
    ASSERT_TRUE(type_until(**pty, rec, "echo hi-$((7*8))\r", "hi-56")) << rec.text();
    (*pty)->kill();
    EXPECT_TRUE(rec.wait_for_exit(3s));
    EXPECT_FALSE((*pty)->write(as_bytes("x")).has_value());
  }
  EXPECT_TRUE(wait_until([] { return zombie_children().empty(); }, 5s));
}

}  // namespace
}  // namespace zd::term
