// Length-prefixed H.264 to Annex B: the split's stopping rules and where the parameter sets go.
#include <gtest/gtest.h>

#include "screen/annexb.h"

namespace zd::screen {
namespace {

using B = Bytes;

TEST(AnnexB, ParameterSetsGoInFrontOfIdrUnitsOnly) {
  std::vector<B> ps{{0x67, 0x42}, {0x68, 0xCE}};
  auto idr = to_annexb(B{0, 0, 0, 2, 0x65, 0x88}, 4, ps);
  EXPECT_TRUE(idr.key);
  EXPECT_EQ(idr.bytes, (B{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}));
  auto p = to_annexb(B{0, 0, 0, 2, 0x41, 0x9A}, 4, ps);
  EXPECT_FALSE(p.key);
  EXPECT_EQ(p.bytes, (B{0, 0, 0, 1, 0x41, 0x9A}));
  // An IDR slice after another unit in the same access unit still brings the sets, once, in front.
  auto two = to_annexb(B{0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x65}, 4, ps);
  EXPECT_TRUE(two.key);
  EXPECT_EQ(two.bytes, (B{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x65}));
}

TEST(AnnexB, TheSplitStopsAtAZeroOrOverrunningLength) {
  struct Case {
    const char* what;
    B buf;
    std::size_t n;
    std::vector<std::pair<std::size_t, std::size_t>> units;
  };
  const Case cases[] = {
      {"two units", {0, 0, 0, 1, 0x41, 0, 0, 0, 2, 0x41, 0x42}, 4, {{4, 1}, {9, 2}}},
      {"zero length ends it", {0, 0, 0, 1, 0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0x41}, 4, {{4, 1}}},
      {"overrun ends it", {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41}, 4, {{4, 1}}},
      {"length field cut short", {0, 0, 0, 1, 0x41, 0, 0}, 4, {{4, 1}}},
      {"one-byte lengths", {1, 0x41, 2, 0x41, 0x42}, 1, {{1, 1}, {3, 2}}},
      {"field longer than the buffer", {0, 1}, 4, {}},
      {"no field size", {0, 0, 0, 1, 0x41}, 0, {}},
      {"empty", {}, 4, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(avcc_units(c.buf, c.n), c.units) << c.what;
  // What precedes a malformed tail is still delivered.
  auto r = to_annexb(B{0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41}, 4, {});
  EXPECT_EQ(r.bytes, (B{0, 0, 0, 1, 0x41}));
}

}  // namespace
}  // namespace zd::screen
