// Serial lines over socat's pseudo-terminal pairs: data both ways, the stored settings as another
// process sees them on the line (stty, termios2), closing, a line that hangs up, and open failures.
#include "term/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "support.h"

namespace zd::term {
namespace {

using namespace test;

// Two linked pseudo-terminals: the transport opens `near`, the test plays the device on `far`.
class LinePair {
 public:
  LinePair()
      : proc_({"socat", "PTY,raw,echo=0,link=" + (dir_ / "near").string(),
               "PTY,raw,echo=0,link=" + (dir_ / "far").string()},
              {.quiet_stderr = true}) {
    if (!wait_until([&] { return std::filesystem::exists(near()) && std::filesystem::exists(far()); }))
      ADD_FAILURE() << "socat did not make its terminals";
  }
  std::string near() const { return (dir_ / "near").string(); }
  std::string far() const { return (dir_ / "far").string(); }
  Process& socat() { return proc_; }

 private:
  TempDir dir_;
  Process proc_;
};

// The far end as a raw terminal the test reads and writes.
class FarEnd {
 public:
  explicit FarEnd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~FarEnd() { ::close(fd_); }
  void send(const std::string& s) {
    ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string read_exactly(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r > 0) out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

 private:
  int fd_;
};

std::shared_ptr<SerialConn> open_ok(const std::string& path, const SerialSettings& s, Recorder& rec) {
  auto r = SerialConn::open(path, s, rec.on_data(), rec.on_exit());
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? *r : nullptr;
}

std::set<std::string> stty_words(const std::string& path) {
  std::istringstream in(run({"stty", "-F", path, "-a"}));
  std::set<std::string> words;
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

TEST(Serial, BytesPassUnchangedBothWaysAndCloseEndsTheReaderQuickly) {
  LinePair line;
  FarEnd far(line.far());
  Recorder rec;
  auto conn = open_ok(line.near(), SerialSettings{}, rec);
  ASSERT_TRUE(conn);
  std::string out("AT\r\n\x00\xff\x11\x13", 8);
  ASSERT_TRUE(conn->write(as_bytes(out)).has_value());
  EXPECT_EQ(far.read_exactly(out.size()), out);
  std::string in("login: \r\n\x00\xfe", 11);
  far.send(in);
  EXPECT_TRUE(rec.wait_for_text(in));
  EXPECT_TRUE(conn->resize(100, 40).has_value());  // a line has no window size

  auto start = std::chrono::steady_clock::now();
  conn->close();
  ASSERT_TRUE(rec.wait_for_exit(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(rec.events().back(), 'x');
  auto w = conn->write(as_bytes("late"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "Bad file descriptor");
  EXPECT_EQ(far.read_exactly(1, 200ms), "");
  EXPECT_EQ(rec.exits(), 1);
}

TEST(Serial, StoredSettingsAreAppliedToTheLine) {
  LinePair line;
  // Pseudo-terminals keep speed, stop bits and flow control; data bits and parity are checked on
  // the termios flags in the unit tests.
  struct Case {
    SerialSettings s;
    std::vector<std::string> words;  // as `stty -a` prints them
  } cases[] = {
      {{9600, 8, "none", 1, "none"},
       {"9600", "cs8", "-parenb", "-cstopb", "-crtscts", "-ixon", "-ixoff", "clocal", "cread"}},
      {{115200, 7, "even", 1, "software"}, {"115200", "-cstopb", "-crtscts", "ixon", "ixoff"}},
      {{19200, 5, "odd", 2, "hardware"}, {"19200", "cstopb", "crtscts", "-ixon", "-ixoff"}},
      {{1200, 6, "none", 2, "none"}, {"1200", "cstopb", "-crtscts", "-ixon"}},
      {{4000000, 8, "odd", 1, "hardware"}, {"4000000", "-cstopb", "crtscts"}},
      {{50, 8, "even", 2, "software"}, {"50", "cstopb", "ixon", "ixoff", "-crtscts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.to_json().dump());
    Recorder rec;
    auto conn = open_ok(line.near(), c.s, rec);
    ASSERT_TRUE(conn);
    auto words = stty_words(line.near());
    for (const auto& w : c.words) EXPECT_TRUE(words.count(w) || words.count(w + ";")) << w;
    for (const char* raw : {"-icanon", "-echo", "-isig", "-opost"}) EXPECT_TRUE(words.count(raw)) << raw;
    conn->close();
    EXPECT_TRUE(rec.wait_for_exit(2s));
  }
}

TEST(Serial, RatesWithoutAStandardCodeAreSetExactly) {
  LinePair line;
  Recorder rec;
  auto conn = open_ok(line.near(), SerialSettings{250000, 8, "none", 1, "none"}, rec);
  ASSERT_TRUE(conn);
  // Read back through the kernel's termios2, which carries the exact rates.
  std::string speeds = run({"/usr/bin/python3", "-c",
                            "import fcntl,os,struct,sys\n"
                            "fd=os.open(sys.argv[1],os.O_RDWR|os.O_NOCTTY)\n"
                            "b=bytearray(44); fcntl.ioctl(fd,0x802C542A,b)\n"
                            "print(*struct.unpack('II',b[36:44]))",
                            line.near()});
  EXPECT_EQ(speeds, "250000 250000\n");
  conn->close();
  EXPECT_TRUE(rec.wait_for_exit(2s));
}

TEST(Serial, AHungUpLineEndsTheStreamOnce) {
  LinePair line;
  Recorder rec;
  auto conn = open_ok(line.near(), SerialSettings{}, rec);
  ASSERT_TRUE(conn);
  std::size_t busy_threads = threads();
  line.socat().kill(SIGTERM);  // the adapter goes away
  ASSERT_TRUE(rec.wait_for_exit(3s));
  EXPECT_TRUE(wait_until([&] { return threads() < busy_threads; }, 3s));
  EXPECT_FALSE(conn->write(as_bytes("x")).has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.exits(), 1);
}

TEST(Serial, OpenFailuresAreReportedBeforeOrAtTheDevice) {
  Recorder rec;
  struct Case {
    std::string path;
    SerialSettings s;
    std::string error;
  } cases[] = {
      {"/nonexistent/ttyUSB9", SerialSettings{},
       "could not open /nonexistent/ttyUSB9: No such file or directory"},
      {"/nonexistent/ttyUSB9", SerialSettings{9600, 8, "Even", 1, "none"}, "unsupported parity: Even"},
      {"/dev/null", SerialSettings{}, "could not open /dev/null: Inappropriate ioctl for device"},
  };
  std::size_t fds = open_fds();
  for (const auto& c : cases) {
    auto r = SerialConn::open(c.path, c.s, rec.on_data(), rec.on_exit());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TermError::Kind::Message);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(rec.exits(), 0);
}

}  // namespace
}  // namespace zd::term
