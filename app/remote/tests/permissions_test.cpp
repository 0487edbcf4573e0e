#include "app/remote/permissions.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "xvfb.h"

using zd::remote::permission_status;

TEST(Permissions, AnX11DisplayGivesBothAndWaylandOrNoDisplayNeither) {
  {
    zd::testing::Xvfb x("320x200x24");
    auto p = permission_status();
    EXPECT_TRUE(p.screen);
    EXPECT_TRUE(p.input);
    EXPECT_EQ(p.why, "");

    setenv("XDG_SESSION_TYPE", "wayland", 1);
    p = permission_status();
    unsetenv("XDG_SESSION_TYPE");
    EXPECT_FALSE(p.screen);
    EXPECT_FALSE(p.input);
    EXPECT_NE(p.why.find("Wayland"), std::string::npos);
  }
  const char* old = getenv("DISPLAY");
  std::string keep = old ? old : "";
  setenv("DISPLAY", ":999", 1);
  auto p = permission_status();
  EXPECT_FALSE(p.screen);
  EXPECT_FALSE(p.input);
  EXPECT_FALSE(p.why.empty());
  if (old) setenv("DISPLAY", keep.c_str(), 1);
  else unsetenv("DISPLAY");
}
