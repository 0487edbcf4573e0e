#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/core/commands.h"
#include "shell/headless/headless.h"

using namespace zd;
using namespace zd::commands;
using shell::headless::HeadlessApp;

namespace {

shell::App* g_app = nullptr;  // the headless app of the running test
std::atomic<int> g_runs{0};
std::thread::id g_sync_thread;

Result probe_sync(Ctx&, const Args& a) {
  ++g_runs;
  g_sync_thread = std::this_thread::get_id();
  return Json{{"id", a.u32("id")}, {"name", a.opt_text("name") ? Json(*a.opt_text("name")) : Json(nullptr)}};
}

rt::Task<Result> probe_async(Ctx, Args a) {
  ++g_runs;
  co_await rt::sleep_for(std::chrono::milliseconds(5));
  if (a.u16("port") == 0) co_return std::unexpected(std::string("port zero is refused"));
  co_return Json(a.u16("port"));
}

const std::vector<Command>& test_table() {
  static const std::vector<Command> t = {
      {"probe_sync", probe_sync, nullptr, {{"id", Arg::U32}, {"name", Arg::OptText}}},
      {"probe_async", nullptr, probe_async, {{"port", Arg::U16}, {"flag", Arg::Bool}}},
      {"probe_channel", [](Ctx&, const Args& a) -> Result { return Json(a.channel("onData")->id()); }, nullptr,
       {{"onData", Arg::Channel}}},
  };
  return t;
}

HeadlessApp make_app() {
  shell::AppConfig cfg;
  cfg.version = "9.9.9";
  cfg.permissions = {{{"main"}, {"*"}}};
  shell::Hooks hooks;
  hooks.on_command = [](shell::Call&& c) {
    for (const auto& cmd : test_table())
      if (cmd.name == c.name) {
        dispatch(cmd, *g_app, std::move(c));
        return true;
      }
    return false;
  };
  return HeadlessApp(cfg, hooks);
}

}  // namespace

TEST(Dispatcher, ArgumentErrorsNameKeyAndCommandAndNothingRuns) {
  auto app = make_app();
  g_app = &app;
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"probe_sync", Json::object(), "invalid args `id` for command `probe_sync`: missing required key id"},
      {"probe_sync", Json{{"id", "7"}}, "invalid args `id` for command `probe_sync`: invalid type: expected an integer from 0 to 4294967295"},
      {"probe_sync", Json{{"id", 4294967296ull}}, "invalid args `id` for command `probe_sync`: invalid type: expected an integer from 0 to 4294967295"},
      {"probe_sync", Json{{"id", -1}}, "invalid args `id` for command `probe_sync`: invalid type: expected an integer from 0 to 4294967295"},
      {"probe_sync", Json{{"id", 1.5}}, "invalid args `id` for command `probe_sync`: invalid type: expected an integer from 0 to 4294967295"},
      {"probe_sync", Json{{"id", 1}, {"name", 3}}, "invalid args `name` for command `probe_sync`: invalid type: expected a string or null"},
      {"probe_async", Json{{"port", 65536}, {"flag", true}}, "invalid args `port` for command `probe_async`: invalid type: expected an integer from 0 to 65535"},
      {"probe_async", Json{{"port", 22}}, "invalid args `flag` for command `probe_async`: missing required key flag"},
      {"probe_channel", Json{{"onData", Json{{"__channel__", 999}}}}, "invalid args `onData` for command `probe_channel`: unknown channel"},
      {"probe_channel", Json{{"onData", "x"}}, "invalid args `onData` for command `probe_channel`: invalid type: expected a channel"},
  };
  g_runs = 0;
  for (const auto& c : cases) {
    auto r = app.invoke_wait(c.cmd, c.args);
    ASSERT_FALSE(r.has_value()) << c.cmd << " " << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(g_runs.load(), 0);
}

TEST(Dispatcher, OptionalArgumentsMayBeNullOrAbsentAndExtraKeysAreIgnored) {
  auto app = make_app();
  g_app = &app;
  EXPECT_EQ(app.invoke_wait("probe_sync", Json{{"id", 4294967295u}}).value(), (Json{{"id", 4294967295u}, {"name", nullptr}}));
  EXPECT_EQ(app.invoke_wait("probe_sync", Json{{"id", 1}, {"name", nullptr}, {"extra", 1}}).value(),
            (Json{{"id", 1}, {"name", nullptr}}));
  EXPECT_EQ(app.invoke_wait("probe_sync", Json{{"id", 0}, {"name", "n"}}).value(), (Json{{"id", 0}, {"name", "n"}}));
}

TEST(Dispatcher, SyncRunsOnTheMainThreadAsyncRunsOnTheRuntime) {
  auto app = make_app();
  g_app = &app;
  std::thread::id main_id;
  app.run_main([&] { main_id = std::this_thread::get_id(); });
  ASSERT_TRUE(app.invoke_wait("probe_sync", Json{{"id", 1}}));
  EXPECT_EQ(g_sync_thread, main_id);
  EXPECT_EQ(app.invoke_wait("probe_async", Json{{"port", 22}, {"flag", false}}).value(), Json(22));
  EXPECT_EQ(app.invoke_wait("probe_async", Json{{"port", 0}, {"flag", false}}).error(), "port zero is refused");
  // Many async calls at once: each answered exactly once.
  std::vector<std::future<HeadlessApp::Answer>> fs;
  for (int i = 1; i <= 200; ++i) fs.push_back(app.invoke("probe_async", Json{{"port", i}, {"flag", true}}));
  for (int i = 1; i <= 200; ++i) EXPECT_EQ(fs[i - 1].get().value(), Json(i));
}

TEST(Dispatcher, ChannelArgumentsBindToTheCallingWindow) {
  auto app = make_app();
  g_app = &app;
  auto ch = app.new_channel("main");
  EXPECT_EQ(app.invoke_wait("probe_channel", Json{{"onData", HeadlessApp::channel_arg(*ch)}}).value(), Json(ch->id()));
}

TEST(Catalogue, NamesMatchExactlyAndAreUnique) {
  std::set<std::string_view> names;
  for (const auto& c : catalogue()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_NE(c.sync == nullptr, c.async == nullptr) << c.name;
  }
  ASSERT_NE(find("app_info"), nullptr);
  for (const char* near : {"App_info", "app_info ", " app_info", "app_inf", "APP_INFO", ""})
    EXPECT_EQ(find(near), nullptr) << '"' << near << '"';
}
