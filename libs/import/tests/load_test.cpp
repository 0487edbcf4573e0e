// Reading from disk: Include splicing in a temporary home folder, the bounds on nesting, file
// count and size, and a hostile file of patterns.
#include "import/load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "base/tests/cpu_time.h"
#include "import/parse.h"
#include "ssh/tests/fixtures/process.h"

using namespace zd::import;
namespace fs = std::filesystem;

namespace {

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zd-import-XXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ / ".ssh" / "conf.d");
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path write(const fs::path& rel, const std::string& text) {
    fs::path p = rel.is_absolute() ? rel : home_ / ".ssh" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  Loaded load(const std::string& top) {
    auto r = load_ssh_config(write("config", top), home_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Loaded{};
  }
  fs::path home_;
};

}  // namespace

TEST_F(Home, IncludeFormsAndOrder) {
  write("conf.d/b.conf", "Host b\n");
  write("conf.d/a.conf", "Host a\n");
  write("conf.d/c.txt", "Host not-matched\n");
  fs::create_directories(home_ / ".ssh/conf.d/d.conf");  // a folder is not read
  write(home_ / "elsewhere/real", "Host linked\n");
  fs::create_symlink(home_ / "elsewhere/real", home_ / ".ssh/conf.d/e.conf");
  write(home_ / "tilde", "Host tilde\n");
  write(home_ / "abs", "Host absolute\n");
  write("quoted.conf", "Host quoted\n");
  auto l = load(
      "Host top\n"
      "  include conf.d/*.conf\n"
      "INCLUDE ~/tilde \"" +
      (home_ / "abs").string() +
      "\"\n"
      "Include \"quoted.conf\" missing\n"
      "Include dir*/x.conf\n"
      "Include=not-an-include-line\n"
      "Host last\n");
  std::vector<std::string> hosts;
  for (const auto& c : parse_ssh_config(l.text)) hosts.push_back(c.name);
  EXPECT_EQ(hosts,
            (std::vector<std::string>{"top", "a", "b", "linked", "tilde", "absolute", "quoted", "last"}));
  EXPECT_EQ(l.warnings, (std::vector<std::string>{
                            "could not read included file " + (home_ / ".ssh/missing").string(),
                            "Include dir*/x.conf: wildcards in directory names are not supported",
                        }));
  EXPECT_NE(l.text.find("Include=not-an-include-line\n"), std::string::npos);
}

// A quoted path keeps its spaces; quotes and backslashes read as OpenSSH reads them.
TEST_F(Home, QuotedIncludePathsWithSpaces) {
  write("my hosts.conf", "Host spaced\n");
  write("it's.conf", "Host apostrophe\n");
  write("back slash.conf", "Host backslash\n");
  auto l = load("Include \"my hosts.conf\" \"it's.conf\" back\\ slash.conf\nHost last\n");
  std::vector<std::string> hosts;
  for (const auto& c : parse_ssh_config(l.text)) hosts.push_back(c.name);
  EXPECT_EQ(hosts, (std::vector<std::string>{"spaced", "apostrophe", "backslash", "last"}));
  EXPECT_TRUE(l.warnings.empty()) << l.warnings.front();
}

TEST_F(Home, NestingStopsFiveLevelsBelowTheTop) {
  for (int i = 1; i <= 7; ++i)
    write("f" + std::to_string(i),
          "Host h" + std::to_string(i) + "\nInclude f" + std::to_string(i + 1) + "\n");
  auto l = load("Host h0\nInclude f1\n");
  EXPECT_NE(l.text.find("Host h5\n"), std::string::npos);
  EXPECT_EQ(l.text.find("Host h6"), std::string::npos);
  EXPECT_EQ(l.warnings, std::vector<std::string>{"Include nesting deeper than 5 levels was ignored"});
}

TEST_F(Home, AHundredIncludedFilesAtMost) {
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "conf.d/%03d", i);
    write(name, std::string("Host n") + (name + 7) + "\n");
  }
  write("sub", "Host sub-before\nInclude conf.d/*\nHost sub-after\n");
  auto l = load("Host first\nInclude sub\nHost top-after\nInclude missing-one\nHost never\n");
  // "sub" is file 1, so 99 of the glob are read; at the 100th of the glob "sub" stops, the top file
  // goes on until its own next Include, which stops it too.
  EXPECT_NE(l.text.find("Host n098\n"), std::string::npos);
  EXPECT_EQ(l.text.find("Host n099"), std::string::npos);
  EXPECT_EQ(l.text.find("sub-after"), std::string::npos);
  EXPECT_NE(l.text.find("Host top-after\n"), std::string::npos);
  EXPECT_EQ(l.text.find("never"), std::string::npos);
  EXPECT_EQ(l.warnings, std::vector<std::string>(2, "more than 100 included files; the rest were ignored"));
}

TEST_F(Home, LargeFilesAreSkippedAndAMissingTopFileFails) {
  write("big", "Host big\n" + std::string(1'000'001, '#'));
  auto l = load("Host small\nInclude big\n");
  EXPECT_EQ(l.text, "Host small\n");
  EXPECT_EQ(l.warnings,
            std::vector<std::string>{(home_ / ".ssh/big").string() + " is larger than 1 MB and was skipped"});

  auto top = load_ssh_config(home_ / ".ssh/big", home_);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->text, "");
  EXPECT_EQ(top->warnings.size(), 1u);

  auto missing = load_ssh_config(home_ / "nope", home_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Close to 1 MB of patterns that make a backtracking matcher take exponential time against the
// long aliases (thousands of stars each), in Host and Match blocks; the whole file is read and parsed
// in a second.
TEST_F(Home, HostilePatternFileParsesWithinASecond) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "Host " + std::string(2100, 'a') + std::to_string(i) + "\n";
  std::string stars, marks = "*";
  for (int i = 0; i < 2000; ++i) stars += "*a";
  stars += "*b*";
  for (int i = 0; i < 20; ++i) marks += "a?";
  marks += "b*";
  while (text.size() < 990'000) {
    text += "Host " + stars + " !" + marks + " " + marks + "\n  Port 1\n";
    text += "Match host " + stars + ",!" + marks + " user " + stars + "\n  User x\n";
  }
  ASSERT_LT(text.size(), 1'000'000u);
  auto start = zd::testing::cpu_time();
  auto l = load(text);
  auto all = parse_ssh_config(l.text);
  auto took = zd::testing::cpu_time() - start;
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0].port, 22);
  EXPECT_EQ(parse_ssh_config("Host " + std::string(2100, 'a') + "ccb\n" + text)[0].port, 1);
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

namespace {

// What `ssh -G` says it would use for `alias` with only `config` read.
// Where `refused` is given, a host ssh will not read (its jump hosts lead back to it, or the
// Includes recurse deeper than it allows) gives nothing and sets it.
std::map<std::string, std::string> openssh_settings(const fs::path& config, const std::string& alias,
                                                    bool* refused = nullptr) {
  auto r = zd::ssh::testing::run({"/usr/bin/ssh", "-G", "-F", config.string(), alias});
  if (refused) *refused = r.status != 0 && (r.output.find("jumphost loop") != std::string::npos ||
                                            r.output.find("recursive configuration includes") != std::string::npos);
  if (refused && *refused) return {};
  EXPECT_EQ(r.status, 0) << alias << ": " << r.output;
  std::map<std::string, std::string> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (auto space = line.find(' '); space != std::string::npos)
      out.try_emplace(line.substr(0, space), line.substr(space + 1));
  return out;
}

// What we read of a host is what `ssh -G` would use: its address, port, user (where we name one)
// and jump hosts.
void expect_as_openssh(const Candidate& c, std::map<std::string, std::string>& ssh) {
  EXPECT_EQ(c.host, ssh["hostname"]);
  EXPECT_EQ(std::to_string(c.port), ssh["port"]);
  if (!c.user.empty()) {
    EXPECT_EQ(c.user, ssh["user"]);
  }
  std::string jumps;
  for (const auto& j : c.proxy_jump) jumps += (jumps.empty() ? "" : ",") + j;
  EXPECT_EQ(jumps, ssh.contains("proxyjump") ? ssh["proxyjump"] : "");
}

}  // namespace

// Include inside a section, quoted patterns and the lines after an Include, read as OpenSSH reads
// them: every candidate has what `ssh -G` gives for it.
TEST_F(Home, IncludedFilesApplyWhereOpenSshAppliesThem) {
  const fs::path inner = write(home_ / "conf" / "jump9.conf",
                               "Port 2201\n"
                               "Host db9\n"
                               "  HostName inner-db9\n"
                               "  User inner\n"
                               "Host only-inner\n"
                               "  Port 7\n"
                               "Host *\n"
                               "  User star\n");
  const fs::path shared = write(home_ / "conf" / "shared.conf",
                                "Host web\n"
                                "  Port 8022\n"
                                "Match originalhost late\n"
                                "  HostName late.example\n");
  const fs::path top = write("config",
                             "Host jump9\n"
                             "  Include " + inner.string() + "\n"
                             "  HostName gw.example\n"
                             "Host db9 \"db 9 spaced\" web # db9 and web share these\n"
                             "  HostName dbhost\n"
                             "  User 'db''admin'\n"
                             "  ProxyJump jump9\n"
                             "  Include " + shared.string() + "\n"
                             "  Port 2299\n"
                             "Host late\n"
                             "  User late\\ user\n");
  auto loaded = load_ssh_config(top, home_);
  ASSERT_TRUE(loaded);
  auto all = parse_ssh_config(loaded->text, {}, loaded->included);
  std::vector<std::string> names;
  for (const auto& c : all) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"jump9", "db9", "only-inner", "db 9 spaced", "web", "late"}));

  for (const Candidate& c : all) {
    if (c.name.find(' ') != std::string::npos) continue;  // ssh refuses such a name on its command line
    SCOPED_TRACE(c.name);
    auto ssh = openssh_settings(top, c.name);
    expect_as_openssh(c, ssh);
  }

  // The same facts without OpenSSH at hand.
  auto find = [&](const std::string& name) {
    for (const auto& c : all)
      if (c.name == name) return c;
    ADD_FAILURE() << name;
    return Candidate{};
  };
  const Candidate jump9 = find("jump9"), db9 = find("db9"), web = find("web"), only = find("only-inner");
  EXPECT_EQ(jump9.host, "gw.example");  // the line after the Include is the section's again
  EXPECT_EQ(jump9.port, 2201);
  EXPECT_EQ(jump9.user, "star");
  EXPECT_EQ(db9.host, "dbhost");
  EXPECT_EQ(db9.user, "dbadmin");
  EXPECT_EQ(db9.port, 2299);
  EXPECT_EQ(web.port, 8022);
  EXPECT_EQ(find("db 9 spaced").port, 2299);
  EXPECT_EQ(find("late").host, "late");
  EXPECT_EQ(find("late").user, "late user");
  EXPECT_EQ(only.port, 22);
  EXPECT_EQ(only.warnings, std::vector<std::string>{
                               "the Host line naming only-inner is in a file included within `Host jump9`, which "
                               "does not apply to only-inner, so OpenSSH takes none of its settings for it"});
  EXPECT_TRUE(db9.warnings.empty()) << db9.warnings.front();
}

// Random files of Host and Match sections, quoted and negated patterns and Includes inside
// sections, nested three deep: every candidate has what `ssh -G` gives for it. (Match host and
// user are left out: OpenSSH judges them by the settings read so far, the import by the whole file.)
TEST_F(Home, RandomFilesWithIncludesReadAsOpenSshReadsThem) {
  std::mt19937 g(99);
  const std::vector<std::string> names = {"a", "b", "c", "db9", "jump9"};
  auto pick = [&](const auto& list) { return list[g() % list.size()]; };
  auto pattern = [&]() -> std::string {
    switch (g() % 8) {
      case 0: return pick(std::vector<std::string>{"*", "d*", "?", "j*"});
      case 1: return "!" + pick(names);
      case 2: return "\"" + pick(names) + "\"";
      default: return pick(names);
    }
  };
  const fs::path dir = home_ / "random";
  auto line = [&](bool may_include) -> std::string {
    switch (g() % 9) {
      case 0:
      case 1: {
        std::string host = "Host";
        for (int n = 0, k = 1 + static_cast<int>(g() % 3); n < k; ++n) host += " " + pattern();
        return host;
      }
      case 2: return g() % 4 ? "Match originalhost " + pick(names) : std::string("Match all");
      case 3: return may_include ? "  Include " + (dir / ("f" + std::to_string(g() % 3))).string() : "# none";
      case 4: return "  HostName h" + std::to_string(g() % 3);
      case 5: return "  Port " + std::to_string(1000 + g() % 3);
      case 6: return "  User u" + std::to_string(g() % 2);
      case 7: return "  ProxyJump " + pick(names) + (g() % 3 ? "" : " # a note");
      default: return "  LocalForward 1 x:1";
    }
  };
  int compared = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    for (int f = 0; f < 3; ++f) {
      std::string text;
      for (int n = 0, k = 1 + static_cast<int>(g() % 6); n < k; ++n) text += line(true) + "\n";
      write(dir / ("f" + std::to_string(f)), text);
    }
    std::string top;
    for (int n = 0, k = 2 + static_cast<int>(g() % 9); n < k; ++n) top += line(true) + "\n";
    top += "Host a b c db9 jump9\n";
    const fs::path config = write("config", top);
    auto loaded = load_ssh_config(config, home_);
    ASSERT_TRUE(loaded);
    for (const Candidate& c : parse_ssh_config(loaded->text, {}, loaded->included)) {
      SCOPED_TRACE(c.name + " in\n" + loaded->text);
      bool refused = false;
      auto ssh = openssh_settings(config, c.name, &refused);
      if (refused) continue;
      expect_as_openssh(c, ssh);
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);  // most hosts are read by ssh, not refused
}
