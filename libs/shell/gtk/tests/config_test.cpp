#include <gtest/gtest.h>

#include "shell/config.h"

using namespace zd::shell;

namespace {
std::string with(const std::string& windows, const std::string& extra = "") {
  return R"({"product_name":"P","version":"1.2.3","identifier":"a.b.c","program_name":"p","csp":"default-src 'self'",)"
         R"("windows":)" +
         windows + extra + "}";
}
}  // namespace

TEST(AppConfigFile, ReadsWindowsAndPermissions) {
  auto cfg = parse_app_config(with(
      R"([{"label":"main","url":"index.html","width":1280,"height":820,"min_width":720,"min_height":480,"resizable":false}])",
      R"(,"permissions":[{"windows":["main","viewer-*"],"commands":["*"]}])"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  const WindowConfig* w = cfg->window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->width, 1280);
  EXPECT_EQ(w->min_height, 480);
  EXPECT_FALSE(w->resizable);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(cfg->allows("viewer-3", "anything"));
  EXPECT_FALSE(cfg->allows("other", "anything"));
}

TEST(AppConfigFile, ReadsTheUpdaterSettings) {
  auto cfg = parse_app_config(with(R"([{"label":"main","url":"a"}])",
                                   R"(,"updater":{"endpoints":["https://r/latest.json"],"downloads":"https://r/d/","pubkey":"a2V5"})"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg->updater.endpoints, std::vector<std::string>{"https://r/latest.json"});
  EXPECT_EQ(cfg->updater.downloads, "https://r/d/");
  EXPECT_EQ(cfg->updater.pubkey, "a2V5");
  EXPECT_TRUE(cfg->updater.require_signed_version);
  // Without the block nothing is configured and update_check says no information is available.
  auto bare = parse_app_config(with(R"([{"label":"main","url":"a"}])"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->updater.endpoints.empty());
}

TEST(AppConfigFile, RefusesWhatWouldBreakStartUp) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;
  } cases[] = {
      {"not json", "{", "not valid JSON"},
      {"no main window", with(R"([{"label":"other","url":"index.html"}])"), "no window labelled main"},
      {"two windows one label",
       with(R"([{"label":"main","url":"a"},{"label":"main","url":"b"}])"), "two windows are labelled main"},
      {"width as text", with(R"([{"label":"main","url":"a","width":"wide"}])"), "\"width\" must be a whole number"},
      {"repeated key", with(R"([{"label":"main","label":"x","url":"a"}])"), "not valid JSON"},
      {"missing identity", R"({"windows":[{"label":"main","url":"a"}]})", "\"product_name\" is missing"},
      {"updater without a key", with(R"([{"label":"main","url":"a"}])", R"(,"updater":{"endpoints":["https://r/l.json"],"downloads":"https://r/d/"})"),
       "\"pubkey\" is missing"},
      {"updater not an object", with(R"([{"label":"main","url":"a"}])", R"(,"updater":"https://r/")"), "\"updater\" must be an object"},
      {"permission commands not a list", with(R"([{"label":"main","url":"a"}])", R"(,"permissions":[{"windows":["main"],"commands":"*"}])"),
       "must be a list of texts"},
  };
  for (const auto& c : cases) {
    auto cfg = parse_app_config(c.text);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_NE(cfg.error().find(c.error_part), std::string::npos) << c.name << ": " << cfg.error();
  }
}

// The main window is configured for a large screen; on a small one it opens within the screen's free
// area, least size included, and only then counts as shrunk.
TEST(WindowFit, NeverLargerThanTheScreenItOpensOn) {
  WindowConfig main;
  main.width = 1280;
  main.height = 820;
  main.min_width = 720;
  main.min_height = 480;
  struct Case {
    const char* name;
    int area_w, area_h;
    int w, h, min_w, min_h;
    bool shrunk;
  } cases[] = {
      {"a large screen keeps the configured size", 1920, 1080, 1280, 820, 720, 480, false},
      {"exactly the size", 1280, 820, 1280, 820, 720, 480, false},
      {"1024 x 768", 1024, 768, 1024, 768, 720, 480, true},
      {"only too low (a panel takes some height)", 1400, 740, 1280, 740, 720, 480, true},
      {"smaller than the least size", 640, 400, 640, 400, 640, 400, true},
      {"no screen known", 0, 0, 1280, 820, 720, 480, false},
  };
  for (const auto& c : cases) {
    WindowFit f = fit_window(main, c.area_w, c.area_h);
    EXPECT_EQ(f.width, c.w) << c.name;
    EXPECT_EQ(f.height, c.h) << c.name;
    EXPECT_EQ(f.min_width, c.min_w) << c.name;
    EXPECT_EQ(f.min_height, c.min_h) << c.name;
    EXPECT_EQ(f.shrunk, c.shrunk) << c.name;
  }
}
