// Telnet over real sockets: a scripted Python server for negotiation and escaping, and Debian's
// telnetd running a shell for the whole path.
#include "term/telnet.h"

#include <gtest/gtest.h>

#include "support.h"

namespace zd::term {
namespace {

using namespace test;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
std::string bytes(std::initializer_list<int> v) {
  std::string out;
  for (int x : v) out += static_cast<char>(x);
  return out;
}

// The scripted server (telnet_peer.py) and what each of its connections received.
class Peer {
 public:
  explicit Peer(const std::string& greeting = "")
      : proc_({"/usr/bin/python3", fixture("telnet_peer.py"), hex(greeting)},
              {.pipe_stdin = true, .pipe_stdout = true}) {
    std::string line;
    if (!proc_.wait_for_line([](const std::string& l) { return l.starts_with("port "); }, 10s, &line))
      ADD_FAILURE() << "peer did not start";
    else
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  std::uint16_t port() const { return port_; }
  std::string received(int conn) const {
    std::string out, prefix = "recv " + std::to_string(conn) + " ";
    for (const auto& l : proc_.lines())
      if (l.starts_with(prefix)) out += unhex(l.substr(prefix.size()));
    return out;
  }
  bool wait_received(int conn, const std::string& expected, std::chrono::milliseconds t = 5s) const {
    return wait_until([&] { return received(conn) == expected; }, t);
  }
  bool saw(const std::string& line, std::chrono::milliseconds t = 5s) const {
    return proc_.wait_for_line([&](const std::string& l) { return l == line; }, t);
  }
  void send(int conn, const std::string& data) {
    proc_.send_line("send " + std::to_string(conn) + " " + hex(data));
  }
  void close(int conn) { proc_.send_line("close " + std::to_string(conn)); }
  // Sends `data` with its last byte as TCP urgent data, as a server's Synch does.
  void urgent(int conn, const std::string& data) {
    proc_.send_line("urgent " + std::to_string(conn) + " " + hex(data));
  }
  // From now on the connection is sent `data` at once whenever a line of ours arrives.
  void answer(int conn, const std::string& data) {
    proc_.send_line("answer " + std::to_string(conn) + " " + hex(data));
  }

 private:
  Process proc_;
  std::uint16_t port_ = 0;
};

std::shared_ptr<Telnet> connect_ok(std::uint16_t port, Recorder& rec, std::uint16_t cols = 80,
                                   std::uint16_t rows = 24) {
  auto r = Telnet::connect("127.0.0.1", port, cols, rows, rec.on_data(), rec.on_exit());
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? *r : nullptr;
}

const std::string TTYPE_IS = bytes({255, 250, 24, 0}) + "xterm-256color" + bytes({255, 240});

TEST(Telnet, NegotiatesEscapesAndEchoesAgainstAScriptedServer) {
  std::string greeting = bytes({255, 253, 24, 255, 251, 1, 255, 253, 31, 255, 251, 3, 255, 253, 39}) +
                         bytes({255, 250, 24, 1, 255, 240}) + "hello" + bytes({255, 255, '\r', 0, 'x'});
  Peer peer(greeting);
  Recorder rec;
  auto t = connect_ok(peer.port(), rec, 120, 40);
  ASSERT_TRUE(t);
  std::string answers = bytes({255, 251, 24, 255, 253, 1, 255, 251, 31}) +
                        bytes({255, 250, 31, 0, 120, 0, 40, 255, 240}) + bytes({255, 253, 3, 255, 252, 39}) +
                        TTYPE_IS;
  ASSERT_TRUE(peer.wait_received(1, answers)) << hex(peer.received(1));
  ASSERT_TRUE(rec.wait_for_text("hello\xff\rx")) << hex(rec.text());

  // The server echoes: input goes out escaped and nothing is shown locally.
  ASSERT_TRUE(t->write(as_bytes("ls\r\xff")).has_value());
  std::string sent = answers + bytes({'l', 's', '\r', 0, 255, 255});
  ASSERT_TRUE(peer.wait_received(1, sent)) << hex(peer.received(1));

  ASSERT_TRUE(t->resize(300, 255).has_value());
  sent += bytes({255, 250, 31, 1, 44, 0, 255, 255, 255, 240});
  ASSERT_TRUE(peer.wait_received(1, sent)) << hex(peer.received(1));

  // The server stops echoing: typing shows up locally, edited as a terminal would.
  peer.send(1, bytes({255, 252, 1}));
  sent += bytes({255, 254, 1});
  ASSERT_TRUE(peer.wait_received(1, sent)) << hex(peer.received(1));
  ASSERT_TRUE(t->write(as_bytes("ab\x7f\x1b\r")).has_value());
  ASSERT_TRUE(rec.wait_for_text("hello\xff\rxab\b \b\r\n")) << hex(rec.text());
  sent += bytes({'a', 'b', 127, 27, '\r', 0});
  ASSERT_TRUE(peer.wait_received(1, sent)) << hex(peer.received(1));

  // The server hangs up: one exit, after all data.
  peer.send(1, "bye");
  ASSERT_TRUE(rec.wait_for_text("bye"));
  peer.close(1);
  ASSERT_TRUE(rec.wait_for_exit());
  EXPECT_EQ(rec.events().back(), 'x');
  EXPECT_EQ(rec.exits(), 1);
}

// A device that does not echo answers each line at once: what we show of the line comes before
// the answer, else the answer's prompt ends up above the cursor and the line below it.
TEST(Telnet, TheLocalEchoComesBeforeTheAnswer) {
  Peer peer;
  Recorder rec;
  auto t = connect_ok(peer.port(), rec);
  ASSERT_TRUE(t);
  ASSERT_TRUE(peer.saw("conn 1"));
  peer.answer(1, "\r\n% ok\r\nRouter>");
  ASSERT_TRUE(peer.saw("ok"));
  std::string shown;
  for (int i = 0; i < 200; ++i) {
    std::string line = "show " + std::to_string(i);
    ASSERT_TRUE(t->write(as_bytes(line + "\r")).has_value());
    shown += line + "\r\n\r\n% ok\r\nRouter>";
    ASSERT_TRUE(wait_until([&] { return rec.text().size() >= shown.size(); }, 5s)) << rec.text();
    ASSERT_EQ(rec.text(), shown) << "line " << i;
  }
}

TEST(Telnet, WindowSizeWaitsForTheServerToAsk) {
  Peer peer;
  Recorder rec;
  auto t = connect_ok(peer.port(), rec);
  ASSERT_TRUE(t);
  ASSERT_TRUE(peer.saw("conn 1"));
  ASSERT_TRUE(t->resize(132, 43).has_value());  // not agreed yet: stored, not sent
  peer.send(1, bytes({255, 253, 31}));
  std::string expected = bytes({255, 251, 31, 255, 250, 31, 0, 132, 0, 43, 255, 240});
  ASSERT_TRUE(peer.wait_received(1, expected)) << hex(peer.received(1));
  peer.send(1, bytes({255, 254, 31}));  // withdrawn: later sizes are kept to ourselves
  expected += bytes({255, 252, 31});
  ASSERT_TRUE(peer.wait_received(1, expected)) << hex(peer.received(1));
  ASSERT_TRUE(t->resize(10, 10).has_value());
  ASSERT_TRUE(t->write(as_bytes("z")).has_value());
  ASSERT_TRUE(peer.wait_received(1, expected + "z")) << hex(peer.received(1));
}

TEST(Telnet, CloseEndsTheReaderAndRefusesLaterInput) {
  Peer peer;
  Recorder rec;
  auto t = connect_ok(peer.port(), rec);
  ASSERT_TRUE(t);
  t->close();
  ASSERT_TRUE(rec.wait_for_exit(2s));
  EXPECT_TRUE(peer.saw("eof 1"));
  auto w = t->write(as_bytes("late"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), TermError::Kind::Message);
  EXPECT_EQ(w.error().text(), "Broken pipe");
  t->close();
  EXPECT_EQ(rec.exits(), 1);

  // Dropping the object closes it as well.
  Recorder rec2;
  auto t2 = connect_ok(peer.port(), rec2);
  ASSERT_TRUE(t2);
  t2.reset();
  EXPECT_TRUE(rec2.wait_for_exit(2s));
  EXPECT_TRUE(peer.saw("eof 2"));
}

TEST(Telnet, ConnectFailuresNameHostPortAndCause) {
  std::uint16_t port = free_port();  // nothing listens there
  Recorder rec;
  auto r = Telnet::connect("127.0.0.1", port, 80, 24, rec.on_data(), rec.on_exit());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TermError::Kind::Message);
  EXPECT_EQ(r.error().text(),
            "could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  // Names from the hosts file: every address is tried, the last failure is reported.
  r = Telnet::connect("localhost", port, 80, 24, rec.on_data(), rec.on_exit());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("could not connect to localhost:" + std::to_string(port) + ": "))
      << r.error().text();
  EXPECT_EQ(rec.exits(), 0);
}

// A server interrupting a program sends a Synch: IAC and a data mark sent as TCP urgent data.
TEST(Telnet, TheDataMarkOfASynchNeverShowsAsACharacter) {
  Peer peer;
  Recorder rec;
  auto t = connect_ok(peer.port(), rec);
  ASSERT_TRUE(t);
  ASSERT_TRUE(peer.saw("conn 1"));
  const std::string synch = bytes({255, 242});
  peer.send(1, "one");
  ASSERT_TRUE(peer.saw("ok"));
  peer.urgent(1, synch);
  // A second before we read the first moves the urgent mark on.
  peer.urgent(1, synch);
  peer.send(1, "two\r\n");
  ASSERT_TRUE(rec.wait_for_text("two\r\n")) << hex(rec.text());
  peer.urgent(1, synch);
  peer.send(1, "three\r\n");
  ASSERT_TRUE(rec.wait_for_text("three\r\n")) << hex(rec.text());
  EXPECT_EQ(rec.text(), "onetwo\r\nthree\r\n") << hex(rec.text());
}

// Debian's telnetd running /bin/sh, started for each connection by a one-shot inetd on loopback.
struct DebianTelnetd {
  Process inetd{{"/usr/bin/python3", fixture("inetd.py"), "/usr/sbin/telnetd", "-h", "-E", "/bin/sh"},
                {.pipe_stdout = true}};
  // The port it listens on, or 0 when it did not start.
  std::uint16_t port() {
    std::string line;
    if (!inetd.wait_for_line([](const std::string& l) { return l.starts_with("port "); }, 10s, &line)) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
};

TEST(Telnet, DebianTelnetdInterruptedLeavesNoStrayByte) {
  DebianTelnetd server;
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);
  Recorder rec;
  auto t = connect_ok(port, rec);
  ASSERT_TRUE(t);
  ASSERT_TRUE(rec.wait_for_text("# ")) << rec.text();
  // The program says when it runs, so that the interrupt reaches it rather than the shell.
  ASSERT_TRUE(t->write(as_bytes("sh -c 'echo run''ning; exec sleep 30'\r")).has_value());
  ASSERT_TRUE(rec.wait_for_text("running\r\n")) << rec.text();
  // Control+C: telnetd interrupts the program and marks the point with urgent data. The interrupt
  // may discard what is typed right after it, so the next line goes again until it has run.
  ASSERT_TRUE(t->write(as_bytes("\x03")).has_value());
  bool ran = false;
  for (int i = 0; i < 10 && !ran; ++i) {
    ASSERT_TRUE(t->write(as_bytes("echo after''mark\r")).has_value());
    ran = rec.wait_for_text("aftermark\r\n", 1s);
  }
  ASSERT_TRUE(ran) << hex(rec.text());
  EXPECT_EQ(rec.text().find('\xf2'), std::string::npos) << hex(rec.text());
  ASSERT_TRUE(t->write(as_bytes("exit\r")).has_value());
  EXPECT_TRUE(rec.wait_for_exit());
}

TEST(Telnet, DebianTelnetdRunsAShellWithOurTerminalTypeAndSize) {
  DebianTelnetd server;
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);
  Recorder rec;
  auto t = connect_ok(port, rec, 90, 30);
  ASSERT_TRUE(t);
  // The prompt comes after negotiation; until the server says it echoes, typing is echoed locally.
  ASSERT_TRUE(rec.wait_for_text("# ")) << rec.text();
  ASSERT_TRUE(t->write(as_bytes("echo \"term=$TERM size=$(stty size)\"; echo zz''top\r")).has_value());
  EXPECT_TRUE(rec.wait_for_text("term=xterm-256color size=30 90")) << rec.text();
  ASSERT_TRUE(rec.wait_for_text("zztop")) << rec.text();
  // telnetd echoes, so the typed line shows exactly once.
  std::string text = rec.text();
  EXPECT_EQ(text.find("zz''top"), text.rfind("zz''top")) << text;

  ASSERT_TRUE(t->resize(132, 43).has_value());
  ASSERT_TRUE(t->write(as_bytes("echo \"size=$(stty size)\"\r")).has_value());
  EXPECT_TRUE(rec.wait_for_text("size=43 132")) << rec.text();
  ASSERT_TRUE(t->write(as_bytes("exit\r")).has_value());
  EXPECT_TRUE(rec.wait_for_exit());
  EXPECT_EQ(rec.exits(), 1);
}

}  // namespace
}  // namespace zd::term
