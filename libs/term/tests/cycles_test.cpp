// Opening and closing each kind of terminal many times leaves no descriptor, thread or child process
// behind: counted in /proc/self/fd and /proc/self/task after the readers have ended.
#include <gtest/gtest.h>

#include "support.h"
#include "term/local_pty.h"
#include "term/serial.h"
#include "term/telnet.h"

namespace zd::term {
namespace {

using namespace test;

constexpr int CYCLES = 200;

// Taken once no reader thread is left over from warming up; a reader ends just after its OnExit.
struct Baseline {
  bool quiet = wait_until([] { return reader_threads() == 0; });
  std::size_t fds = open_fds();
  std::size_t tasks = threads();
  void expect_back() const {
    EXPECT_TRUE(quiet);
    EXPECT_TRUE(
        wait_until([&] { return reader_threads() == 0 && open_fds() == fds && threads() == tasks; }, 15s))
        << "descriptors " << open_fds() << " (was " << fds << "), threads " << threads() << " (was " << tasks
        << ")";
    EXPECT_TRUE(wait_until([] { return zombie_children().empty(); }, 5s));
  }
};

TEST(Cycles, LocalShells) {
  TempDir home;
  ScopedEnv shell("SHELL", "/bin/bash");
  ScopedEnv home_env("HOME", home.path().string());
  auto cycle = [](bool wait_prompt) {
    Recorder rec;
    auto pty = LocalPty::spawn(SpawnSpec{}, rec.on_data(), rec.on_exit());
    ASSERT_TRUE(pty.has_value()) << pty.error().text();
    if (wait_prompt) {
      auto prompt = [&] {
        return rec.text().find("$ ") != std::string::npos || rec.text().find("# ") != std::string::npos;
      };
      ASSERT_TRUE(wait_until(prompt)) << rec.text();
    }
    (*pty)->kill();
    ASSERT_TRUE(rec.wait_for_exit());
  };
  cycle(true);  // first use loads what stays loaded
  Baseline before;
  // Four at a time, as tabs opened together would be. Half are killed while the shell is still
  // starting, half once it is at its prompt.
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&cycle] {
      for (int i = 0; i < CYCLES / 4; ++i) cycle(i % 2 == 0);
    });
  for (auto& w : workers) w.join();
  workers.clear();
  before.expect_back();
}

TEST(Cycles, TelnetConnections) {
  Process peer({"/usr/bin/python3", fixture("telnet_peer.py"), "fffd18fffb01"},
               {.pipe_stdin = true, .pipe_stdout = true});
  std::string line;
  ASSERT_TRUE(peer.wait_for_line([](const std::string& l) { return l.starts_with("port "); }, 10s, &line));
  auto port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  auto cycle = [port](int i) {
    Recorder rec;
    auto t = Telnet::connect("127.0.0.1", port, 80, 24, rec.on_data(), rec.on_exit());
    ASSERT_TRUE(t.has_value()) << t.error().text();
    if (i % 2 == 0) {
      ASSERT_TRUE((*t)->write(as_bytes("x\r")).has_value());
    }
    if (i % 3 == 0)
      t->reset();  // dropping closes too
    else
      (*t)->close();
    ASSERT_TRUE(rec.wait_for_exit());
  };
  cycle(0);
  Baseline before;
  for (int i = 0; i < CYCLES; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  before.expect_back();
}

TEST(Cycles, SerialPorts) {
  TempDir dir;
  std::string near = (dir / "near").string();
  Process socat({"socat", "PTY,raw,echo=0,link=" + near, "PTY,raw,echo=0,link=" + (dir / "far").string()},
                {.quiet_stderr = true});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(near); }));
  std::vector<Recorder> recs(CYCLES + 1);
  auto open_close = [&](Recorder& rec, int i) {
    auto c = SerialConn::open(near, SerialSettings{9600, 8, "none", 1, "none"}, rec.on_data(), rec.on_exit());
    ASSERT_TRUE(c.has_value()) << c.error().text();
    if (i % 2 == 0) {
      ASSERT_TRUE((*c)->write(as_bytes("x")).has_value());
    }
    if (i % 3 != 0) (*c)->close();  // otherwise dropping closes
  };
  open_close(recs[CYCLES], 0);
  ASSERT_TRUE(recs[CYCLES].wait_for_exit());
  Baseline before;
  // Closed without waiting: the readers end on their own, each within one read time-out.
  for (int i = 0; i < CYCLES; ++i) ASSERT_NO_FATAL_FAILURE(open_close(recs[i], i));
  for (auto& r : recs) ASSERT_TRUE(r.wait_for_exit());
  before.expect_back();
  for (auto& r : recs) EXPECT_EQ(r.exits(), 1);
}

}  // namespace
}  // namespace zd::term
