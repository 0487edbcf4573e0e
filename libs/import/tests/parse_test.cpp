// Configuration text to candidates: aliases, first value wins, Match criteria, jump hosts and the
// warnings, each against a small file written the way users write them.
#include "import/parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "base/tests/cpu_time.h"
#include "import/config_text.h"

using namespace zd::import;

namespace {

const Candidate& only(const std::vector<Candidate>& all, const std::string& name) {
  for (const auto& c : all)
    if (c.name == name) return c;
  static Candidate none;
  ADD_FAILURE() << "no candidate " << name;
  return none;
}

std::vector<std::string> names(const std::vector<Candidate>& all) {
  std::vector<std::string> out;
  for (const auto& c : all) out.push_back(c.name);
  return out;
}

const std::string PROXY_WARNING_TAIL =
    "` runs an arbitrary program and is not supported; if it only jumps through another SSH host, set "
    "ProxyJump "
    "instead";

}  // namespace

TEST(SplitKv, SeparatorsAndQuotes) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"HostName example.com", "hostname", "example.com"},
      {"HostName=example.com", "hostname", "example.com"},
      {"HostName = example.com", "hostname", "example.com"},
      {"HostName \"example.com\"", "hostname", "example.com"},
      {"HOSTNAME\t==  \"\"x y\"\"", "hostname", "x y"},
      {"Port", "port", ""},
      {"ÜSER bob", "Üser", "bob"},
  };
  for (const auto& c : cases) {
    auto [k, v] = split_kv(c.line);
    EXPECT_EQ(k, c.key) << c.line;
    EXPECT_EQ(v, c.value) << c.line;
  }
}

TEST(ParseConfig, AliasesAndFirstValueWins) {
  auto all = parse_ssh_config(
      "User everyone\n"
      "Host web db\n"
      "  Port 2200\n"
      "  HostName = \"web.example.com\"\n"
      "Host *.corp !bad\n"
      "  Port 2300\n"
      "Host *\n"
      "  Port 22\n"
      "  User late\n"
      "  IdentityFile ~/.ssh/id_ed25519\n"
      "Host web\n"
      "  IdentityFile ~/.ssh/other\n"
      "Host plain\n");
  EXPECT_EQ(names(all), (std::vector<std::string>{"web", "db", "plain"}));
  const auto& web = only(all, "web");
  EXPECT_EQ(web.host, "web.example.com");
  EXPECT_EQ(web.port, 2200);
  EXPECT_EQ(web.user, "everyone");  // options before the first Host apply to all, and come first
  EXPECT_EQ(web.identity_file, "~/.ssh/id_ed25519");
  EXPECT_TRUE(web.warnings.empty());
  const auto& plain = only(all, "plain");
  EXPECT_EQ(plain.host, "plain");
  EXPECT_EQ(plain.port, 22);
  EXPECT_EQ(plain.folder, "");
  EXPECT_EQ(only(all, "db").to_json().dump(),
            R"({"name":"db","host":"web.example.com","port":2200,"user":"everyone","folder":"",)"
            R"("identity_file":"~/.ssh/id_ed25519","proxy_jump":[],"jump_targets":[],"warnings":[]})");
}

TEST(ParseConfig, PortValues) {
  struct Case {
    const char* port;
    std::uint16_t expect;
  } cases[] = {{"abc", 22}, {"70000", 22}, {"+2222", 2222}, {"0", 0}, {"-1", 22}, {"2 2", 22}, {"", 22}};
  for (const auto& c : cases) {
    auto all = parse_ssh_config(std::string("Host h\n Port ") + c.port + "\n");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].port, c.expect) << c.port;
  }
}

TEST(ParseConfig, CrLfAndCommentsReadLikeLf) {
  std::string lf = "# comment\nHost a\n  HostName x\n\n  Port 3\nHost b c\n";
  std::string crlf;
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  auto a = parse_ssh_config(lf), b = parse_ssh_config(crlf);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].to_json(), b[i].to_json());
  EXPECT_TRUE(parse_ssh_config("Host *\n Port 1\nHost !x ?y\n").empty());
  EXPECT_TRUE(parse_ssh_config("").empty());
}

TEST(ParseConfig, ProxyJumpAndProxyCommand) {
  struct Case {
    const char* options;
    std::vector<std::string> jumps;
    bool warned;
  } cases[] = {
      {"ProxyJump none", {}, false},
      {"ProxyJump NONE", {}, false},
      {"ProxyJump a, b,,c ,", {"a", "b", "c"}, false},
      {"ProxyJump admin@gw:2222", {"admin@gw:2222"}, false},
      {"ProxyJump gw,db # the bastion, then db", {"gw", "db"}, false},
      {"ProxyJump ssh://admin@gw:2222,SSH://gw2/", {"admin@gw:2222", "gw2"}, false},
      {"ProxyCommand ssh -q -W %h:%p -p 2222 bastion", {"bastion"}, false},
      {"ProxyCommand /usr/bin/ssh bastion -W %h:%p", {"bastion"}, false},
      {"ProxyCommand ssh -W %h:%p admin@bastion", {"admin@bastion"}, false},
      {"ProxyCommand nc %h %p", {}, true},
      {"ProxyCommand ssh bastion nc %h %p", {}, true},
      {"ProxyCommand ssh -W %h:%p a b", {}, true},
      {"ProxyCommand ssh -W %h:%p", {}, true},
      {"ProxyJump a\n ProxyCommand ssh -W %h:%p b", {"a"}, false},
      {"ProxyCommand ssh -W %h:%p b\n ProxyJump a", {"a"}, false},
      {"ProxyJump none\n ProxyCommand ssh -W %h:%p b", {"b"}, false},
      {"ProxyCommand none", {}, false},  // OpenSSH's way to switch a proxy off: nothing runs
  };
  for (const auto& c : cases) {
    auto all = parse_ssh_config(std::string("Host t\n ") + c.options + "\n");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].proxy_jump, c.jumps) << c.options;
    if (c.warned) {
      ASSERT_EQ(all[0].warnings.size(), 1u) << c.options;
      EXPECT_TRUE(all[0].warnings[0].starts_with("ProxyCommand `"));
      EXPECT_TRUE(all[0].warnings[0].ends_with(PROXY_WARNING_TAIL));
    } else {
      EXPECT_TRUE(all[0].warnings.empty()) << c.options;
    }
  }
  auto nc = parse_ssh_config("Host t\n ProxyCommand nc -X 5 -x proxy:1080 %h %p\n");
  EXPECT_EQ(nc[0].warnings[0], "ProxyCommand `nc -X 5 -x proxy:1080 %h %p" + PROXY_WARNING_TAIL);
}

// Tokens are expanded at import as OpenSSH would expand them when connecting; one that depends on
// the running connection is left as written and named in a warning.
TEST(ParseConfig, TokensInHostNameAndIdentityFile) {
  const LocalUser me{"/home/me", "me", "1000"};
  struct Case {
    const char* options;
    const char* host;
    const char* key;
    std::vector<std::string> warnings;
  } cases[] = {
      {"HostName %h.example.org\n IdentityFile %d/.ssh/%h_%r@%p", "t.example.org", "/home/me/.ssh/t.example.org_me@22", {}},
      {"User admin\n Port 2200\n IdentityFile ~/.ssh/%n-%u-%r-%i-%%", "t", "~/.ssh/t-me-admin-1000-%", {}},
      {"IdentityFile %d/keys/%C", "t", "/home/me/keys/%C",
       {"IdentityFile %d/keys/%C: %C is not known at import and was left as written"}},
      {"HostName 10.0.0.%%", "10.0.0.%", nullptr, {}},
      // An empty HostName leaves the alias as the address, never an empty one.
      {"HostName", "t", nullptr, {"HostName is empty; the alias is used as the address"}},
      {"HostName \"\"", "t", nullptr, {"HostName is empty; the alias is used as the address"}},
  };
  for (const auto& c : cases) {
    auto all = parse_ssh_config(std::string("Host t\n ") + c.options + "\n", me);
    ASSERT_EQ(all.size(), 1u) << c.options;
    EXPECT_EQ(all[0].host, c.host) << c.options;
    if (c.key) {
      EXPECT_EQ(all[0].identity_file, std::optional<std::string>(c.key)) << c.options;
    }
    EXPECT_EQ(all[0].warnings, c.warnings) << c.options;
  }
}

TEST(ParseConfig, MatchBlocks) {
  auto all = parse_ssh_config(
      "Host inner\n  HostName 10.0.0.5\n  User admin\n"
      "Host outer\n  HostName 192.168.1.1\n  User admin\n"
      "Host other\n  HostName 10.0.0.6\n  User guest\n"
      "Match host 10.0.0.* user admin\n  Port 2201\n"
      "Match originalhost out*,!other\n  Port 2202\n"
      "Match !host 10.*\n  IdentityFile far\n"
      "Match exec \"test -f /x\" host 10.0.0.*\n  Port 9999\n"
      "Match all\n  Port 2203\n"
      "Match !all\n  Port 1\n"
      "Match localuser me\n  User nobody\n");
  ASSERT_EQ(all.size(), 3u);
  const std::string exec_warning =
      "Match exec is not evaluated (it can run commands or depends on the network); that block was skipped";
  const std::string localuser_warning =
      "Match localuser is not evaluated (it can run commands or depends on the network); that block was "
      "skipped";
  const auto& inner = only(all, "inner");
  EXPECT_EQ(inner.port, 2201);
  EXPECT_EQ(inner.identity_file, std::nullopt);
  EXPECT_EQ(inner.user, "admin");
  EXPECT_EQ(inner.warnings, (std::vector<std::string>{exec_warning, localuser_warning}));
  const auto& outer = only(all, "outer");
  EXPECT_EQ(outer.port, 2202);
  EXPECT_EQ(outer.identity_file, "far");
  EXPECT_EQ(only(all, "other").port, 2203);

  // A criterion without arguments does not hold; checks stop at the first that fails, so an
  // unsupported criterion after it adds no warning.
  auto stop = parse_ssh_config("Host h\nMatch user\n Port 5\nMatch host nope exec x\n Port 6\n");
  EXPECT_EQ(stop[0].port, 22);
  EXPECT_TRUE(stop[0].warnings.empty());
}

TEST(ParseConfig, IncludeLinesOnlyWarn) {
  auto all = parse_ssh_config("Include conf.d/*\nHost a\nHost b\n  Include=x\n");
  ASSERT_EQ(all.size(), 2u);
  for (const auto& c : all)
    EXPECT_EQ(c.warnings.front(),
              "the file uses Include; included files are only read when imported from disk");
}

TEST(ParseConfig, JumpEntriesNamingAHostOfTheFileResolve) {
  // A user or port written with the alias stands over the Host's own, as ssh -J takes them.
  auto all = parse_ssh_config("Host gw\n HostName 10.0.0.9\n Port 2200\n User ops\nHost bare\n"
                              "Host app\n ProxyJump gw,bare,other:1,ssh://gw,admin@gw:2222,root@bare,gw:+7,gw:,"
                              "ssh://admin@gw:2222\n");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].jump_targets,
            (std::vector<std::string>{"ops@10.0.0.9:2200", "bare:22", "", "ops@10.0.0.9:2200", "admin@10.0.0.9:2222",
                                      "root@bare:22", "ops@10.0.0.9:7", "",
                                      "admin@10.0.0.9:2222"}));
  EXPECT_TRUE(all[0].jump_targets.empty());
}

// Fifty thousand aliases against thirty thousand Match sections: refused at once with a sentence
// instead of hours of matching.
// Match sections that name exact hosts are reached by name, not compared with every alias: they
// must still apply exactly where the rules say, in file order with the shared ones, and warn only
// for the aliases they reach.
TEST(ParseConfig, MatchSectionsNamingExactHostsApplyAsTheOthers) {
  auto all = parse_ssh_config(
      "Host a\n  HostName real-a\n  User ua\n"
      "Host b\n  User ub\n"
      "Host c\n"
      "Match host real-a\n  Port 2001\n"            // the provisional host name, not the alias
      "Match host a\n  Port 1\n"                    // a's host is real-a
      "Match originalhost c,b\n  Port 2002\n"       // either name of a list
      "Match user ub exec x\n  Port 9\n"            // reached for b only: b's warning, no port
      "Match originalhost b,!b\n  Port 8\n"         // a negated name: compared with every alias
      "Match all\n  IdentityFile shared\n"          // a shared section before an indexed one
      "Match originalhost a\n  IdentityFile named\n"
      "Match user nobody,\n  User from-empty\n"      // an empty name reaches the alias without a user
      "Match !host real-a\n  Compression yes\n");
  ASSERT_EQ(names(all), (std::vector<std::string>{"a", "b", "c"}));
  const std::string exec_warning =
      "Match exec is not evaluated (it can run commands or depends on the network); that block was skipped";
  EXPECT_EQ(only(all, "a").port, 2001);
  EXPECT_EQ(only(all, "a").identity_file, "shared");
  EXPECT_TRUE(only(all, "a").warnings.empty());
  EXPECT_EQ(only(all, "b").port, 2002);
  // Compression comes from the last section, which applies to b and c only.
  const std::string not_imported = "options not imported: Compression";
  EXPECT_EQ(only(all, "b").warnings, (std::vector<std::string>{exec_warning, not_imported}));
  EXPECT_EQ(only(all, "c").port, 2002);
  EXPECT_EQ(only(all, "c").user, "from-empty");
  EXPECT_EQ(only(all, "c").warnings, std::vector<std::string>{not_imported});
}

// The index changes nothing: a Match section opened by "all" is never indexed and means the same,
// so random files read the same with "Match all ..." in place of every "Match ...".
TEST(ParseConfig, IndexedMatchSectionsReadAsUnindexedOnes) {
  std::mt19937 g(52);
  const char* names[] = {"a", "b", "c", "ra", "rb", "u1", "u2", ""};
  const char* criteria[] = {"host", "originalhost", "user", "!host", "exec", "all"};
  auto pick = [&](auto& list) { return std::string(list[g() % std::size(list)]); };
  for (int round = 0; round < 300; ++round) {
    std::string text, plain_text;
    for (int line = 0; line < 12; ++line) {
      std::string body;
      switch (g() % 4) {
        case 0: body = "Host " + pick(names) + " " + pick(names) + (g() % 3 ? "" : " r*") + "\n"; break;
        case 1: body = " HostName r" + pick(names) + "\n"; break;
        case 2: body = " User u" + std::to_string(g() % 3) + "\n Port " + std::to_string(100 + line) + "\n"; break;
        default: {
          std::string m;
          for (int k = 0, n = 1 + static_cast<int>(g() % 2); k < n; ++k) {
            std::string c = pick(criteria);
            m += " " + c;
            if (c != "all") m += " " + pick(names) + (g() % 2 ? "," + pick(names) : "") + (g() % 5 ? "" : ",!b");
          }
          text += "Match" + m + "\n IdentityFile k" + std::to_string(line) + "\n";
          plain_text += "Match all" + m + "\n IdentityFile k" + std::to_string(line) + "\n";
          continue;
        }
      }
      text += body;
      plain_text += body;
    }
    auto indexed = parse_ssh_config(text), plain = parse_ssh_config(plain_text);
    ASSERT_EQ(indexed.size(), plain.size()) << text;
    for (std::size_t i = 0; i < indexed.size(); ++i) ASSERT_EQ(indexed[i].to_json(), plain[i].to_json()) << text;
  }
}

// The file a report froze the window with, 50,000 aliases and 29,293 "Match host" sections, now
// imports within seconds, each alias with the section that names it.
TEST(ParseConfig, ManyMatchSectionsNamingHostsScaleWithTheFile) {
  std::string text;
  for (int i = 0; i < 50'000; ++i) text += (i % 100 ? " h" : "\nHost h") + std::to_string(i);
  text += "\n";
  for (int i = 0; i < 29'293; ++i) text += "Match host h" + std::to_string(i) + "\n Port " + std::to_string(1000 + i) + "\n";
  std::size_t reports = 0, last_done = 0;
  auto start = zd::testing::cpu_time();
  auto r = parse_ssh_config_bounded(text, {}, MAX_COMPARISONS, [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, 50'000u);
    EXPECT_GE(done, last_done);
    last_done = done;
    ++reports;
  });
  EXPECT_LT(zd::testing::cpu_time() - start, std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 50'000u);
  EXPECT_EQ((*r)[0].port, 1000);
  EXPECT_EQ((*r)[29'292].port, 1000 + 29'292);
  EXPECT_EQ((*r)[29'293].port, 22);
  EXPECT_EQ(last_done, 50'000u);
  EXPECT_GT(reports, 100u);
}

TEST(ParseConfig, TooManyComparisonsAreRefusedAtOnce) {
  std::string text;
  for (int i = 0; i < 50'000; ++i) text += "Host h" + std::to_string(i) + "\n";
  for (int i = 0; i < 30'000; ++i) text += "Match host x" + std::to_string(i) + "*\n Port 1\n";
  auto start = zd::testing::cpu_time();
  auto r = parse_ssh_config_bounded(text, {});
  EXPECT_LT(zd::testing::cpu_time() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the file has 50000 hosts and too many wildcard or Match sections to compare them all; "
                       "split it and import its parts");
  auto small = parse_ssh_config_bounded("Host a\nHost *\n Port 2\n", {});
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)[0].port, 2);
}

TEST(ParseConfig, CandidateReadsBack) {
  auto c = parse_ssh_config("Host a\n ProxyJump x\n IdentityFile k\n")[0];
  auto back = Candidate::from_json(zd::Json::parse(c.to_json().dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), c.to_json());
  zd::Json j = zd::Json::parse(c.to_json().dump());
  j.erase("identity_file");
  EXPECT_TRUE(Candidate::from_json(j));
  j.erase("warnings");
  EXPECT_FALSE(Candidate::from_json(j));
  zd::Json bad_port = zd::Json::parse(c.to_json().dump());
  bad_port["port"] = 70000;
  EXPECT_FALSE(Candidate::from_json(bad_port));
}

// Host patterns and one-word values split as OpenSSH splits arguments: quotes group blanks, a
// backslash keeps a quote or blank, a word starting with "#" ends the line.
TEST(ParseConfig, QuotedArgumentsReadAsOpenSshReadsThem) {
  struct Case {
    const char* text;
    std::vector<std::string> aliases;
    const char* host;  // of the first alias
    const char* user;
  } cases[] = {
      {"Host db9 \"db 9 spaced\"\n HostName dbhost\n", {"db9", "db 9 spaced"}, "dbhost", ""},
      {"Host 'single quoted' d\\ b\n", {"single quoted", "d b"}, "single quoted", ""},
      {"Host web # the web server\n User \"a\\\"b\"\n", {"web"}, "web", "a\"b"},
      {"Host a#b\n User 'it''s'\n", {"a#b"}, "a#b", "its"},
      {"Host \"\" x\n HostName \"db host\"\n User ops # on call\n", {"x"}, "db host", "ops"},
      {"Host=\"q\"\n HostName=h\\ x\n", {"q"}, "h x", ""},
  };
  for (const auto& c : cases) {
    auto all = parse_ssh_config(c.text);
    EXPECT_EQ(names(all), c.aliases) << c.text;
    if (all.empty()) continue;
    EXPECT_EQ(all[0].host, c.host) << c.text;
    EXPECT_EQ(all[0].user, c.user) << c.text;
  }
  // Every name of a quoted pattern list gets the section's settings; none is split into words.
  auto spaced = parse_ssh_config("Host db9 \"db 9 spaced\"\n Port 2222\n");
  ASSERT_EQ(spaced.size(), 2u);
  EXPECT_EQ(spaced[1].port, 2222);
  // Match arguments too: a quoted list is one argument, and a quoted command does not spill its
  // words into criteria.
  auto match = parse_ssh_config(
      "Host \"x y\" z\n"
      "Match originalhost \"x y,z\"\n Port 2001\n"
      "Match exec \"test -f /tmp/host all\"\n Port 9\n");
  ASSERT_EQ(match.size(), 2u);
  for (const auto& c : match) {
    EXPECT_EQ(c.port, 2001) << c.name;
    EXPECT_EQ(c.warnings.size(), 1u) << c.name;
  }
}

// Options a saved connection does not take over are named on each host they apply to, once each,
// by the name the file gives them; a file cannot make the note long.
TEST(ParseConfig, OptionsNotImportedAreNamed) {
  auto all = parse_ssh_config(
      "Host web\n"
      "  LocalForward 8080 localhost:80\n"
      "  ServerAliveInterval 30\n"
      "  HostName web.example\n"
      "  localforward 9090 localhost:90\n"
      "Host db\n"
      "  Port 2200\n"
      "Match originalhost web\n"
      "  DynamicForward 1080\n"
      "Host *\n"
      "  forwardagent yes\n"
      "  User ops\n"
      "  ProxyJump none\n");
  ASSERT_EQ(names(all), (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(only(all, "web").warnings,
            std::vector<std::string>{"options not imported: LocalForward, ServerAliveInterval, DynamicForward, "
                                     "forwardagent"});
  EXPECT_EQ(only(all, "db").warnings, std::vector<std::string>{"options not imported: forwardagent"});
  EXPECT_TRUE(parse_ssh_config("Host plain\n HostName p\n Port 1\n User u\n IdentityFile k\n")[0].warnings.empty());

  std::string many = "Host h\n " + std::string(300, 'K') + " 1\n";
  for (int i = 0; i < 40; ++i) many += " Option" + std::to_string(i) + " 1\n";
  auto bounded = parse_ssh_config(many);
  ASSERT_EQ(bounded.size(), 1u);
  ASSERT_EQ(bounded[0].warnings.size(), 1u);
  const std::string& note = bounded[0].warnings[0];
  EXPECT_TRUE(note.starts_with("options not imported: " + std::string(40, 'K') + "…, Option0, ")) << note;
  EXPECT_TRUE(note.ends_with(", Option10 and others")) << note;
}
