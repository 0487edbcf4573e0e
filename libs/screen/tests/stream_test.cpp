// The hand-over between capture and encoder: whatever order captures and the encoder's takes come
// in, the frame the encoder takes is the newest capture byte for byte, while a capture copies only
// the rows changed since the buffer it lands in was last written.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "screen/stream.h"

namespace zd::screen {
namespace {

constexpr std::uint32_t W = 64, H = 360;

// A display whose rows change; each change is handed over as the capture would.
struct Screen {
  Frame f;
  std::mt19937 rng{7};
  Screen() {
    f.width = W;
    f.height = H;
    f.nv12.assign(std::size_t(W) * H * 3 / 2, 0);
  }
  // New bytes in luma rows [top, bottom) and in the chroma rows that serve them.
  void change(std::uint32_t top, std::uint32_t bottom) {
    for (std::uint32_t y = top; y < bottom; ++y)
      for (std::uint32_t x = 0; x < W; ++x) f.nv12[std::size_t(y) * W + x] = std::uint8_t(rng());
    for (std::uint32_t y = top / 2; y < (bottom + 1) / 2; ++y)
      for (std::uint32_t x = 0; x < W; ++x) f.nv12[std::size_t(W) * H + std::size_t(y) * W + x] = std::uint8_t(rng());
    f.changed_top = top;
    f.changed_bottom = bottom;
  }
};

struct Case {
  const char* name;
  // "put T B": rows T..B change and are handed over ("put all": a capture that does not say which
  // rows changed); "take": the encoder takes the waiting frame; "back": it gives its buffer back.
  const char* steps;
  std::uint64_t rows;      // luma rows copied in all
  std::uint64_t replaced;  // puts that replaced a frame still waiting
};

const Case CASES[] = {
    {"the first frame is copied whole", "put 0 360 take", 360, 0},
    {"a change while the encoder is idle copies its rows", "put 0 360 take back put 100 140 take", 400, 0},
    {"odd rows take their chroma rows along", "put 0 360 take back put 101 103 take back put 7 8 take", 363, 0},
    {"a change while the encoder holds the only buffer needs a second one, then both catch up",
     "put 0 360 take put 100 140 back take put 10 20 back take", 360 + 360 + 130, 0},
    {"a newer capture replaces the waiting one and copies only its own rows",
     "put 0 360 take back put 0 2 put 50 60 take", 372, 1},
    {"a buffer older than the changes remembered is copied whole",
     "put 0 360 take put 0 2 put 0 2 put 0 2 put 0 2 put 0 2 put 0 2 put 0 2 put 0 2 put 0 2 back take put 0 2 back take",
     360 + 360 + 8 * 2 + 360, 8},
    {"a capture that does not say which rows changed is copied whole", "put 0 360 take back put all take", 720, 0},
    {"nothing changed: nothing copied", "put 0 360 take back put 40 40 take", 360, 0},
};

class HandoverTest : public testing::TestWithParam<Case> {};

TEST_P(HandoverTest, TheEncoderTakesTheNewestCaptureAndOnlyChangedRowsAreCopied) {
  const Case& c = GetParam();
  Screen screen;
  Handover h;
  std::optional<Handover::Buffer> held;
  std::uint64_t replaced = 0;
  std::istringstream in(c.steps);
  for (std::string op; in >> op;) {
    if (op == "put") {
      std::string top;
      in >> top;
      if (top == "all") {
        screen.change(0, H);
        screen.f.changed_top = 0;
        screen.f.changed_bottom = UINT32_MAX;
      } else {
        std::uint32_t bottom = 0;
        in >> bottom;
        screen.change(std::uint32_t(std::stoul(top)), bottom);
      }
      screen.f.pts_us += 1000;
      replaced += h.put(screen.f);
    } else if (op == "take") {
      ASSERT_FALSE(held) << "the test takes only after giving back";
      held = h.take();
      ASSERT_TRUE(held);
      EXPECT_FALSE(h.waiting());
      EXPECT_EQ(held->frame.width, W);
      EXPECT_EQ(held->frame.height, H);
      EXPECT_EQ(held->frame.pts_us, screen.f.pts_us);
      ASSERT_TRUE(held->frame.nv12 == screen.f.nv12) << "after the steps up to this take";
    } else if (op == "back") {
      ASSERT_TRUE(held);
      h.give_back(std::move(*held));
      held.reset();
    }
  }
  EXPECT_EQ(h.rows_copied(), c.rows);
  EXPECT_EQ(replaced, c.replaced);
}

INSTANTIATE_TEST_SUITE_P(Steps, HandoverTest, testing::ValuesIn(CASES), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

}  // namespace
}  // namespace zd::screen
