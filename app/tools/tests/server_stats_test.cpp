// Server statistics: the parser as a table of host outputs (Linux, macOS, BusyBox-like gaps,
// counters that go backwards), the command against sshd on this machine's real /proc, and the
// remote-desktop opener with a recording program in place of the system's. Both remote commands
// (statistics and identification) against Dropbear and tinysshd: output cut at its bound, login
// shells that are not sh's kin, one session per connection.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <map>

#include "app/core/tests/records_support.h"
#include "app/terms/hostkeys.h"
#include "app/tools/marked.h"
#include "app/tools/server_stats.h"
#include "ssh/tests/fixtures/other_sshd.h"
#include "ssh/tests/fixtures/sshd.h"
#include "vault/vault.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;
namespace sshfx = zd::ssh::testing;

namespace {

const std::string MARK = "zd-0123456789abcdef01234567";

// The script's output from its sections: each after a marker line.
std::string out(std::vector<std::string> sections) {
  sections.resize(8);
  std::string s;
  for (const auto& sec : sections) s += MARK + "\n" + sec + "\n";
  return s;
}

OJson stats(std::string_view output) { return parse_stats(output, MARK); }

const std::string LINUX_STAT =
    "cpu  100 0 100 800 0 0 0 0 0 0\ncpu  150 0 150 900 0 0 0 0 0 0";  // 100 of 200 busy

}  // namespace

TEST(ServerStats, TheScriptMarksEverySection) {
  const std::string script = stats_script(MARK);
  EXPECT_TRUE(script.starts_with("sh -c 'echo " + MARK + "; cat /proc/loadavg 2>/dev/null | cut -d\" \" -f1-3; echo " +
                                  MARK + ";"));
  EXPECT_TRUE(script.ends_with("echo " + MARK + "; (uptime -s 2>/dev/null || who -b 2>/dev/null)'"));
  std::size_t marks = 0;
  for (auto at = script.find(MARK); at != std::string::npos; at = script.find(MARK, at + 1)) ++marks;
  EXPECT_EQ(marks, 8u);
}

TEST(ServerStats, ParserTable) {
  struct Case {
    std::string name;
    std::string output;
    Json expect;  // only the keys that matter for the case
  } cases[] = {
      {"linux",
       out({"0.10 0.20 0.30", "Mem:           7972        1234        100        50        1000        6000",
            "/dev/sda1 41152736 12000000 27000000 31% /", "up 5 days, 3 hours", "8", LINUX_STAT,
            "Swap:          2047           3        2044", "2026-12-01 10:00:00"}),
       {{"load", {0.1, 0.2, 0.3}},
        {"mem_total_mb", 7972},
        {"mem_used_mb", 1972},
        {"disk_total_kb", 41152736},
        {"disk_used_kb", 12000000},
        {"uptime", "up 5 days, 3 hours"},
        {"cpus", 8},
        {"cpu_pct", 50.0},
        {"swap_total_mb", 2047},
        {"swap_used_mb", 3},
        {"booted", "2026-12-01 10:00:00"}}},
      {"three-token memory line", out({"", "Mem: 100 40"}), {{"mem_total_mb", 100}, {"mem_used_mb", 40}}},
      {"six tokens: no available column", out({"", "Mem: 100 40 1 1 1"}), {{"mem_total_mb", 100}, {"mem_used_mb", 40}}},
      {"available above total", out({"", "Mem: 100 40 1 1 1 500"}), {{"mem_total_mb", 100}, {"mem_used_mb", 0}}},
      {"available not a number", out({"", "Mem: 100 40 1 1 1 n/a"}), {{"mem_total_mb", 100}, {"mem_used_mb", 40}}},
      {"memory needs both", out({"", "Mem: 100 x"}), {{"mem_total_mb", nullptr}, {"mem_used_mb", nullptr}}},
      {"not a memory line", out({"", "Total: 1 2 3"}), {{"mem_total_mb", nullptr}}},
      {"linux load from uptime",
       out({"", "", "", "10:00:00 up 5 days,  3:12,  2 users,  load average: 0.50, 0.40, 0.30"}),
       {{"load", {0.5, 0.4, 0.3}}, {"uptime", "10:00:00 up 5 days,  3:12,  2 users,  load average: 0.50, 0.40, 0.30"}}},
      {"macOS load from uptime", out({"", "", "", "10:00  up 3 days, 2 users, load averages: 1.23 1.45 1.67"}),
       {{"load", {1.23, 1.45, 1.67}}}},
      {"section 0 wins over uptime", out({"1 2 3", "", "", "up 1 day, load average: 0.50, 0.40, 0.30"}),
       {{"load", {1.0, 2.0, 3.0}}}},
      {"nan and inf are unreadable, never null in the array", out({"nan inf 1 2 -inf INF 1e999 3"}),
       {{"load", {1.0, 2.0, 3.0}}}},
      {"too few finite figures give no load", out({"nan 1 2", "", "", "load average: inf, 0.4, 0.3"}),
       {{"load", nullptr}}},
      {"who -b", out({"", "", "", "", "", "", "", "         system boot  2026-11-30 08:15"}),
       {{"booted", "2026-11-30 08:15"}}},
      {"no processors", out({"", "", "", "", "0"}), {{"cpus", nullptr}}},
      {"no number", out({"", "", "", "", "many"}), {{"cpus", nullptr}}},
      {"plus sign", out({"", "", "", "", "+4"}), {{"cpus", 4}}},
      {"negative disk", out({"", "", "/dev/x -1 2 3 /"}), {{"disk_total_kb", nullptr}, {"disk_used_kb", nullptr}}},
      // A login file's lines (standard error) reach any section, before or after the command's own.
      {"a login file's lines around the figures",
       out({"stty: 'standard input': Inappropriate ioctl for device\nYou have 2 new mails in 3 boxes\n0.10 0.20 0.30",
            "Mem: 100 40\nnoise 1 2 3", "noise line here\n/dev/sda1 1000 400 600 40% /", "up 2 days\nstty: x",
            "bash: line 3: warning 3\n8", LINUX_STAT + "\nnoise", "Swap: 10 2\n4 5 6", "noise\n2026-12-01 10:00:00"}),
       {{"load", {0.1, 0.2, 0.3}},
        {"mem_total_mb", 100},
        {"mem_used_mb", 40},
        {"disk_total_kb", 1000},
        {"disk_used_kb", 400},
        {"uptime", "up 2 days"},
        {"cpus", 8},
        {"cpu_pct", 50.0},
        {"swap_total_mb", 10},
        {"swap_used_mb", 2},
        {"booted", "2026-12-01 10:00:00"}}},
      {"no markers", "0.1 0.2 0.3\n---\nMem: 1 2 3\n",
       {{"load", nullptr}, {"mem_total_mb", nullptr}, {"uptime", nullptr}, {"cpus", nullptr}}},
      {"empty", "", {{"load", nullptr}, {"booted", nullptr}, {"cpu_pct", nullptr}}},
      {"long uptime cut to 120 characters", out({"", "", "", std::string(130, 'u')}),
       {{"uptime", std::string(120, 'u')}}},
      {"long boot text cut to 40 characters", out({"", "", "", "", "", "", "", std::string(50, 'b')}),
       {{"booted", std::string(40, 'b')}}},
      {"boot text cut", out({"", "", "", "", "", "", "", "boot " + std::string(50, 'x')}),
       {{"booted", std::string(40, 'x')}}},
  };
  for (const auto& c : cases) {
    OJson got = stats(c.output);
    std::vector<std::string> keys;
    for (auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"load", "mem_total_mb", "mem_used_mb", "disk_total_kb", "disk_used_kb",
                                              "uptime", "cpus", "cpu_pct", "swap_total_mb", "swap_used_mb", "booted"}))
        << c.name;
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(Json::parse(got.at(k).dump()), v) << c.name << ": " << k;
  }
  // Floats reach the page in their short form.
  EXPECT_EQ(stats(out({"1.23 0.3 7"})).at("load").dump(), "[1.23,0.3,7.0]");
}

TEST(ServerStats, ProcessorUse) {
  struct Case {
    std::string section;
    std::optional<float> pct;
  } cases[] = {
      {LINUX_STAT, 50.0f},
      {"cpu  1 2 3 4\ncpu  1 2 3 4", std::nullopt},                         // equal totals
      {"cpu  100 0 100 800 50\ncpu  200 0 200 790 50", std::nullopt},      // idle went backwards
      {"cpu  500 0 500 800\ncpu  100 0 100 900", std::nullopt},            // total went backwards
      {"cpu  1 2 3\ncpu  4 5 6", std::nullopt},                            // three numbers only
      {"cpu  100 0 100 800 0\n", std::nullopt},                            // one sample
      {"cpu0 100 0 100 800\ncpu  100 0 100 800\ncpu  200 0 100 800", 100.0f},  // numbered lines ignored
      {"cpu  10 0 0 10 10\ncpu  10 0 0 20 20", 0.0f},                     // iowait counts as idle
      {"cpu  0 0 0 0 0 0 0 0 999\ncpu  10 0 0 10 0 0 0 0 0", 50.0f},     // past eight numbers is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_busy(c.section), c.pct) << c.section;
}

TEST(OpenDesktop, Addresses) {
  struct Case {
    std::string kind;
    std::uint16_t port;
    std::optional<std::string> host, user;
    std::string expect;  // the address, or the failure
  } cases[] = {
      {"vnc", 5900, std::nullopt, std::nullopt, "vnc://127.0.0.1:5900"},
      {"vnc", 5901, " box.lan ", "  ann  ", "vnc://ann@box.lan:5901"},
      {"rdp", 3389, "fe80::1", "Jo Doe", "rdp://full%20address=s:[fe80::1]:3389&username=s:Jo%20Doe"},
      {"rdp", 3389, "h", std::nullopt, "rdp://full%20address=s:h:3389"},
      {"rdp", 3389, "h", "dom\\\xc3\xa9", "rdp://full%20address=s:h:3389&username=s:dom%5C%C3%A9"},
      {"vnc", 5900, "h", std::string(64, 'u'), "vnc://" + std::string(64, 'u') + "@h:5900"},
      {"vnc", 5900, "h", std::string(65, 'u'), "the user name is too long or has a line break"},
      {"vnc", 5900, "h", "a\tb", "the user name is too long or has a line break"},
      {"vnc", 5900, "h", "a\xc2\x85" "b", "the user name is too long or has a line break"},
      {"VNC", 5900, "h", std::nullopt, "unknown remote desktop type"},
      {"vnc", 0, "bad host!", "a\tb", "the tunnel has no port yet"},
      {"vnc", 5900, "-oProxy", std::nullopt, "that is not a host name or IP address"},
      {"ssh", 5900, "", "a\tb", "that is not a host name or IP address"},
      {"ssh", 5900, "h", "a\tb", "the user name is too long or has a line break"},
  };
  for (const auto& c : cases) {
    auto r = desktop_address(c.kind, c.port, c.host, c.user);
    EXPECT_EQ(r ? *r : r.error(), c.expect) << c.kind << " " << c.host.value_or("-");
  }
}

TEST(OpenDesktop, TheOpenerReceivesTheAddressAlone) {
  TempDir dir;
  fs::path script = dir.path() / "opener.sh", record = dir.path() / "args";
  sshfx::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + record.string() + ".tmp\nmv " +
                                record.string() + ".tmp " + record.string() + "\n",
                    fs::perms(0755));
  ScopedEnv cmd("ZAVIKTERM_OPEN_CMD", script.string());
  TabsApp t;
  auto r = t.call("open_desktop", {{"kind", "rdp"}, {"port", 3389}, {"host", "fe80::1"}, {"user", "Jo Doe"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "rdp://full%20address=s:[fe80::1]:3389&username=s:Jo%20Doe");
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(sshfx::read_file(record), "1\nrdp://full%20address=s:[fe80::1]:3389&username=s:Jo%20Doe\n");

  EXPECT_EQ(t.call("open_desktop", {{"kind", "vnc"}, {"port", 0}}).error(), "the tunnel has no port yet");
  ScopedEnv missing("ZAVIKTERM_OPEN_CMD", (dir.path() / "nothing-here").string());
  auto failed = t.call("open_desktop", {{"kind", "vnc"}, {"port", 5900}, {"host", nullptr}, {"user", nullptr}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
}

// An opener that finds no program for the address ends at once with a status (xdg-open: 3); that
// is said, not "opened". One that keeps running (a viewer it waits for) has handed the address on.
TEST(OpenDesktop, AnOpenerThatFailsIsSaid) {
  TempDir dir;
  struct Case {
    std::string script, kind;
    std::string expect;  // the address, or the failure
  } cases[] = {
      {"exit 3", "vnc", "no program on this computer opens vnc:// addresses: install a VNC viewer"},
      {"exit 3", "rdp", "no program on this computer opens rdp:// addresses: install a remote desktop client such as Remmina"},
      {"exit 4", "vnc", "no program on this computer opens vnc:// addresses: install a VNC viewer"},
      {"exit 1", "vnc", "the program that opens vnc:// addresses failed (exit status 1)"},
      {"kill -9 $$", "vnc", "the program that opens vnc:// addresses failed (exit status 137)"},
      {"exit 0", "vnc", "vnc://127.0.0.1:5900"},
      {"exec sleep 4", "vnc", "vnc://127.0.0.1:5900"},
  };
  TabsApp t;
  int n = 0;
  for (const auto& c : cases) {
    fs::path script = dir.path() / ("opener" + std::to_string(n++) + ".sh");
    sshfx::write_file(script, "#!/bin/sh\n" + c.script + "\n", fs::perms(0755));
    ScopedEnv cmd("ZAVIKTERM_OPEN_CMD", script.string());
    auto r = t.call("open_desktop", {{"kind", c.kind}, {"port", c.kind == "vnc" ? 5900 : 3389}});
    std::string got = r ? r->get<std::string>() : r.error();
    EXPECT_EQ(got, c.expect) << c.script;
  }
}

// With the system's opener, the desktop is asked first whether any program takes the address: one
// with none is said however slowly the opener would have failed (a busy machine), and the opener is
// not started for it.
TEST(OpenDesktop, NoProgramForTheSchemeIsSaidWithoutTheOpener) {
  TempDir dir;
  fs::path started = dir.path() / "opener-started";
  sshfx::write_file(dir.path() / "xdg-open", "#!/bin/sh\ntouch " + started.string() + "\nsleep 5\nexit 3\n", fs::perms(0755));
  ScopedEnv cmd("ZAVIKTERM_OPEN_CMD", std::nullopt);
  ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  struct Case {
    std::string mime, kind, expect;
    bool opener;
  } cases[] = {
      {"exit 0", "vnc", "no program on this computer opens vnc:// addresses: install a VNC viewer", false},
      {"echo '  '", "rdp", "no program on this computer opens rdp:// addresses: install a remote desktop client such as Remmina", false},
      {"echo viewer.desktop", "vnc", "vnc://127.0.0.1:5900", true},
      {"exit 5", "vnc", "vnc://127.0.0.1:5900", true},  // the desktop cannot say: the opener decides
  };
  TabsApp t;
  for (const auto& c : cases) {
    fs::remove(started);
    sshfx::write_file(dir.path() / "xdg-mime", "#!/bin/sh\n[ \"$3\" = x-scheme-handler/" + c.kind + " ] || exit 9\n" + c.mime + "\n",
                      fs::perms(0755));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = t.call("open_desktop", {{"kind", c.kind}, {"port", c.kind == "vnc" ? 5900 : 3389}});
    std::string got = r ? r->get<std::string>() : r.error();
    EXPECT_EQ(got, c.expect) << c.mime;
    EXPECT_EQ(fs::exists(started) || eventually([&] { return fs::exists(started); }, std::chrono::milliseconds(300)), c.opener) << c.mime;
    if (!c.opener) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.mime;
    }
  }
}

namespace {

// An SSH tab on a saved connection to a server on this machine whose ed25519 host key is known.
std::expected<std::uint32_t, std::string> open_ssh_tab(RecordsApp& app, std::uint16_t port,
                                                        const sshfx::KeyPair& key, const std::string& fingerprint) {
  Json session = {{"name", "box"},
                  {"kind", "ssh"},
                  {"host", "127.0.0.1"},
                  {"port", port},
                  {"user", sshfx::current_user()},
                  {"auth", {{"type", "key_file"}, {"path", key.private_key.string()}, {"passphrase", nullptr}}}};
  std::string id = app.ok_text(app.call("session_save", {{"session", session}}));
  auto blind = app.with_vault([&](vault::Vault& v) { return v.blind_id(HOSTKEY_KIND, hostkey_name("127.0.0.1", port)); });
  if (!blind) return std::unexpected(blind.error().text());
  app.put(*blind, HOSTKEY_KIND, hostkey_data("127.0.0.1", port, "ssh-ed25519", fingerprint));
  auto ch = app.app().new_channel();
  auto tab = app.call("term_open_ssh",
                      {{"sessionId", id}, {"cols", 80}, {"rows", 24}, {"onData", shell::headless::HeadlessApp::channel_arg(*ch)}});
  if (!tab) return std::unexpected(tab.error());
  return tab->get<std::uint32_t>();
}

}  // namespace

TEST(ServerStatsE2E, AnSshTabReportsThisMachine) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  sshfx::Sshd sshd;
  sshd.authorize(key);
  RecordsApp app;
  auto tab = open_ssh_tab(app, sshd.port(), key, sshd.host_fingerprint());
  ASSERT_TRUE(tab) << tab.error();
  std::uint32_t term = *tab;

  auto stats = app.call("server_stats", {{"termId", term}});
  ASSERT_TRUE(stats) << stats.error();
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(stats->at("cpus"), CPU_COUNT(&set));  // nproc counts the processors it may use
  EXPECT_EQ(stats->at("load").size(), 3u);
  EXPECT_GT(stats->at("mem_total_mb").get<std::uint64_t>(), 0u);
  EXPECT_LE(stats->at("mem_used_mb").get<std::uint64_t>(), stats->at("mem_total_mb").get<std::uint64_t>());
  EXPECT_GT(stats->at("disk_total_kb").get<std::uint64_t>(), 0u);
  EXPECT_TRUE(stats->at("uptime").is_string());
  EXPECT_TRUE(stats->at("booted").is_string());
  ASSERT_TRUE(stats->at("cpu_pct").is_number());
  EXPECT_GE(stats->at("cpu_pct").get<double>(), 0.0);
  EXPECT_LE(stats->at("cpu_pct").get<double>(), 100.0);

  EXPECT_EQ(app.call("server_stats", {{"termId", 9999}}).error(), "server stats need an SSH connection");
  auto local = app.call("term_open_local", {{"cols", 80}, {"rows", 24}, {"onData", shell::headless::HeadlessApp::channel_arg(*app.app().new_channel())}});
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(app.call("server_stats", {{"termId", *local}}).error(), "server stats need an SSH connection");
}

// A login file that prints more than a command's output may hold on standard output pushes the
// command's own lines out of what is kept: that is said, where every figure used to show unknown
// and the server was stored as an unknown system. As much on standard error, which is not read
// for the figures, leaves them whole.
TEST(ServerStatsE2E, TooMuchLoginFileOutputIsSaid) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  RecordsApp app;
  for (std::string stream : {" >&2", ""}) {
    SCOPED_TRACE(stream.empty() ? "standard output" : "standard error");
    sshfx::Dropbear server(
        {.shell = "/bin/bash", .files = {{".bashrc", "yes 'You have new mail.' | head -c 300000" + stream + "\n"}}});
    server.authorize(key);
    auto tab = open_ssh_tab(app, server.port(), key, server.host_fingerprint());
    ASSERT_TRUE(tab) << tab.error() << "\n" << server.log();
    std::uint32_t term = *tab;

    auto stats = app.call("server_stats", {{"termId", term}});
    if (!stream.empty()) {
      ASSERT_TRUE(stats) << stats.error();
      for (const char* k : {"load", "mem_total_mb", "disk_total_kb", "uptime", "cpus", "cpu_pct", "booted"})
        EXPECT_FALSE(stats->at(k).is_null()) << k << ": " << stats->dump();
      auto facts = app.call("session_identify", {{"termId", term}});
      ASSERT_TRUE(facts) << facts.error();
      EXPECT_TRUE(facts->at("kernel").get<std::string>().starts_with("Linux ")) << facts->dump();
      app.call("term_close", {{"id", term}});
      continue;
    }
    ASSERT_FALSE(stats) << stats->dump();
    EXPECT_EQ(stats.error(),
              "the server sent more than 64 KiB of output, more than is kept, so the statistics cannot be read (a login "
              "file of the account may print that much in every session)");
    // Cut output is no fact: the banner's alone, which never replace stored facts.
    auto facts = app.call("session_identify", {{"termId", term}});
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->at("os"), "unknown") << facts->dump();
    EXPECT_EQ(facts->at("kernel"), "") << facts->dump();
    app.call("term_close", {{"id", term}});
  }
}

namespace {

// The figures a host's own tools print, fixed: fakes ahead of the real tools in the account's
// PATH, so that the output of both commands is known to the byte and a login file's noise of a
// chosen length puts the cut at a chosen byte. Section by section, in the order of each script.
const std::vector<std::string> STATS_SECTIONS = {
    "0.10 0.20 0.30\n",
    "Mem:           7972        1234         100          50        1000        6000\n",
    "/dev/sda1 41152736 12000000 27000000 31% /\n",
    "up 5 days, 3 hours\n",
    "8\n",
    "cpu  100 0 100 800 0 0 0 0 0 0\ncpu  150 0 150 900 0 0 0 0 0 0\n",
    "Swap:          2047           3        2044\n",
    "2026-12-01 10:00:00\n"};
const std::vector<std::string> IDENT_SECTIONS = {
    "Linux\n", "6.1.0-13-amd64\n", "x86_64\n", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
    "web1\n",  "8\n", "MemTotal:       16318480 kB\n", "kvm\n", "", "majorversion=\"7\"\nproductversion=\"7.2.1\"\n"};

const std::map<std::string, std::string> FAKE_TOOLS = {
    {"cat", "case \"$1\" in\n"
            "/proc/loadavg) echo '0.10 0.20 0.30 1/100 4242';;\n"
            "/etc/os-release) printf '%s\\n' 'PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"' ID=debian;;\n"
            "/etc.defaults/VERSION) printf '%s\\n' 'majorversion=\"7\"' 'productversion=\"7.2.1\"';;\n"
            "*) exec /bin/cat \"$@\";;\nesac\n"},
    {"free", "echo '               total        used        free      shared  buff/cache   available'\n"
             "echo 'Mem:           7972        1234         100          50        1000        6000'\n"
             "echo 'Swap:          2047           3        2044'\n"},
    {"df", "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
           "echo '/dev/sda1 41152736 12000000 27000000 31% /'\n"},
    {"uptime", "case \"$1\" in -p) echo 'up 5 days, 3 hours';; -s) echo '2026-12-01 10:00:00';; esac\n"},
    {"nproc", "echo 8\n"},
    // The first of the two samples, then the second.
    {"head", "[ \"$2\" = /proc/stat ] || exec /usr/bin/head \"$@\"\n"
             "if [ -e \"$HOME/.second\" ]; then rm \"$HOME/.second\"; echo 'cpu  150 0 150 900 0 0 0 0 0 0'\n"
             "else : > \"$HOME/.second\"; echo 'cpu  100 0 100 800 0 0 0 0 0 0'; fi\n"},
    {"uname", "case \"$1\" in -s) echo Linux;; -r) echo 6.1.0-13-amd64;; -m) echo x86_64;; esac\n"},
    {"hostname", "echo web1\n"},
    {"grep", "[ \"$1\" = MemTotal ] || exec /bin/grep \"$@\"\necho 'MemTotal:       16318480 kB'\n"},
    {"systemd-detect-virt", "echo kvm\n"},
};

// A server whose login file prints as many bytes as the file "noise" says, then puts the fakes first.
struct FixedFigures {
  FixedFigures()
      : server({.shell = "/bin/bash",
                .files = {{".bashrc",
                           "n=$(cat \"$HOME/noise\" 2>/dev/null)\n"
                           "if [ -n \"$n\" ]; then head -c \"$n\" /dev/zero | tr '\\0' x; echo; fi\n"
                           "PATH=$HOME/bin:$PATH\n"}}}) {
    std::filesystem::create_directories(server.home() / "bin");
    for (const auto& [name, text] : FAKE_TOOLS)
      sshfx::write_file(server.home() / "bin" / name, "#!/bin/sh\n" + text, fs::perms(0755));
  }
  // Noise such that `kept` bytes of the command's own output fit under the bound.
  void keep(std::size_t kept) {
    sshfx::write_file(server.home() / "noise", std::to_string(ssh::EXEC_OUTPUT_LIMIT - 1 - kept));
  }
  sshfx::Dropbear server;
};

// The length of a script's whole output, and where its last section begins.
std::pair<std::size_t, std::size_t> output_size(const std::vector<std::string>& sections) {
  const std::size_t marker = marked::new_marker().size();
  std::size_t all = 0;
  for (const auto& s : sections) all += marker + 1 + s.size();
  return {all, all - sections.back().size()};
}

}  // namespace

// Output cut at its bound ends inside the section the cut fell in: that one is unknown, never a
// part of its value ("2026-12-" as the boot time), and the figures before it stand. A cut before
// the last marker leaves no section to trust. Identification stores nothing from cut output, as a
// cut section (a Synology's version file) would store a wrong system.
TEST(ServerStatsE2E, OutputCutAtItsBoundLeavesTheSectionItFellInUnknown) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  RecordsApp app;
  FixedFigures host;
  host.server.authorize(key);
  auto tab = open_ssh_tab(app, host.server.port(), key, host.server.host_fingerprint());
  ASSERT_TRUE(tab) << tab.error() << "\n" << host.server.log();

  const auto [stats_all, stats_last] = output_size(STATS_SECTIONS);
  const std::string cut_stats =
      "the server sent more than 64 KiB of output, more than is kept, so the statistics cannot be read (a login file "
      "of the account may print that much in every session)";
  struct Case {
    const char* name;
    std::size_t kept;
    Json booted;  // or the sentence
    bool said = false;
  } cases[] = {
      {"all of it, to the last byte of the bound", stats_all, "2026-12-01 10:00:00"},
      {"cut inside the boot time", stats_last + 8, nullptr},
      {"cut inside its year", stats_last + 4, nullptr},
      {"cut before the last line break", stats_all - 1, nullptr},
      {"cut after the last marker, before its line break", stats_last - 1, nullptr},
      {"cut inside the last marker", stats_last - 6, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.keep(c.kept);
    auto stats = app.call("server_stats", {{"termId", *tab}});
    if (c.said) {
      ASSERT_FALSE(stats) << stats->dump();
      EXPECT_EQ(stats.error(), cut_stats);
      continue;
    }
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->at("booted"), c.booted) << stats->dump();
    EXPECT_EQ(stats->at("uptime"), "up 5 days, 3 hours");
    EXPECT_EQ(stats->at("swap_total_mb"), 2047);
    EXPECT_EQ(stats->at("cpu_pct"), 50);
    EXPECT_EQ(stats->at("disk_total_kb"), 41152736);
  }

  const auto [ident_all, ident_last] = output_size(IDENT_SECTIONS);
  host.keep(ident_all);
  auto whole = app.call("session_identify", {{"termId", *tab}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->at("os"), "synology");
  EXPECT_EQ(whole->at("name"), "Synology DSM 7.2.1");
  EXPECT_EQ(whole->at("kernel"), "Linux 6.1.0-13-amd64");
  EXPECT_EQ(whole->at("cpus"), 8);
  EXPECT_EQ(whole->at("mem_mb"), 15936);
  for (std::size_t kept : {ident_all - 5, ident_last + 3}) {
    SCOPED_TRACE(kept);
    host.keep(kept);
    auto cut = app.call("session_identify", {{"termId", *tab}});
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(*cut, *whole);  // the stored facts stay: nothing cut is taken
  }
  host.keep(ident_all);
  auto again = app.call("session_identify", {{"termId", *tab}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *whole);
  app.call("term_close", {{"id", *tab}});
}

// The account's login shell reads the command line first: fish and tcsh would read sh's syntax
// as their own and fail ("Missing end to balance this if statement", "Ambiguous output redirect"),
// leaving every figure unknown. Both commands run under sh, handed over as one literal word.
TEST(ServerStatsE2E, EveryLoginShellRunsBothCommands) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  std::filesystem::create_symlink("/bin/busybox", keys.path() / "ash");
  RecordsApp app;
  for (const std::string& shell : std::vector<std::string>{"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh", "/bin/csh",
                            (keys.path() / "ash").string()}) {
    SCOPED_TRACE(shell);
    sshfx::Dropbear server({.shell = shell});
    server.authorize(key);
    auto tab = open_ssh_tab(app, server.port(), key, server.host_fingerprint());
    ASSERT_TRUE(tab) << tab.error() << "\n" << server.log();
    auto stats = app.call("server_stats", {{"termId", *tab}});
    ASSERT_TRUE(stats) << stats.error();
    for (const char* k : {"load", "mem_total_mb", "disk_total_kb", "uptime", "cpus", "cpu_pct", "swap_total_mb", "booted"})
      EXPECT_FALSE(stats->at(k).is_null()) << k << ": " << stats->dump();
    auto facts = app.call("session_identify", {{"termId", *tab}});
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_TRUE(facts->at("kernel").get<std::string>().starts_with("Linux ")) << facts->dump();
    EXPECT_GT(facts->at("cpus").get<std::uint32_t>(), 0u) << facts->dump();
    app.call("term_close", {{"id", *tab}});
  }
}

// tinysshd takes one session channel per connection and the terminal holds it: both commands say
// so in one sentence, and identification stores nothing (it stored an unknown system, every fact
// empty, from the command that never ran).
TEST(ServerStatsE2E, OneSessionPerConnectionIsSaid) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  RecordsApp app;
  sshfx::Tinysshd server;
  server.authorize(key);
  auto tab = open_ssh_tab(app, server.port(), key, server.host_fingerprint());
  ASSERT_TRUE(tab) << tab.error() << "\n" << server.log();

  auto stats = app.call("server_stats", {{"termId", *tab}});
  ASSERT_FALSE(stats) << stats->dump();
  EXPECT_EQ(stats.error(),
            "the server takes one session per connection and the terminal holds it, so the statistics cannot be read "
            "beside it (it said \"only one 'session' channel allowed\")");
  // The command could not run: the banner's facts alone, an unknown system.
  auto facts = app.call("session_identify", {{"termId", *tab}});
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->at("os"), "unknown") << facts->dump();
  app.call("term_close", {{"id", *tab}});
}

namespace {

// The figures every Linux host gives.
void expect_figures(const Json& stats) {
  for (const char* k : {"load", "mem_total_mb", "disk_total_kb", "uptime", "cpus", "cpu_pct", "booted"})
    EXPECT_FALSE(stats.at(k).is_null()) << k << ": " << stats.dump();
}

// A loopback server of either make for `account`, and its host key's fingerprint.
struct ServerOfMake {
  std::unique_ptr<sshfx::AccountServer> server;
  std::string fingerprint;
};
ServerOfMake server_of_make(bool openssh, const sshfx::Account& account) {
  if (openssh) {
    auto s = std::make_unique<sshfx::AccountSshd>(account);
    std::string fingerprint = s->host_fingerprint();
    return {std::move(s), fingerprint};
  }
  auto s = std::make_unique<sshfx::Dropbear>(account);
  std::string fingerprint = s->host_fingerprint();
  return {std::move(s), fingerprint};
}

}  // namespace

// A login file with `set -x` traces the command line on standard error before it runs, every
// marker inside it and none with a line break after it: the reader gave up and every figure was
// unknown, answered as a success, and identification stored an unknown system. Only standard
// output is read, on OpenSSH and Dropbear alike, and a trace sent to standard output too is no
// marker.
TEST(ServerStatsE2E, ALoginFileThatTracesLeavesTheFiguresWhole) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  RecordsApp app;
  struct Case {
    const char* name;
    std::string bashrc;
  } cases[] = {
      {"set -x", "set -x\n"},
      {"set -x traced to standard output", "BASH_XTRACEFD=1\nset -x\n"},
      {"set -xv", "set -xv\necho \"$BASH_EXECUTION_STRING\"\n"},
  };
  for (const auto& c : cases) {
    for (const bool openssh : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (openssh ? " on OpenSSH" : " on Dropbear"));
      const sshfx::Account account{.shell = "/bin/bash", .files = {{".bashrc", c.bashrc}}};
      auto [server, fingerprint] = server_of_make(openssh, account);
      server->authorize(key);
      auto tab = open_ssh_tab(app, server->port(), key, fingerprint);
      ASSERT_TRUE(tab) << tab.error() << "\n" << server->log();
      auto stats = app.call("server_stats", {{"termId", *tab}});
      ASSERT_TRUE(stats) << stats.error();
      expect_figures(*stats);
      auto facts = app.call("session_identify", {{"termId", *tab}});
      ASSERT_TRUE(facts) << facts.error();
      EXPECT_TRUE(facts->at("kernel").get<std::string>().starts_with("Linux ")) << facts->dump();
      EXPECT_NE(facts->at("os"), "unknown") << facts->dump();
      app.call("term_close", {{"id", *tab}});
    }
  }
}

// Where none of the command's own lines come back the answer says why, never figures all unknown
// as a success: a key whose command= runs instead, a login file that runs no command, a login
// file that starts another shell, which then waits for input until the time-out.
TEST(ServerStatsE2E, NoFiguresIsSaidWithTheReason) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  RecordsApp app;
  const std::string none =
      "none of the command's own lines came back, so the statistics cannot be read: the account's login shell did not "
      "run it, or something else runs in its place";
  const std::string silent =
      "the statistics command did not finish within 8 seconds and printed nothing, so the statistics cannot be read: "
      "the server may be too busy, a command forced on this key or account (command= in authorized_keys, or "
      "ForceCommand) may run in its place and wait for input, or a login file of the account may start another shell "
      "(such as exec zsh) that waits for input instead of running the command";
  struct Case {
    const char* name;
    bool openssh;
    sshfx::Account account;
    std::string key_options;
    std::string said;
  } cases[] = {
      {"a command= key", true, {.shell = "/bin/bash"}, "command=\"echo Bastion menu; echo 1 db\"",
       none + " (it said \"Bastion menu\")"},
      {"a login file that runs no command", false,
       {.shell = "/bin/bash",
        .files = {{".bashrc", "case $BASH_EXECUTION_STRING in *zd-*) echo 'No commands on this host' >&2; exit 0;; esac\n"}}},
       "", none + " (it said \"No commands on this host\")"},
      {"exec zsh in .bashrc", false, {.shell = "/bin/bash", .files = {{".bashrc", "exec zsh\n"}}}, "",
       silent},
      {"exec zsh in .bashrc on OpenSSH", true, {.shell = "/bin/bash", .files = {{".bashrc", "exec zsh\n"}}}, "",
       silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, fingerprint] = server_of_make(c.openssh, c.account);
    server->authorize(key, c.key_options);
    auto tab = open_ssh_tab(app, server->port(), key, fingerprint);
    ASSERT_TRUE(tab) << tab.error() << "\n" << server->log();
    auto stats = app.call("server_stats", {{"termId", *tab}});
    ASSERT_FALSE(stats) << stats->dump();
    EXPECT_EQ(stats.error(), c.said);
    app.call("term_close", {{"id", *tab}});
  }
}

// A program that runs in the command's place is said by both commands, with what it printed or how
// it ended: a menu forced on the key that then waits for a choice (statistics said only that time
// ran out, identification answered no facts at all as a success), a forced command that ends at
// once, a login shell that runs nothing.
TEST(ServerStatsE2E, AProgramInPlaceOfTheCommandIsSaid) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  RecordsApp app;
  const std::string stats_so = "so the statistics cannot be read", ident_so = "so the server cannot be identified";
  auto none = [](const std::string& so, const std::string& why) {
    return "none of the command's own lines came back, " + so +
           ": the account's login shell did not run it, or something else runs in its place (" + why + ")";
  };
  auto instead = [](const std::string& what, const std::string& so) {
    return "another program answered in place of the " + what + " command and had not ended after 8 seconds, " + so +
           ": a command forced on this key or account (command= in authorized_keys, or ForceCommand), or a program "
           "a login file of the account starts (it said \"Bastion menu\")";
  };
  struct Case {
    const char* name;
    bool openssh;
    sshfx::Account account;
    std::string key_options;
    std::string stats, ident;
    bool ends = false;  // the tab's own program ends at once
  } cases[] = {
      {"a menu that waits for a choice", true,
       {.shell = "/bin/bash",
        .files = {{"menu.sh", "printf '\\n\\033[1mBastion menu\\033[0m\\n1) db\\nChoice: '; read choice\n"}}},
       "command=\"sh /home/zd/menu.sh\"", instead("statistics", stats_so), instead("identification", ident_so)},
      {"a forced command that ends at once", false, {.shell = "/bin/bash"}, "command=\"true\"",
       none(stats_so, "it printed nothing and ended with exit status 0"),
       none(ident_so, "it printed nothing and ended with exit status 0"), true},
      {"the login shell /bin/false", true, {.shell = "/bin/false"}, "",
       none(stats_so, "it printed nothing and ended with exit status 1"),
       none(ident_so, "it printed nothing and ended with exit status 1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, fingerprint] = server_of_make(c.openssh, c.account);
    server->authorize(key, c.key_options);
    auto tab = open_ssh_tab(app, server->port(), key, fingerprint);
    ASSERT_TRUE(tab) << tab.error() << "\n" << server->log();
    // Asked once the tab shows its end, as a person would: Dropbear closes a session opened the
    // moment another one's program ends, or drops the connection.
    if (c.ends) {
      auto ended = [&] {
        return std::ranges::any_of(app.app().events(), [&](const auto& e) {
          return e.name == "term-exit" && e.payload.at("id") == *tab;
        });
      };
      ASSERT_TRUE(sshfx::wait_for(ended, std::chrono::seconds(20)));
    }
    auto stats = app.call("server_stats", {{"termId", *tab}});
    ASSERT_FALSE(stats) << stats->dump();
    EXPECT_EQ(stats.error(), c.stats);
    auto facts = app.call("session_identify", {{"termId", *tab}});
    ASSERT_FALSE(facts) << facts->dump();
    EXPECT_EQ(facts.error(), c.ident);
    app.call("term_close", {{"id", *tab}});
  }
}

// A command forced on the key that waits for input without printing anything (a backup key's
// `borg serve`, a key kept for one program) holds the statistics command until the time-out: the
// sentence names it among the causes, as the one for a program that printed does, for both commands.
TEST(ServerStatsE2E, ASilentForcedCommandIsNamedAtTheTimeOut) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  RecordsApp app;
  for (bool openssh : {true, false}) {
    SCOPED_TRACE(openssh ? "OpenSSH" : "Dropbear");
    std::unique_ptr<sshfx::AccountServer> server;
    std::string fingerprint;
    sshfx::Account account{.shell = "/bin/bash"};
    if (openssh) {
      auto s = std::make_unique<sshfx::AccountSshd>(account);
      fingerprint = s->host_fingerprint();
      server = std::move(s);
    } else {
      auto s = std::make_unique<sshfx::Dropbear>(account);
      fingerprint = s->host_fingerprint();
      server = std::move(s);
    }
    server->authorize(key, "command=\"sleep 30\"");
    auto tab = open_ssh_tab(app, server->port(), key, fingerprint);
    ASSERT_TRUE(tab) << tab.error() << "\n" << server->log();
    auto stats = app.call("server_stats", {{"termId", *tab}});
    ASSERT_FALSE(stats) << stats->dump();
    EXPECT_NE(stats.error().find("command= in authorized_keys"), std::string::npos) << stats.error();
    // nor is identification answered with no facts as a success
    auto facts = app.call("session_identify", {{"termId", *tab}});
    EXPECT_FALSE(facts) << facts->dump();
    if (!facts) {
      EXPECT_NE(facts.error().find("command= in authorized_keys"), std::string::npos) << facts.error();
    }
    app.call("term_close", {{"id", *tab}});
  }
}

// OpenSSH refuses a session past MaxSessions. With the terminal and the file panel open, a limit
// of 2 is reached, which is no one-session server; a limit of 1 is one.
TEST(ServerStatsE2E, ASessionLimitIsSaidAsTheServerSetIt) {
  sshfx::TempDir keys;
  auto key = sshfx::make_key(keys.path(), "id");
  RecordsApp app;
  struct Case {
    int max_sessions;
    std::string said;
  } cases[] = {
      {1, "the server takes one session per connection and the terminal holds it, so the statistics cannot be read "
          "beside it (it said \"open failed\")"},
      {2, "the server refused to open another session beside the 2 this connection has open, so the statistics "
          "cannot be read (it said \"open failed\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_sessions);
    sshfx::AccountSshd server({}, {"MaxSessions " + std::to_string(c.max_sessions)});
    server.authorize(key);
    auto tab = open_ssh_tab(app, server.port(), key, server.host_fingerprint());
    ASSERT_TRUE(tab) << tab.error() << "\n" << server.log();
    // The file panel takes the second session where there is one.
    auto listed = app.call("sftp_list", {{"termId", *tab}, {"path", "/home/zd"}});
    EXPECT_EQ(bool(listed), c.max_sessions > 1) << (listed ? listed->dump() : listed.error());
    auto stats = app.call("server_stats", {{"termId", *tab}});
    ASSERT_FALSE(stats) << stats->dump();
    EXPECT_EQ(stats.error(), c.said);
    app.call("term_close", {{"id", *tab}});
  }
}
