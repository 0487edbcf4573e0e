// The viewer's pointer and keyboard messages as XTest events on the display being shown. Keys are
// physical positions (evdev codes), so the key pressed at the viewer goes down here whatever the
// layouts. Every key and button it presses is remembered and released when the session ends.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "remote-proto/control.h"
#include "screen/capture.h"

namespace zd::screen {

// The Linux evdev code of a web KeyboardEvent.code name; none for a name without one.
std::optional<std::uint16_t> evdev_keycode(std::string_view code);

class Injector {
 public:
  // For the display with this id (the first display when none).
  static std::expected<std::unique_ptr<Injector>, std::string> create(std::optional<std::uint32_t> display);
  // Releases whatever is still held.
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Pointer, wheel and key messages; every other message is ignored.
  void apply(const remote_proto::Input& in);
  // Lets go of every key and button this injector holds down.
  void release_all();

  const Display& display() const { return display_; }
  // The X buttons (1 left, 2 middle, 3 right) and X key codes held down by this injector.
  const std::set<unsigned>& held_buttons() const { return buttons_; }
  const std::set<unsigned>& held_keys() const { return keys_; }

  struct Impl;

 private:
  Injector() = default;
  void point(double x, double y);
  void sync_modifiers(std::uint8_t m, unsigned except);
  void key(unsigned xcode, bool down);
  void button(unsigned b, bool down);
  void wheel(double d, unsigned neg_button, unsigned pos_button, double& acc);

  std::unique_ptr<Impl> impl_;
  Display display_;
  std::set<unsigned> buttons_;
  std::set<unsigned> keys_;
  double acc_x_ = 0, acc_y_ = 0;
};

}  // namespace zd::screen
