// Network tools: the input rules with their sentences, the tool runner against fake ping and
// traceroute programs placed first on PATH (and the real ones on loopback once), the scanner
// against loopback listeners, and Wake-on-LAN into a UDP receiver on loopback.
#include "app/tools/nettools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app/core/tests/tabs_support.h"

using namespace zd;
using namespace zd::testing;
using namespace zd::nettools;

namespace {

const std::string BAD_HOST_TEXT = "that does not look like a host name or address";

// A folder of fake programs put first on PATH for the lifetime of the object.
class FakeTools {
 public:
  FakeTools() : path_("PATH", dir_.path().string() + ":" + std::getenv("PATH")) {}
  void add(const std::string& name, const std::string& script) {
    fs::path p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << script;
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// A TCP listener on a free loopback port.
// Binds `fd` to a free port on 127.0.0.1 and answers the port.
std::uint16_t bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(bind_loopback(fd_)) {
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A port that nothing listens on: bound once, then released.
std::uint16_t closed_port() {
  Listener l;
  return l.port();
}

// A UDP receiver on a free loopback port.
class Receiver {
 public:
  Receiver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), port_(bind_loopback(fd_)) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  std::string receive() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string text_of(const HeadlessApp::Answer& a) {
  if (!a) return "error: " + a.error();
  return a->is_string() ? a->get<std::string>() : a->dump();
}

}  // namespace

TEST(NetInput, HostRule) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"", false},           {std::string(254, 'a'), false},
      {"-x", false},         {"[::1]", false},
      {"a b", false},        {"fe80::1%eth0", false},
      {"a/b", false},        {"   ", false},
      {"fe80::1", true},     {"my_host.local", true},
      {"192.168.1.1", true}, {std::string(253, 'a'), true},
      {" 10.0.0.1 ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_host(c.host), c.ok) << "'" << c.host << "'";
}

TEST(NetInput, PortLists) {
  struct Case {
    std::string text;
    std::string expect;  // ports joined by ",", or the sentence
  } cases[] = {
      {"443, 22,22 ,, 80-81 ,", "22,80,81,443"},
      {"  ", std::string(DEFAULT_PORTS)},
      {"", std::string(DEFAULT_PORTS)},
      {"+8080", "8080"},
      {"5-5", "5"},
      {"0", "'0' is not a port between 1 and 65535"},
      {"70000", "'70000' is not a port between 1 and 65535"},
      {"http", "'http' is not a port between 1 and 65535"},
      {"1- x", "' x' is not a port between 1 and 65535"},
      {"-5", "'' is not a port between 1 and 65535"},
      {"90-80", "the range 90-80 is backwards"},
      {" 90 - 80 ", "the range 90 - 80 is backwards"},
      {"1-1025", "too many ports (the limit is 1024)"},
      {"1-5000", "too many ports (the limit is 1024)"},
      {"1-65535", "too many ports (the limit is 1024)"},
  };
  for (const auto& c : cases) {
    auto r = parse_ports(c.text);
    std::string got;
    if (r) {
      for (auto p : *r) got += (got.empty() ? "" : ",") + std::to_string(p);
    } else {
      got = r.error();
    }
    EXPECT_EQ(got, c.expect) << "'" << c.text << "'";
  }
  auto all = parse_ports("1-1024");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1024u);
  EXPECT_EQ(service_name(8081), "");
  EXPECT_EQ(service_name(27017), "mongodb");
  EXPECT_EQ(service_name(5432), "postgres");
}

TEST(NetInput, MacBroadcastAndPercentEncoding) {
  const std::string mac_text_bad = "a MAC address looks like aa:bb:cc:dd:ee:ff";
  for (auto good : {"AA-BB-CC-DD-EE-0F", "aabb.ccdd.ee0f", "  aabbccddee0f  ", "aa:bb:cc:dd:ee:0f"}) {
    auto m = parse_mac(good);
    ASSERT_TRUE(m) << good;
    EXPECT_EQ(mac_text(*m), "aa:bb:cc:dd:ee:0f");
  }
  for (auto bad : {"aa:bb:cc:dd:ee", "aa bb cc dd ee ff", "gg:bb:cc:dd:ee:ff", "", "aa:bb:cc:dd:ee:ff:00"}) {
    auto m = parse_mac(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error(), mac_text_bad);
  }
  EXPECT_EQ(ipv4_text(*parse_broadcast(std::nullopt)), "255.255.255.255");
  EXPECT_EQ(ipv4_text(*parse_broadcast("   ")), "255.255.255.255");
  EXPECT_EQ(ipv4_text(*parse_broadcast(" 192.168.1.255 ")), "192.168.1.255");
  for (auto bad : {"192.168.1", "ff02::1", "256.1.1.1", "host"})
    EXPECT_EQ(parse_broadcast(bad).error(),
              "the broadcast address must be an IPv4 address such as 192.168.1.255");

  EXPECT_EQ(pct("a b"), "a%20b");
  EXPECT_EQ(pct("Az09-._~"), "Az09-._~");
  EXPECT_EQ(pct("a/b"), "a%2Fb");
  EXPECT_EQ(pct("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(first_line_or("one\r\ntwo", "x"), "one");
  EXPECT_EQ(first_line_or("\nsecond", "x"), "x");
}

TEST(NetInput, OutputCutKeepsUtf8) {
  EXPECT_EQ(tool_text("", ""), "(no output)");
  EXPECT_EQ(tool_text(" \n", "\t"), "(no output)");
  EXPECT_EQ(tool_text("warn\n", "out\n"), "warn\nout\n");
  EXPECT_EQ(tool_text("\xFF", ""), "\xEF\xBF\xBD");
  std::string big(20'000, 'x');
  EXPECT_EQ(tool_text("", big), big.substr(0, TOOL_OUTPUT_MAX_BYTES) + "\n\u2026");
  // A two-byte character across the limit is left out whole.
  std::string split = std::string(TOOL_OUTPUT_MAX_BYTES - 1, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(tool_text(split, ""), std::string(TOOL_OUTPUT_MAX_BYTES - 1, 'x') + "\n\u2026");
}

TEST(NetTools, PingAndTracerouteRunTheFakesWithTheirArguments) {
  FakeTools fakes;
  fakes.add("ping",
            "printf \"%s\\n\" \"$*\" > \"$(dirname \"$0\")/ping.args\"\necho 'reply' \necho 'warning' "
            ">&2\nexit 1\n");
  fakes.add("traceroute", "printf \"%s\\n\" \"$*\" > \"$(dirname \"$0\")/traceroute.args\"\n");
  TabsApp app;
  EXPECT_EQ(text_of(app.call("net_ping", {{"host", " 10.0.0.1 "}})), "warning\nreply\n");
  EXPECT_EQ(fakes.read("ping.args"), "-c 4 -n -W 1.5 10.0.0.1\n");
  EXPECT_EQ(text_of(app.call("net_traceroute", {{"host", "example.test"}})), "(no output)");
  EXPECT_EQ(fakes.read("traceroute.args"), "-n -m 20 -w 2 -q 1 example.test\n");

  fakes.add("ping", "head -c 20000 /dev/zero | tr '\\0' 'p'\n");
  std::string cut = text_of(app.call("net_ping", {{"host", "h"}}));
  EXPECT_EQ(cut, std::string(TOOL_OUTPUT_MAX_BYTES, 'p') + "\n\u2026");

  // Refused hosts never reach a program.
  fs::remove(fakes.file("ping.args"));
  fs::remove(fakes.file("traceroute.args"));
  fakes.add("ping", "printf \"%s\\n\" \"$*\" > \"$(dirname \"$0\")/ping.args\"\n");
  for (auto cmd : {"net_ping", "net_traceroute", "net_scan"})
    for (auto host : {"", "-c1", "[::1]", "a b", "fe80::1%eth0"}) {
      Json args = {{"host", host}, {"ports", ""}};
      EXPECT_EQ(text_of(app.call(cmd, args)), "error: " + BAD_HOST_TEXT) << cmd << " " << host;
    }
  EXPECT_FALSE(fs::exists(fakes.file("ping.args")));
  EXPECT_FALSE(fs::exists(fakes.file("traceroute.args")));
}

TEST(NetTools, ARunnerThatGivesUpKillsTheToolAndWhatItStarted) {
  FakeTools fakes;
  fakes.add(
      "slow",
      "echo $$ > \"$(dirname \"$0\")/pids\"\nsleep 600 &\necho $! >> \"$(dirname \"$0\")/pids\"\nwait\n");
  auto r = run_task(run_tool("slow", {}, std::chrono::seconds(1))).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "slow took too long and was stopped");
  std::ifstream in(fakes.file("pids"));
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(shell) && process_gone(sleeper); }));

  auto missing = run_task(run_tool("zd-no-such-tool", {}, std::chrono::seconds(5))).get();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not start zd-no-such-tool: No such file or directory (os error 2)");
}

TEST(NetTools, RealPingAndTracerouteOnLoopback) {
  TabsApp app;
  for (auto [cmd, program] : {std::pair{"net_ping", "ping"}, {"net_traceroute", "traceroute"}}) {
    if (std::system((std::string("command -v ") + program + " >/dev/null").c_str()) != 0) {
      ADD_FAILURE() << program << " is not installed (scripts/setup installs it)";
      continue;
    }
    auto r = app.call(cmd, {{"host", "127.0.0.1"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->get<std::string>().find("127.0.0.1"), std::string::npos) << r->get<std::string>();
  }
}

TEST(NetTools, ScanFindsTheLoopbackListeners) {
  TabsApp app;
  Listener a, b;
  std::uint16_t shut = closed_port();
  std::string ports = std::to_string(b.port()) + ", " + std::to_string(shut) + "," + std::to_string(a.port());
  auto r = app.call("net_scan", {{"host", " 127.0.0.1 "}, {"ports", ports}});
  ASSERT_TRUE(r) << r.error();
  std::uint16_t lo = std::min(a.port(), b.port()), hi = std::max(a.port(), b.port());
  EXPECT_EQ(*r,
            Json::parse("{\"host\":\"127.0.0.1\",\"scanned\":3,\"open\":[{\"port\":" + std::to_string(lo) +
                        ",\"service\":\"\"},{\"port\":" + std::to_string(hi) + ",\"service\":\"\"}]}"));

  auto defaults = app.call("net_scan", {{"host", "127.0.0.1"}, {"ports", " "}});
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ((*defaults)["scanned"], 17);

  // The largest list, in waves of 64, all on loopback.
  auto wide = app.call("net_scan", {{"host", "localhost"}, {"ports", "40001-41024"}});
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ((*wide)["scanned"], 1024);

  EXPECT_EQ(text_of(app.call("net_scan", {{"host", "127.0.0.1"}, {"ports", "90-80"}})),
            "error: the range 90-80 is backwards");
  EXPECT_EQ(text_of(app.call("net_scan", {{"host", "127.0.0.1"}, {"ports", "1-5000"}})),
            "error: too many ports (the limit is 1024)");
}

TEST(NetTools, WakeOnLanReachesTheReceiverOnPortsNineThenSeven) {
  TabsApp app;
  Receiver nine, seven;
  std::vector<std::string> asked;
  std::mutex m;
  set_wol_route([&](Destination d) {
    std::lock_guard l(m);
    asked.push_back(ipv4_text(d.address) + ":" + std::to_string(d.port));
    return Destination{{127, 0, 0, 1}, d.port == 9 ? nine.port() : seven.port()};
  });
  std::string expected_packet(6, '\xFF');
  for (int i = 0; i < 16; ++i) expected_packet += std::string("\xAA\xBB\xCC\xDD\xEE\x0F", 6);

  EXPECT_EQ(text_of(app.call("net_wol", {{"mac", "AA-BB-CC-DD-EE-0F"}})),
            "Magic packet sent to 255.255.255.255 for aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(nine.receive(), expected_packet);
  EXPECT_EQ(seven.receive(), expected_packet);
  EXPECT_EQ(text_of(app.call("net_wol", {{"mac", "aabb.ccdd.ee0f"}, {"broadcast", " 192.168.1.255 "}})),
            "Magic packet sent to 192.168.1.255 for aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(nine.receive(), expected_packet);
  EXPECT_EQ(seven.receive(), expected_packet);
  {
    std::lock_guard l(m);
    EXPECT_EQ(asked, (std::vector<std::string>{"255.255.255.255:9", "255.255.255.255:7", "192.168.1.255:9",
                                               "192.168.1.255:7"}));
  }
  EXPECT_EQ(text_of(app.call("net_wol", {{"mac", "aa:bb"}})),
            "error: a MAC address looks like aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(text_of(app.call("net_wol", {{"mac", "aabbccddeeff"}, {"broadcast", "192.168.1"}})),
            "error: the broadcast address must be an IPv4 address such as 192.168.1.255");
  set_wol_route(nullptr);
}
