#include "screen/input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "screen/xconn.h"

namespace zd::screen {

namespace {

// The names of the web's KeyboardEvent.code that the viewer sends, by physical position.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 105> KEYS{{
    {"KeyA", KEY_A}, {"KeyS", KEY_S}, {"KeyD", KEY_D}, {"KeyF", KEY_F}, {"KeyH", KEY_H}, {"KeyG", KEY_G},
    {"KeyZ", KEY_Z}, {"KeyX", KEY_X}, {"KeyC", KEY_C}, {"KeyV", KEY_V}, {"IntlBackslash", KEY_102ND},
    {"KeyB", KEY_B}, {"KeyQ", KEY_Q}, {"KeyW", KEY_W}, {"KeyE", KEY_E}, {"KeyR", KEY_R}, {"KeyY", KEY_Y},
    {"KeyT", KEY_T}, {"Digit1", KEY_1}, {"Digit2", KEY_2}, {"Digit3", KEY_3}, {"Digit4", KEY_4},
    {"Digit6", KEY_6}, {"Digit5", KEY_5}, {"Equal", KEY_EQUAL}, {"Digit9", KEY_9}, {"Digit7", KEY_7},
    {"Minus", KEY_MINUS}, {"Digit8", KEY_8}, {"Digit0", KEY_0}, {"BracketRight", KEY_RIGHTBRACE},
    {"KeyO", KEY_O}, {"KeyU", KEY_U}, {"BracketLeft", KEY_LEFTBRACE}, {"KeyI", KEY_I}, {"KeyP", KEY_P},
    {"Enter", KEY_ENTER}, {"KeyL", KEY_L}, {"KeyJ", KEY_J}, {"Quote", KEY_APOSTROPHE}, {"KeyK", KEY_K},
    {"Semicolon", KEY_SEMICOLON}, {"Backslash", KEY_BACKSLASH}, {"Comma", KEY_COMMA}, {"Slash", KEY_SLASH},
    {"KeyN", KEY_N}, {"KeyM", KEY_M}, {"Period", KEY_DOT}, {"Tab", KEY_TAB}, {"Space", KEY_SPACE},
    {"Backquote", KEY_GRAVE}, {"Backspace", KEY_BACKSPACE}, {"Escape", KEY_ESC}, {"MetaRight", KEY_RIGHTMETA},
    {"MetaLeft", KEY_LEFTMETA}, {"ShiftLeft", KEY_LEFTSHIFT}, {"CapsLock", KEY_CAPSLOCK}, {"AltLeft", KEY_LEFTALT},
    {"ControlLeft", KEY_LEFTCTRL}, {"ShiftRight", KEY_RIGHTSHIFT}, {"AltRight", KEY_RIGHTALT},
    {"ControlRight", KEY_RIGHTCTRL}, {"NumpadDecimal", KEY_KPDOT}, {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadAdd", KEY_KPPLUS}, {"NumLock", KEY_NUMLOCK}, {"NumpadDivide", KEY_KPSLASH},
    {"NumpadEnter", KEY_KPENTER}, {"NumpadSubtract", KEY_KPMINUS}, {"NumpadEqual", KEY_KPEQUAL},
    {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3}, {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6}, {"Numpad7", KEY_KP7}, {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9},
    {"F5", KEY_F5}, {"F6", KEY_F6}, {"F7", KEY_F7}, {"F3", KEY_F3}, {"F8", KEY_F8}, {"F9", KEY_F9},
    {"F11", KEY_F11}, {"F13", KEY_F13}, {"F14", KEY_F14}, {"F10", KEY_F10}, {"F12", KEY_F12}, {"F15", KEY_F15},
    {"Insert", KEY_INSERT}, {"Home", KEY_HOME}, {"PageUp", KEY_PAGEUP}, {"Delete", KEY_DELETE}, {"F4", KEY_F4},
    {"End", KEY_END}, {"F2", KEY_F2}, {"PageDown", KEY_PAGEDOWN}, {"F1", KEY_F1}, {"ArrowLeft", KEY_LEFT},
    {"ArrowRight", KEY_RIGHT}, {"ArrowDown", KEY_DOWN}, {"ArrowUp", KEY_UP},
}};

constexpr unsigned X_OFFSET = 8;  // X key codes are evdev codes plus 8 under the evdev and Xvfb keymaps

// The message's modifier bits (shift 1, control 2, alt 4, meta 8) and their left and right keys.
struct Modifier {
  std::uint8_t bit;
  unsigned left, right;
};
constexpr std::array<Modifier, 4> MODIFIERS{{{1, KEY_LEFTSHIFT + X_OFFSET, KEY_RIGHTSHIFT + X_OFFSET},
                                             {2, KEY_LEFTCTRL + X_OFFSET, KEY_RIGHTCTRL + X_OFFSET},
                                             {4, KEY_LEFTALT + X_OFFSET, KEY_RIGHTALT + X_OFFSET},
                                             {8, KEY_LEFTMETA + X_OFFSET, KEY_RIGHTMETA + X_OFFSET}}};

// Web wheel deltas are pixels; X scrolls in notches.
constexpr double PIXELS_PER_NOTCH = 100.0;
constexpr double WHEEL_LIMIT = 2000.0;

double unit(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

}  // namespace

std::optional<std::uint16_t> evdev_keycode(std::string_view code) {
  for (const auto& [name, key] : KEYS)
    if (name == code) return key;
  return std::nullopt;
}

struct Injector::Impl {
  std::unique_ptr<XConn> x;
};

std::expected<std::unique_ptr<Injector>, std::string> Injector::create(std::optional<std::uint32_t> display) {
  std::unique_ptr<Injector> in(new Injector());
  in->impl_ = std::make_unique<Impl>();
  std::string err;
  in->impl_->x = open_x(&err);
  if (!in->impl_->x) return std::unexpected(err);
  int ev, er, maj, min;
  if (!XTestQueryExtension(in->impl_->x->dpy, &ev, &er, &maj, &min))
    return std::unexpected("the X server does not accept synthetic input (no XTEST)");
  auto d = find_display(display);
  if (!d) return std::unexpected(d.error());
  in->display_ = *d;
  return in;
}

Injector::~Injector() { release_all(); }

void Injector::point(double x, double y) {
  ::Display* dpy = impl_->x->dpy;
  auto px = static_cast<int>(display_.x + std::min(unit(x) * display_.width, double(display_.width - 1)));
  auto py = static_cast<int>(display_.y + std::min(unit(y) * display_.height, double(display_.height - 1)));
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), px, py, CurrentTime);
}

void Injector::key(unsigned xcode, bool down) {
  // A release of a key this session never pressed would let go of one the person here holds.
  if (!down && !keys_.contains(xcode)) return;
  // The X server ignores a press of a key that is already down and repeats a held key at its own
  // pace. A viewer's auto-repeat goes in as release and press: each types once, and each restarts
  // the server's repeat delay, so the key repeats at the viewer's pace.
  if (down && keys_.contains(xcode)) XTestFakeKeyEvent(impl_->x->dpy, xcode, False, CurrentTime);
  XTestFakeKeyEvent(impl_->x->dpy, xcode, down ? True : False, CurrentTime);
  if (down)
    keys_.insert(xcode);
  else
    keys_.erase(xcode);
}

void Injector::button(unsigned b, bool down) {
  XTestFakeButtonEvent(impl_->x->dpy, b, down ? True : False, CurrentTime);
  if (down)
    buttons_.insert(b);
  else
    buttons_.erase(b);
}

// Brings the modifiers in line with the message: a wanted one is pressed unless someone already holds
// it; an unwanted one is released only when this session pressed it, so a modifier that the person
// at the computer holds stays down. The group of `except` (the key being sent, when it is a
// modifier itself) is left to that key.
void Injector::sync_modifiers(std::uint8_t m, unsigned except) {
  ::Display* dpy = impl_->x->dpy;
  char map[32] = {0};
  XQueryKeymap(dpy, map);
  auto is_down = [&](unsigned k) { return (map[k / 8] >> (k % 8)) & 1; };
  for (const Modifier& mod : MODIFIERS) {
    if (except == mod.left || except == mod.right) continue;
    if (m & mod.bit) {
      if (!is_down(mod.left) && !is_down(mod.right)) key(mod.left, true);
    } else {
      if (keys_.contains(mod.left)) key(mod.left, false);
      if (keys_.contains(mod.right)) key(mod.right, false);
    }
  }
}

void Injector::wheel(double d, unsigned neg_button, unsigned pos_button, double& acc) {
  if (!std::isfinite(d)) return;
  acc += std::clamp(d, -WHEEL_LIMIT, WHEEL_LIMIT);
  // Deltas smaller than a notch add up until they make one.
  auto notches = static_cast<int>(acc / PIXELS_PER_NOTCH);
  acc -= notches * PIXELS_PER_NOTCH;
  unsigned b = notches < 0 ? neg_button : pos_button;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(impl_->x->dpy, b, True, CurrentTime);
    XTestFakeButtonEvent(impl_->x->dpy, b, False, CurrentTime);
  }
}

void Injector::apply(const remote_proto::Input& in) {
  namespace ri = remote_proto::input;
  NoSigpipe quiet;
  if (impl_->x->lost()) return;  // nothing to act on any more
  ::Display* dpy = impl_->x->dpy;
  auto xbutton = [](std::uint8_t b) -> unsigned { return b == 0 ? 1 : b == 1 ? 2 : b == 2 ? 3 : 0; };
  if (auto* m = std::get_if<ri::Move>(&in)) {
    sync_modifiers(m->m, 0);
    point(m->x, m->y);
  } else if (auto* d = std::get_if<ri::Down>(&in)) {
    unsigned b = xbutton(d->b);
    if (!b) return;
    sync_modifiers(d->m, 0);
    point(d->x, d->y);
    button(b, true);
  } else if (auto* u = std::get_if<ri::Up>(&in)) {
    unsigned b = xbutton(u->b);
    if (!b) return;
    sync_modifiers(u->m, 0);
    point(u->x, u->y);
    button(b, false);
  } else if (auto* s = std::get_if<ri::Scroll>(&in)) {
    // Wheel up is button 4, down 5, left 6, right 7; a positive delta scrolls down or right.
    wheel(s->dy, 4, 5, acc_y_);
    wheel(s->dx, 6, 7, acc_x_);
  } else if (auto* k = std::get_if<ri::Key>(&in)) {
    auto code = evdev_keycode(k->code);
    if (!code) return;
    unsigned xcode = *code + X_OFFSET;
    sync_modifiers(k->m, xcode);
    key(xcode, k->down);
  } else {
    return;
  }
  XSync(dpy, False);
}

void Injector::release_all() {
  if (!impl_ || !impl_->x || impl_->x->lost()) return;
  NoSigpipe quiet;
  ::Display* dpy = impl_->x->dpy;
  for (unsigned k : std::set<unsigned>(keys_)) key(k, false);
  for (unsigned b : std::set<unsigned>(buttons_)) button(b, false);
  XSync(dpy, False);
}

}  // namespace zd::screen
