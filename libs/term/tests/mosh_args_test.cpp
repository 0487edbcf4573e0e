// The mosh command line and where the mosh program is found.
#include <gtest/gtest.h>

#include "support.h"
#include "term/mosh.h"

namespace zd::term::mosh {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using Args = std::vector<std::string>;

TEST(MoshArgs, CommandLines) {
  struct Case {
    std::string host, user;
    std::uint16_t port;
    std::optional<std::string> key;
    Args jumps;
    Args expected;
  } cases[] = {
      {"db.example.org", "ops", 22, std::nullopt, {}, {"--", "ops@db.example.org"}},
      {"db.example.org", "", 22, "", {}, {"--", "db.example.org"}},
      {"10.0.0.5",
       "ops",
       2222,
       std::nullopt,
       {"jump@bastion:2200"},
       {"--ssh=ssh -p 2222 -J jump@bastion:2200", "--", "ops@10.0.0.5"}},
      {"h",
       "u",
       22,
       "/home/u/.ssh/id_ed25519",
       {"a@j1", "b@j2"},
       {"--ssh=ssh -i /home/u/.ssh/id_ed25519 -J a@j1,b@j2", "--", "u@h"}},
      {"h", "u", 65535, "k", {}, {"--ssh=ssh -p 65535 -i k", "--", "u@h"}},
  };
  for (const auto& c : cases) {
    auto r = build_args(c.host, c.user, c.port, c.key, c.jumps);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(MoshArgs, RefusalsName) {
  const std::string key_msg = "the key path must not contain spaces or quotes when used with mosh";
  struct Case {
    std::string host, user;
    std::optional<std::string> key;
    Args jumps;
    std::string error;
  } cases[] = {
      {"", "u", std::nullopt, {}, "invalid host name"},
      {"-oProxyCommand=x", "u", std::nullopt, {}, "invalid host name"},
      {"host name", "u", std::nullopt, {}, "invalid host name"},
      {"host\u00a0name", "u", std::nullopt, {}, "invalid host name"},  // no-break space is white space too
      {"h\"x", "u", std::nullopt, {}, "invalid host name"},
      {"h", "o ps", std::nullopt, {}, "invalid user name"},
      {"h", "-l", std::nullopt, {}, "invalid user name"},
      {"h", "o'ps", std::nullopt, {}, "invalid user name"},
      {"h", "u", "/my keys/id", {}, key_msg},
      {"h", "u", "/keys/i\"d", {}, key_msg},
      {"h", "u", "/keys/i'd", {}, key_msg},
      {"h", "u", std::nullopt, {"a@j\\1"}, "invalid jump host"},
      {"h", "u", std::nullopt, {"ok@j", "-oProxyCommand=x"}, "invalid jump host"},
      {"h", "u", std::nullopt, {"a@j\t1"}, "invalid jump host"},
      // The host is checked before the user, the user before the key, the key before jumps.
      {"-h", "-u", "a b", {"\\"}, "invalid host name"},
      {"h", "-u", "a b", {"\\"}, "invalid user name"},
      {"h", "u", "a b", {"\\"}, key_msg},
  };
  for (const auto& c : cases) {
    auto r = build_args(c.host, c.user, 22, c.key, c.jumps);
    ASSERT_FALSE(r.has_value()) << c.host << " " << c.user;
    EXPECT_EQ(r.error(), c.error) << c.host << " " << c.user;
  }
}

TEST(MoshFind, OverrideThenPathThenUsualFolders) {
  TempDir t;
  std::filesystem::create_directories(t / "a");
  std::filesystem::create_directories(t / "b");
  std::filesystem::create_directories(t / "b/mosh");  // a folder named mosh is not the program
  write_file(t / "c-mosh", "#!/bin/sh\n", 0644);      // not executable: still found
  std::filesystem::create_directories(t / "c");
  std::filesystem::create_symlink(t / "c-mosh", t / "c/mosh");

  {
    ScopedEnv forced("ZAVIKTERM_MOSH", (t / "missing").string());
    ScopedEnv path("PATH", (t / "c").string());
    EXPECT_EQ(find_mosh(), std::nullopt);  // a missing override hides the one on PATH
  }
  {
    ScopedEnv forced("ZAVIKTERM_MOSH", (t / "c/mosh").string());
    EXPECT_EQ(find_mosh(), t / "c/mosh");
  }
  {
    ScopedEnv forced("ZAVIKTERM_MOSH", (t / "b").string());
    EXPECT_EQ(find_mosh(), std::nullopt);
  }
  ScopedEnv forced("ZAVIKTERM_MOSH", std::nullopt);
  {
    ScopedEnv path("PATH", (t / "a").string() + ":" + (t / "b").string() + ":" + (t / "c").string());
    EXPECT_EQ(find_mosh(), t / "c/mosh");
  }
  {
    // Nothing on PATH: the usual install folders, which on Debian hold /usr/bin/mosh.
    ScopedEnv path("PATH", (t / "a").string());
    auto found = find_mosh();
    if (std::filesystem::exists("/usr/bin/mosh") && !std::filesystem::exists("/usr/local/bin/mosh") &&
        !std::filesystem::exists("/opt/homebrew/bin/mosh") &&
        !std::filesystem::exists("/opt/local/bin/mosh")) {
      EXPECT_EQ(found, std::filesystem::path("/usr/bin/mosh"));
    }
  }
}

TEST(MoshFind, LocaleDefaultsAreUtf8) {
  auto env = locale_env();
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].first, "LANG");
  EXPECT_EQ(env[1].first, "LC_ALL");
  EXPECT_EQ(env[0].second, env[1].second);
  EXPECT_TRUE(env[0].second == "en_US.UTF-8" || env[0].second == "C.UTF-8") << env[0].second;
}

}  // namespace
}  // namespace zd::term::mosh
