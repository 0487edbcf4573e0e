#include "remote-proto/keycodes.h"

#include <gtest/gtest.h>

using zd::remote_proto::mac_keycode;

TEST(KeyCodes, PhysicalKeysMapToTheirVirtualCodes) {
  struct Case {
    const char* name;
    int code;  // -1: none
  } cases[] = {
      {"KeyA", 0},         {"keya", -1},       {"KEYA", -1},        {"KeyS", 1},        {"ArrowUp", 126},
      {"ArrowDown", 125},  {"Space", 49},      {"Home", 115},       {"F15", 113},       {"F16", -1},
      {"Numpad7", 89},     {"Numpad8", 91},    {"Numpad9", 92},     {"Digit5", 23},     {"Digit6", 22},
      {"Digit9", 25},      {"Digit7", 26},     {"NumLock", 71},     {"Insert", 114},    {"IntlBackslash", 10},
      {"MetaRight", 54},   {"MetaLeft", 55},   {"F1", 122},         {"F2", 120},        {"F3", 99},
      {"F4", 118},         {"F5", 96},         {"Enter", 36},       {"NumpadEnter", 76}, {"Fn", -1},
      {"NumpadComma", -1}, {"OSLeft", -1},     {"ContextMenu", -1}, {"", -1},           {"A", -1},
  };
  for (const Case& c : cases) {
    auto got = mac_keycode(c.name);
    if (c.code < 0)
      EXPECT_FALSE(got) << c.name;
    else
      EXPECT_EQ(got, c.code) << c.name;
  }
}
