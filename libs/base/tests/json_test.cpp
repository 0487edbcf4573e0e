#include <gtest/gtest.h>

#include "base/json.h"

using namespace zd;

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_strict(R"({"x":{"b":1,"b":1}})"));
  EXPECT_FALSE(parse_strict(R"([{"k":1,"k":1}])"));
  auto e = parse_strict(R"({"a":1,"a":2})");
  EXPECT_NE(e.error().text().find("a"), std::string::npos);
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])"));
  EXPECT_TRUE(parse_strict(R"({"a":{"k":1},"b":{"k":2}})"));
}

TEST(StrictJson, RefusesSyntaxErrorsAndTrailingData) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,]", "{} x", "nul"}) EXPECT_FALSE(parse_strict(bad)) << bad;
  auto ok = parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"z":1,"a":2})");
}

TEST(StrictJson, SecretReadingKeepsTheRulesAndWipesEveryString) {
  EXPECT_FALSE(parse_strict_secret(R"({"p":"a","p":"b"})"));
  EXPECT_FALSE(parse_strict_secret("{} x"));
  auto doc = parse_strict_secret(R"({"p":"a long password, past the inline buffer","l":["x",{"y":"z"}],"n":1})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["l"][1]["y"], "z");
  wipe_strings(*doc);
  EXPECT_EQ(doc->dump(), R"({"l":["",{"y":""}],"n":1,"p":""})");
}

TEST(JsonReaders, IntegersMustBeWholeNonNegativeAndFit) {
  struct Case {
    const char* doc;
    bool u16_ok, u32_ok;
  } cases[] = {
      {R"({"n":0})", true, true},         {R"({"n":65535})", true, true},
      {R"({"n":65536})", false, true},     {R"({"n":4294967295})", false, true},
      {R"({"n":4294967296})", false, false}, {R"({"n":-1})", false, false},
      {R"({"n":1.5})", false, false},      {R"({"n":3.0})", false, false},
      {R"({"n":"3"})", false, false},      {R"({"n":null})", false, false},
      {R"({})", false, false},
  };
  for (auto& c : cases) {
    Json j = *parse_strict(c.doc);
    EXPECT_EQ(json::get_u16(j, "n").has_value(), c.u16_ok) << c.doc;
    EXPECT_EQ(json::get_u32(j, "n").has_value(), c.u32_ok) << c.doc;
  }
  Json j = *parse_strict(R"({"n":18446744073709551615})");
  EXPECT_EQ(json::get_u64(j, "n"), 18446744073709551615ull);
}
