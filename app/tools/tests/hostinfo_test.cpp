// Server identification's readers, on captured outputs and banners of the systems it knows.
#include <gtest/gtest.h>

#include "app/tools/hostinfo.h"

using namespace zd;

namespace {

const std::string MARK = "zd-0123456789abcdef01234567";

// The Unix command's output from its ten sections: each after a marker line.
std::string ident(std::vector<std::string> s) {
  s.resize(10);
  std::string out;
  for (const auto& sec : s) out += MARK + "\n" + sec;
  return out;
}

HostInfo parse(std::string_view banner, std::string_view output) { return hostinfo::parse_ident(banner, output, MARK); }

TEST(HostInfoParse, UnixSystems) {
  struct Case {
    std::string banner, output, os, name;
  };
  std::vector<Case> cases = {
      {"SSH-2.0-OpenSSH_9.6p1 Ubuntu-3ubuntu13",
       ident({"Linux\n", "6.8.0-31-generic\n", "x86_64\n",
              "NAME=\"Ubuntu\"\nID=ubuntu\nPRETTY_NAME=\"Ubuntu 24.04 LTS\"\n", "web1\n", "8\n",
              "MemTotal:       16315884 kB\n", "kvm\n", "", ""}),
       "ubuntu", "Ubuntu 24.04 LTS"},
      {"SSH-2.0-x", ident({"Linux\n", "6\n", "x\n", "ID=\"opensuse-tumbleweed\"\nNAME=openSUSE\n"}), "suse", "openSUSE"},
      {"SSH-2.0-x", ident({"Linux\n", "6\n", "x\n", "ID=opensuse-tumbleweed\n"}), "suse", "Linux"},
      {"SSH-2.0-x", ident({"Linux\n", "6\n", "x\n", "ID=pop\nPRETTY_NAME='Pop!_OS 22.04'\n"}), "linux", "Pop!_OS 22.04"},
      {"SSH-2.0-x", ident({"Linux\n", "6\n", "x\n", ""}), "linux", "Linux"},
      {"SSH-2.0-x",
       ident({"Linux\n", "6.5.11-7-pve\n", "x86_64\n", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "pve\n",
              "4\n", "MemTotal: 1024 kB\n", "none\n", "pve-manager/8.1.4/ec5affc9e41f1d79 (running kernel: 6.5.11-7-pve)\n", ""}),
       "proxmox", "Proxmox VE 8.1.4"},
      {"SSH-2.0-x",
       ident({"Linux\n", "4.4.302+\n", "x86_64\n", "", "nas\n", "2\n", "", "", "",
              "majorversion=\"7\"\nproductversion=\"7.2.1\"\n"}),
       "synology", "Synology DSM 7.2.1"},
      {"SSH-2.0-OpenSSH_9.0",
       ident({"Darwin\n", "23.5.0\n", "arm64\n", "ProductName:\tmacOS\nProductVersion:\t14.5\nBuildVersion:\t23F79\n", "mac\n",
              "10\n", "17179869184\n", "", "", ""}),
       "macos", "macOS 14.5"},
      {"SSH-2.0-x", ident({"FreeBSD\n", "14.0-RELEASE\n", "amd64\n", ""}), "freebsd", "FreeBSD 14.0-RELEASE"},
      {"SSH-2.0-Sun_SSH_1.5", ident({"SunOS\n", "5.11\n", "i86pc\n", ""}), "solaris", "SunOS 5.11"},
      {"SSH-2.0-x", ident({"AIX\n", "3\n", "x\n", ""}), "unix", "AIX 3"},
      // Not the command's output: the banner alone decides.
      {"SSH-2.0-x", "", "unknown", ""},
      {"SSH-2.0-x", ident({"ABCDEFGHIJKLMNOPQRSTUVWXY\n", "1\n"}), "unknown", ""},
      {"SSH-2.0-x", ident({"Linux box\n", "1\n"}), "unknown", ""},
      // A login file's lines (standard error) reach any section, before or after the command's own.
      {"SSH-2.0-x",
       ident({"stty: 'standard input': Inappropriate ioctl for device\nLinux\nWelcome\n", "bash: line 3: x\n6\n", "x\n",
              "noise\nID=debian\n"}),
       "debian", "Linux"},
      {"SSH-2.0-ROSSSH", "", "routeros", "MikroTik RouterOS"},
      {"SSH-2.0-Cisco-1.25", "", "cisco", "Cisco"},
      {"SSH-2.0-OpenSSH_for_Windows_9.5", "", "windows", "Windows"},
  };
  for (const auto& c : cases) {
    HostInfo h = parse(c.banner, c.output);
    EXPECT_EQ(h.os, c.os) << c.output;
    EXPECT_EQ(h.name, c.name) << c.output;
    EXPECT_EQ(h.at, 0u);
  }
  HostInfo u = parse("SSH-2.0-OpenSSH_9.6p1 Ubuntu-3ubuntu13", cases[0].output);
  EXPECT_EQ(u.banner, "OpenSSH_9.6p1 Ubuntu-3ubuntu13");
  EXPECT_EQ(u.kernel, "Linux 6.8.0-31-generic");
  EXPECT_EQ(u.arch, "x86_64");
  EXPECT_EQ(u.hostname, "web1");
  EXPECT_EQ(u.cpus, 8u);
  EXPECT_EQ(u.mem_mb, 15'933u);
  EXPECT_EQ(u.virt, "kvm");
  EXPECT_EQ(parse("SSH-2.0-x", cases[5].output).virt, "");
  EXPECT_EQ(parse("SSH-2.0-x", cases[7].output).mem_mb, 16'384u);
  EXPECT_EQ(parse("SSH-2.0-x", ident({"Linux\n", "6\n", "x\n", "", "h\n", "8192\n"})).cpus, 0u);
  HostInfo noisy = parse(
      "SSH-2.0-x", ident({"Linux\nstty: 'standard input': Inappropriate ioctl for device\n", "noise here\n6.1.0-13-amd64\n",
                          "x86_64\nnoise here\n", "ID=debian\n", "bash: x: y\nbox\n", "You have mail\n4\n",
                          "noise\nMemTotal: 2048000 kB\n", "noise here\nkvm\n"}));
  EXPECT_EQ(noisy.kernel, "Linux 6.1.0-13-amd64");
  EXPECT_EQ(noisy.arch, "x86_64");
  EXPECT_EQ(noisy.hostname, "box");
  EXPECT_EQ(noisy.cpus, 4u);
  EXPECT_EQ(noisy.mem_mb, 2000u);
  EXPECT_EQ(noisy.virt, "kvm");
  EXPECT_EQ(parse("SSH-1.99-Old", "").banner, "Old");
  EXPECT_TRUE(parse("SSH-2.0-ROSSSH", "").kernel.empty());
}

// A rule of dashes among the command's own lines is no kernel's name, and the command marks each of
// its ten sections (a login file's output around them is the marked sections' own test).
TEST(HostInfoParse, TheCommandAndItsSections) {
  EXPECT_EQ(parse("SSH-2.0-x", ident({"--\n", "6\n"})).os, "unknown");
  EXPECT_EQ(parse("SSH-2.0-x", ident({"-----\n", "6\n"})).os, "unknown");
  const std::string cmd = hostinfo::unix_command(MARK);
  EXPECT_TRUE(cmd.starts_with("sh -c 'echo " + MARK + "; uname -s 2>/dev/null; echo " + MARK + "; "));
  EXPECT_TRUE(cmd.ends_with("; echo " + MARK + "; cat /etc.defaults/VERSION 2>/dev/null'"));
}

TEST(HostInfoParse, Windows) {
  HostInfo h = parse("SSH-2.0-OpenSSH_for_Windows_9.5", "");
  hostinfo::parse_windows(h, "\r\nMicrosoft Windows [Version 10.0.19045.3803]\r\nDESKTOP-1\r\nAMD64\r\n8192\r\n");
  EXPECT_EQ(h.os, "windows");
  EXPECT_EQ(h.name, "Microsoft Windows [Version 10.0.19045.3803]");
  EXPECT_EQ(h.kernel, "NT 10.0.19045.3803");
  EXPECT_EQ(h.hostname, "DESKTOP-1");
  EXPECT_EQ(h.arch, "amd64");
  EXPECT_EQ(h.cpus, 4096u);
  HostInfo keep = parse("SSH-2.0-OpenSSH_for_Windows_9.5", "");
  hostinfo::parse_windows(keep, "host\nx86\nmany\n");
  EXPECT_EQ(keep.name, "Windows");
  EXPECT_EQ(keep.cpus, 0u);
  EXPECT_EQ(keep.arch, "x86");
}

TEST(HostInfoParse, CleanAndLimits) {
  EXPECT_EQ(hostinfo::clean("  a\x01" "b\x7f" "c\xc2\x85" "d  ", 80), "abcd");
  EXPECT_EQ(hostinfo::clean("ééééé", 3), "ééé");
  std::string long_name(300, 'n');
  HostInfo h = parse("SSH-2.0-" + long_name, ident({"Linux\n", long_name + "\n", long_name + "\n", "", long_name + "\n"}));
  EXPECT_EQ(h.banner.size(), 80u);
  EXPECT_EQ(h.kernel, "Linux " + std::string(60, 'n'));
  EXPECT_EQ(h.arch.size(), 24u);
  EXPECT_EQ(h.hostname.size(), 80u);
}

TEST(HostInfoMerge, KeepsKnownFactsAndWritesOnlyChanges) {
  HostInfo known = parse("SSH-2.0-x", ident({"Linux\n", "6\n", "x\n", "ID=debian\n"}));
  known.at = 100;
  HostInfo same = known;
  same.at = 0;
  EXPECT_FALSE(dashboard::merge_info(known, same, 200));
  EXPECT_FALSE(dashboard::merge_info(known, parse("SSH-2.0-x", ""), 200));
  auto first = dashboard::merge_info(std::nullopt, parse("SSH-2.0-x", ""), 200);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->os, "unknown");
  EXPECT_EQ(first->at, 200u);
  HostInfo changed = same;
  changed.cpus = 2;
  EXPECT_EQ(dashboard::merge_info(known, changed, 300)->at, 300u);
  // Reading: every key optional, unknown keys ignored, the written order kept.
  HostInfo read = HostInfo::from_json(Json{{"os", "debian"}, {"cpus", 4}, {"extra", 1}});
  EXPECT_EQ(read.os, "debian");
  EXPECT_EQ(read.cpus, 4u);
  EXPECT_EQ(read.name, "");
  EXPECT_EQ(read.to_json().dump(),
            R"({"os":"debian","name":"","kernel":"","arch":"","hostname":"","cpus":4,"mem_mb":0,"virt":"","banner":"","at":0})");
}

}  // namespace
