// The application ids of the two modes: valid on the bus, apart from each other, and apart for
// every data folder, while one folder spelled two ways stays one id.
#include "shell/gtk/instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using zd::shell::gtk::instance_id;

TEST(InstanceId, ModesAndDataFoldersNeverShareAnIdAndEachIdIsValidOnTheBus) {
  const std::string base = "io.zavikworks.zavikterm";
  auto tmp = fs::temp_directory_path();
  struct Case {
    const char* name;
    std::string suffix;
    std::optional<fs::path> data;
  };
  const Case cases[] = {
      {"window app, default folder", "", std::nullopt},
      {"background host, default folder", ".host", std::nullopt},
      {"window app, folder a", "", tmp / "zd-a"},
      {"background host, folder a", ".host", tmp / "zd-a"},
      {"window app, folder b", "", tmp / "zd-b"},
      {"root folder", "", fs::path("/")},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    std::string id = instance_id(base, c.suffix, c.data);
    EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << c.name << ": " << id;
    EXPECT_TRUE(id.starts_with(base + c.suffix)) << c.name << ": " << id;
    EXPECT_TRUE(seen.insert(id).second) << c.name << " shares " << id;
  }
  EXPECT_EQ(instance_id(base, "", std::nullopt), base);
  EXPECT_EQ(instance_id(base, ".host", std::nullopt), base + ".host");
}

TEST(InstanceId, OneFolderSpelledTwoWaysIsOneRun) {
  auto dir = fs::temp_directory_path() / "zd-instance-spelling";
  fs::create_directories(dir / "sub");
  auto a = instance_id("io.zavikworks.zavikterm", "", dir);
  EXPECT_EQ(a, instance_id("io.zavikworks.zavikterm", "", dir / "sub" / ".."));
  EXPECT_EQ(a, instance_id("io.zavikworks.zavikterm", "", dir / "."));
  auto cwd = fs::current_path();
  fs::current_path(dir);
  EXPECT_EQ(a, instance_id("io.zavikworks.zavikterm", "", fs::path(".")));
  fs::current_path(cwd);
  fs::remove_all(dir);
}
