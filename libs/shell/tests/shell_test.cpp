#include <gtest/gtest.h>

#include "shell/headless/headless.h"

using namespace zd;
using namespace zd::shell;

TEST(Permissions, WindowPatternsAndCommandLists) {
  AppConfig cfg;
  cfg.permissions = {{{"main", "detached-*"}, {"*"}}, {{"viewer-*"}, {"remote_file_read", "app_info"}}};
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", "anything", true},           {"detached-7", "term_write", true},
      {"viewer-1", "app_info", true},       {"viewer-1", "term_write", false},
      {"viewer", "app_info", false},        {"sessionbar", "app_info", false},
      {"mainx", "app_info", false},
  };
  for (auto& c : cases) EXPECT_EQ(cfg.allows(c.window, c.command), c.allowed) << c.window << " " << c.command;
}

TEST(Headless, RoutesAnswersOnceAndReportsUnknownAndForbidden) {
  AppConfig cfg;
  cfg.permissions = {{{"main"}, {"*"}}};
  Hooks hooks;
  hooks.on_command = [](Call&& c) {
    if (c.name != "echo") return false;
    c.resolver->resolve(c.args);
    c.resolver->resolve(Json("second answer is ignored"));
    return true;
  };
  headless::HeadlessApp app(cfg, hooks);
  EXPECT_EQ(app.invoke_wait("echo", Json{{"a", 1}}).value(), (Json{{"a", 1}}));
  EXPECT_EQ(app.invoke_wait("nope", Json::object()).error(), "command nope not found");
  EXPECT_EQ(app.invoke_wait("echo", Json::object(), "viewer-1").error(),
            "command echo not allowed in window viewer-1");
}

TEST(Headless, DroppedResolverFailsTheCall) {
  AppConfig cfg;
  cfg.permissions = {{{"main"}, {"*"}}};
  Hooks hooks;
  hooks.on_command = [](Call&&) { return true; };  // handled, but never answered
  headless::HeadlessApp app(cfg, hooks);
  EXPECT_FALSE(app.invoke_wait("x", Json::object()).has_value());
}
