// Host patterns: wildcard rules, Unicode characters, and time that stays bounded on patterns
// built to make a backtracking matcher explode.
#include "import/pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/tests/cpu_time.h"

using zd::import::host_match;

TEST(HostPattern, WildcardsAndLiterals) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"web", "web", true},
      {"web", "Web", false},
      {"web", "web1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"?", "", false},
      {"?", "x", true},
      {"?", "é", true},
      {"??", "é", false},
      {"*.corp", "db.corp", true},
      {"*.corp", ".corp", true},
      {"*.corp", "db.corp.x", false},
      {"10.0.0.*", "10.0.0.7", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"*ab*ab*", "abab", true},
      {"*ab*ab*", "aba", false},
      {"*a?c*", "xxabcxx", true},
      {"*a?c*", "xxacxx", false},
      {"h?st*", "host-1", true},
      {"*?*?*", "x", false},
      {"**", "", true},
      {"a**b", "ab", true},
      {"*aab", "aaab", true},
      {"*abcab", "ababcab", true},
      {"*a?a?b", "aaaaab", true},
      {"*a?a?b", "aaab", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(HostPattern, HostileInputStaysFast) {
  // Each would take exponential (or quadratic) time with recursive backtracking.
  std::string stars;
  for (int i = 0; i < 5000; ++i) stars += "*a";
  std::string long_a(200'000, 'a');
  std::string qmarks = "*";
  for (int i = 0; i < 5000; ++i) qmarks += "a?";
  qmarks += "b*";
  std::string plain = "*" + std::string(100'000, 'a') + "b*";
  auto start = zd::testing::cpu_time();
  EXPECT_FALSE(host_match(stars + "*b", long_a));
  EXPECT_TRUE(host_match(stars + "*", long_a));
  EXPECT_FALSE(host_match(qmarks, long_a));
  EXPECT_TRUE(host_match(qmarks, long_a + "b"));
  EXPECT_FALSE(host_match(plain, long_a));
  EXPECT_TRUE(host_match(plain, long_a + "b"));
  EXPECT_LT(zd::testing::cpu_time() - start, std::chrono::seconds(5));
}
