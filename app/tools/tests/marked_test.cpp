// Commands read in marked sections: what a login file prints before the command's own output
// never moves a section, and a marker missing or out of place leaves nothing to read.
#include <gtest/gtest.h>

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

}  // namespace
