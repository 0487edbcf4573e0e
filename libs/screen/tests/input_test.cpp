// Input from the viewer on a private X server, read back as the server sees it: the pointer's
// place and buttons, the keyboard's state and the events a window receives.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "screen/input.h"
#include "xvfb.h"

namespace zd::screen {
namespace {

using namespace std::chrono_literals;
using zd::testing::Painter;
using zd::testing::Xvfb;
namespace ri = remote_proto::input;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    painter = std::make_unique<Painter>();
    d = painter->dpy();
    XSelectInput(d, painter->window(), ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    XSetInputFocus(d, painter->window(), RevertToParent, CurrentTime);
    XSync(d, False);
    auto in = Injector::create(std::nullopt);
    ASSERT_TRUE(in) << in.error();
    inj = std::move(*in);
  }
  std::pair<int, int> pointer() {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  unsigned buttons() {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  // X key codes held down on the server.
  std::vector<unsigned> keys_down() {
    char map[32];
    XQueryKeymap(d, map);
    std::vector<unsigned> out;
    for (unsigned k = 8; k < 256; ++k)
      if ((map[k / 8] >> (k % 8)) & 1) out.push_back(k);
    return out;
  }
  // Events the window received so far.
  std::vector<XEvent> events() {
    XSync(d, False);
    std::vector<XEvent> out;
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      out.push_back(e);
    }
    return out;
  }
  static unsigned xkey(const char* code) { return *evdev_keycode(code) + 8; }

  Xvfb x;
  std::unique_ptr<Painter> painter;
  ::Display* d = nullptr;
  std::unique_ptr<Injector> inj;
};

TEST_F(InputTest, PointerPositionsAreClampedOntoTheDisplay) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y;
    int px, py;
  };
  const Case cases[] = {{0.5, 0.5, 1280, 720}, {0, 0, 0, 0},         {-0.5, nan, 0, 0},
                        {3, 1, 2559, 1439},     {inf, -inf, 0, 0},    {0.25, 0.75, 640, 1080}};
  for (const Case& c : cases) {
    inj->apply(ri::Move{c.x, c.y, 0});
    EXPECT_EQ(pointer(), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
  }
}

TEST_F(InputTest, ButtonsPressAndReleaseWhereTheMessageSays) {
  struct Case {
    std::uint8_t b;
    unsigned mask;
    unsigned xbutton;
  };
  for (const Case& c : {Case{0, Button1Mask, 1}, Case{1, Button2Mask, 2}, Case{2, Button3Mask, 3}}) {
    events();
    inj->apply(ri::Down{0.1, 0.2, c.b, 1, 0});
    EXPECT_EQ(buttons(), c.mask);
    EXPECT_EQ(pointer(), std::make_pair(256, 288));
    inj->apply(ri::Move{0.3, 0.2, 0});  // a drag
    inj->apply(ri::Up{0.3, 0.2, c.b, 1, 0});
    EXPECT_EQ(buttons(), 0u);
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, ButtonPress);
    EXPECT_EQ(ev[0].xbutton.button, c.xbutton);
    EXPECT_EQ(ev[0].xbutton.x_root, 256);
    EXPECT_EQ(ev[1].type, ButtonRelease);
    EXPECT_EQ(ev[1].xbutton.x_root, 768);
  }
  inj->apply(ri::Down{0.1, 0.2, 7, 1, 0});
  EXPECT_EQ(buttons(), 0u) << "buttons beyond right do nothing";
  EXPECT_TRUE(inj->held_buttons().empty());
}

TEST_F(InputTest, WheelDeltasBecomeNotchesOfTheRightDirection) {
  struct Case {
    double dx, dy;
    std::vector<unsigned> buttons;
  };
  const Case cases[] = {
      {0, 120, {5}},                 // down one notch, 20 px left over
      {0, 80, {5}},                  // the 20 left over make a notch with these 80
      {0, -250, {4, 4}},             // up
      {0, -50, {4}},                 // -50 left over, and -50
      {0, std::numeric_limits<double>::quiet_NaN(), {}},
      {300, 0, {7, 7, 7}},           // right
      {-100, 0, {6}},                // left
  };
  for (const Case& c : cases) {
    events();
    inj->apply(ri::Scroll{0.5, 0.5, c.dx, c.dy});
    std::vector<unsigned> got;
    for (const XEvent& e : events())
      if (e.type == ButtonPress) got.push_back(e.xbutton.button);
    EXPECT_EQ(got, c.buttons) << c.dx << "," << c.dy;
  }
  events();
  inj->apply(ri::Scroll{0.5, 0.5, 0, 5000});
  std::size_t n = 0;
  for (const XEvent& e : events()) n += e.type == ButtonPress && e.xbutton.button == 5;
  EXPECT_EQ(n, 20u) << "a wheel delta is limited to 2000 pixels";
  EXPECT_EQ(buttons(), 0u);
}

TEST_F(InputTest, KeysAreTypedByPositionWithExactlyTheMessagesModifiers) {
  auto typed = [&] {
    std::string s;
    for (XEvent& e : events()) {
      if (e.type != KeyPress) continue;
      char buf[8] = {0};
      KeySym sym;
      int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
      if (n > 0 && sym != XK_Shift_L) s.append(buf, n);
    }
    return s;
  };
  events();
  inj->apply(ri::Key{"KeyA", true, 0});
  EXPECT_EQ(keys_down(), std::vector<unsigned>{xkey("KeyA")});
  inj->apply(ri::Key{"KeyA", false, 0});
  inj->apply(ri::Key{"KeyB", true, 1});  // shift held with it
  EXPECT_EQ(keys_down(), (std::vector<unsigned>{xkey("ShiftLeft"), xkey("KeyB")}));
  inj->apply(ri::Key{"KeyB", false, 1});
  inj->apply(ri::Key{"KeyC", true, 0});  // shift gone again
  EXPECT_EQ(keys_down(), std::vector<unsigned>{xkey("KeyC")});
  inj->apply(ri::Key{"KeyC", false, 0});
  EXPECT_EQ(typed(), "aBc");

  // Each modifier bit is its own key; a modifier key sent itself is left as the viewer sent it.
  struct Case {
    std::uint8_t m;
    std::vector<const char*> held;
  };
  const Case cases[] = {{1, {"ShiftLeft"}},
                        {2, {"ControlLeft"}},
                        {4, {"AltLeft"}},
                        {8, {"MetaLeft"}},
                        {9, {"ShiftLeft", "MetaLeft"}},
                        {15, {"ControlLeft", "ShiftLeft", "AltLeft", "MetaLeft"}}};
  for (const Case& c : cases) {
    inj->apply(ri::Key{"KeyZ", true, c.m});
    std::vector<unsigned> want{xkey("KeyZ")};
    for (const char* h : c.held) want.push_back(xkey(h));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys_down(), want) << int(c.m);
    inj->apply(ri::Key{"KeyZ", false, 0});
    EXPECT_TRUE(keys_down().empty()) << int(c.m);
  }
  inj->apply(ri::Key{"ShiftRight", true, 1});
  EXPECT_EQ(keys_down(), std::vector<unsigned>{xkey("ShiftRight")});
  inj->apply(ri::Key{"ShiftRight", false, 0});
  EXPECT_TRUE(keys_down().empty());
  // A shift-click holds shift only for as long as the messages say.
  inj->apply(ri::Down{0.5, 0.5, 0, 1, 1});
  EXPECT_EQ(keys_down(), std::vector<unsigned>{xkey("ShiftLeft")});
  inj->apply(ri::Up{0.5, 0.5, 0, 1, 0});
  EXPECT_TRUE(keys_down().empty());

  inj->apply(ri::Key{"NoSuchKey", true, 0});
  inj->apply(ri::Key{"", true, 0});
  EXPECT_TRUE(keys_down().empty()) << "unknown names press nothing";
  inj->apply(ri::KeyFrame{});
  EXPECT_TRUE(keys_down().empty());
}

// A key held at the viewer comes as one down and then auto-repeated downs every few dozen
// milliseconds: each repeat types once, and the server's own auto-repeat (after 660 ms) adds none.
TEST_F(InputTest, AHeldKeyRepeatsAtTheViewersPaceOnly) {
  events();
  constexpr int REPEATS = 45;
  inj->apply(ri::Key{"KeyA", true, 0});
  for (int i = 0; i < REPEATS; ++i) {
    std::this_thread::sleep_for(33ms);
    inj->apply(ri::Key{"KeyA", true, 0});
  }
  inj->apply(ri::Key{"KeyA", false, 0});
  int presses = 0, releases = 0;
  for (XEvent& e : events()) {
    if (e.type == KeyPress && e.xkey.keycode == xkey("KeyA")) ++presses;
    if (e.type == KeyRelease && e.xkey.keycode == xkey("KeyA")) ++releases;
  }
  EXPECT_EQ(presses, REPEATS + 1);
  EXPECT_EQ(releases, REPEATS + 1);
  EXPECT_TRUE(keys_down().empty());
}

// The person at the computer holds a modifier (xdotool, a client of its own) while the viewer types
// and clicks: the viewer's messages without that modifier must not release it, whatever they say.
TEST_F(InputTest, AModifierThePersonHereHoldsStaysDownThroughTheViewersInput) {
  auto local = [&](const char* what) {
    std::string cmd = std::string("xdotool ") + what + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    XSync(d, False);
  };
  auto held = [&](const char* code) {
    auto k = keys_down();
    return std::find(k.begin(), k.end(), xkey(code)) != k.end();
  };
  local("keydown Shift_L");
  ASSERT_TRUE(held("ShiftLeft"));
  struct Step {
    const char* name;
    remote_proto::Input in;
  };
  const Step steps[] = {
      {"key down without shift", ri::Key{"KeyA", true, 0}},
      {"key up without shift", ri::Key{"KeyA", false, 0}},
      {"move", ri::Move{0.3, 0.3, 0}},
      {"click down", ri::Down{0.3, 0.3, 0, 1, 0}},
      {"click up", ri::Up{0.3, 0.3, 0, 1, 0}},
      {"control with a key", ri::Key{"KeyC", true, 2}},
      {"control let go", ri::Key{"KeyC", false, 0}},
      {"shift wanted too", ri::Key{"KeyD", true, 1}},
      {"shift no longer wanted", ri::Key{"KeyD", false, 0}},
      {"a release of shift it never pressed", ri::Key{"ShiftLeft", false, 0}},
  };
  for (const Step& s : steps) {
    inj->apply(s.in);
    EXPECT_TRUE(held("ShiftLeft")) << s.name;
  }
  EXPECT_FALSE(held("ControlLeft")) << "the viewer's own control went when it was no longer wanted";
  EXPECT_TRUE(inj->held_keys().empty());
  inj.reset();
  EXPECT_TRUE(held("ShiftLeft")) << "the session's end releases only what it pressed";
  local("keyup Shift_L");
  EXPECT_TRUE(keys_down().empty());
}

TEST_F(InputTest, AnInjectorThatGoesAwayReleasesWhatItHolds) {
  inj->apply(ri::Key{"KeyQ", true, 2});
  inj->apply(ri::Down{0.5, 0.5, 2, 1, 2});
  inj->apply(ri::Down{0.5, 0.5, 0, 1, 2});
  EXPECT_EQ(keys_down(), (std::vector<unsigned>{xkey("KeyQ"), xkey("ControlLeft")}));
  EXPECT_EQ(buttons(), unsigned(Button1Mask | Button3Mask));
  EXPECT_EQ(inj->held_keys().size(), 2u);
  EXPECT_EQ(inj->held_buttons().size(), 2u);
  // A key held through XTest repeats until released: the session's end must release it.
  inj.reset();
  EXPECT_TRUE(keys_down().empty());
  EXPECT_EQ(buttons(), 0u);
  // Nothing repeats afterwards.
  events();
  std::this_thread::sleep_for(700ms);
  std::size_t presses = 0;
  for (const XEvent& e : events()) presses += e.type == KeyPress;
  EXPECT_EQ(presses, 0u);
}

TEST(EvdevKeycode, NamesOfTheWebKeyboardMapToPhysicalKeys) {
  EXPECT_EQ(evdev_keycode("KeyA"), 30);
  EXPECT_EQ(evdev_keycode("Digit1"), 2);
  EXPECT_EQ(evdev_keycode("Enter"), 28);
  EXPECT_EQ(evdev_keycode("MetaLeft"), 125);
  EXPECT_EQ(evdev_keycode("IntlBackslash"), 86);
  EXPECT_EQ(evdev_keycode("ArrowUp"), 103);
  EXPECT_FALSE(evdev_keycode("keya"));
  EXPECT_FALSE(evdev_keycode("Fn"));
}

}  // namespace
}  // namespace zd::screen
