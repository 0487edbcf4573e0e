#include "shell/gtk/gl.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zd::shell::gtk {
namespace {

namespace fs = std::filesystem;

TEST(SoftwareGl, DevicesAndTheMesaSwitchDecide) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;  // files made under the fake /dev
    const char* always_software;
    bool software;
  };
  const std::vector<Case> cases = {
      {"no devices at all", {}, nullptr, true},
      {"only a display card, no render node", {"dri/card0"}, nullptr, true},
      {"render node", {"dri/card0", "dri/renderD128"}, nullptr, false},
      {"proprietary NVIDIA without DRM", {"nvidia0"}, nullptr, false},
      {"render node but forced to software", {"dri/renderD128"}, "1", true},
      {"forced with a word, any case", {"dri/renderD128"}, "Yes", true},
      {"switch off", {"dri/renderD128"}, "0", false},
      {"switch off without devices", {}, "false", true},
      {"unknown value is no", {"dri/renderD128"}, "maybe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dev = fs::path(testing::TempDir()) / ("gl_dev_" + std::to_string(&c - cases.data()));
    fs::remove_all(dev);
    fs::create_directories(dev);
    for (const auto& d : c.devices) {
      fs::create_directories((dev / d).parent_path());
      std::ofstream(dev / d).put('\0');
    }
    EXPECT_EQ(software_gl_only(c.always_software, dev), c.software);
    fs::remove_all(dev);
  }
}

}  // namespace
}  // namespace zd::shell::gtk
