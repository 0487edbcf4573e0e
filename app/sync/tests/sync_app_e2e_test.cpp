// Device sync through the dispatcher: two application states with their own data folders against
// the fake sync server on loopback, the background tasks with short timers, and the main thread
// staying free while a first-device setup waits on a slow server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>

#include "app/core/tests/records_support.h"
#include "app/sync/sync.h"
#include "app/sync/sync_commands.h"
#include "sync-client/identity.h"
#include "sync-client/tests/support.h"

using namespace zd;
using namespace zd::testing;
using zd::sync_client::testing::FakeServer;

namespace {

const Json LAYOUT = Json{{"groups", Json::array()}};

struct Device : RecordsApp {
  Json status() {
    auto r = app().invoke_wait("sync_status", Json::object());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  std::string save_layout(const std::string& name, const std::optional<std::string>& id = std::nullopt) {
    Json args{{"name", name}, {"layout", LAYOUT}};
    if (id) args["id"] = *id;
    auto r = app().invoke_wait("layout_save", args);
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }
  std::vector<std::string> layout_names() {
    std::vector<std::string> out;
    for (const auto& rec : list("layout")) out.push_back(rec.data.value("name", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  HeadlessApp::Answer sync_now() { return app().invoke_wait("sync_now", Json::object()); }
  sync_client::Identity identity() {
    auto id = sync::with_identity(state());
    EXPECT_TRUE(id && *id);
    return std::move(**id);
  }
  std::size_t events(std::string_view name, const Json& payload) {
    std::size_t n = 0;
    for (const auto& e : app().events())
      if (e.name == name && e.payload == payload) ++n;
    return n;
  }
};

HeadlessApp::Answer setup_first(Device& d, FakeServer& server, const std::string& token = " test-setup-token ") {
  return d.app().invoke_wait("sync_setup_first",
                             Json{{"server", server.base()}, {"setupToken", token}, {"deviceName", "Device A"}});
}

// Another device of the account that already holds the vault key, registered by the test.
void join_as_second(Device& b, Device& a, FakeServer& server) {
  sync_client::SyncState s = a.identity().state;
  auto keys = *sync_proto::DeviceKeys::generate();
  s.device_id = server.add_device("Device B", keys);
  s.cursor = 0;
  s.synced.clear();
  s.last_sync = 0;
  auto ok = b.with_vault([&](vault::Vault& v) { return sync_client::save_identity(v, s, keys); });
  ASSERT_TRUE(ok) << ok.error().text();
}

std::size_t server_requests(FakeServer& server, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : server.log())
    if (e.at("path").get<std::string>().starts_with(prefix)) ++n;
  return n;
}

}  // namespace

TEST(SyncApp, TwoDevicesThroughTheDispatcher) {
  FakeServer server;
  Device a, b;

  // The answer in the order the interface receives it.
  commands::Ctx ctx{&a.app(), a.state_ptr(), "main"};
  auto before = commands::sync_status(ctx, commands::Args("sync_status", Json::object()));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->dump(),
            R"({"configured":false,"server":"","device_id":"","last_sync":0,"ui":{"running":false,"last_pulled":0,"last_pushed":0,"last_conflicts":0,"last_invalid":0,"last_skipped":0,"last_error":null,"rotation_pending":false,"pending_joins":[]},"recovery":"none"})");

  EXPECT_EQ(setup_first(a, server, "wrong").error(), "server said 403: wrong setup token");
  EXPECT_FALSE(a.status().at("configured").get<bool>());
  auto set = setup_first(a, server);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, Json(nullptr));
  EXPECT_EQ(setup_first(a, server).error(), "sync is already set up on this device");
  Json after = a.status();
  EXPECT_TRUE(after.at("configured").get<bool>());
  EXPECT_EQ(after.at("server"), server.base());
  EXPECT_FALSE(after.at("device_id").get<std::string>().empty());
  EXPECT_GT(after.at("last_sync").get<std::int64_t>(), 0);
  EXPECT_EQ(a.events("sync-status", Json{{"running", true}}), 1u);
  EXPECT_EQ(a.events("sync-status", Json{{"running", false}}), 1u);

  // A record saved on A reaches the server, then B.
  std::string id = a.save_layout("Work");
  ASSERT_TRUE(a.sync_now());
  EXPECT_TRUE(server.records().contains(id));
  EXPECT_EQ(a.status().at("ui").at("last_pushed"), 1);

  join_as_second(b, a, server);
  ASSERT_TRUE(b.sync_now());
  EXPECT_EQ(b.layout_names(), std::vector<std::string>{"Work"});
  EXPECT_EQ(b.status().at("ui").at("last_pulled"), 1);

  // Both edit the same record: the server's copy wins on B, B's edit stays as a copy, and A
  // receives the copy.
  a.save_layout("Work A", id);
  b.save_layout("Work B", id);
  ASSERT_TRUE(a.sync_now());
  ASSERT_TRUE(b.sync_now());
  std::vector<std::string> want = {"Work A", "Work B (conflict copy)"};
  EXPECT_EQ(b.layout_names(), want);
  EXPECT_EQ(b.status().at("ui").at("last_conflicts"), 1);
  ASSERT_TRUE(a.sync_now());
  EXPECT_EQ(a.layout_names(), want);

  // Leaving sync keeps the records.
  ASSERT_TRUE(b.app().invoke_wait("sync_disconnect", Json::object()));
  EXPECT_FALSE(b.status().at("configured").get<bool>());
  EXPECT_EQ(b.layout_names(), want);
  EXPECT_EQ(*b.sync_now(), Json(nullptr));  // not set up: nothing to do
}

TEST(SyncApp, RunsOneAtATimeAndReportsRotation) {
  FakeServer server;
  Device a;
  ASSERT_TRUE(setup_first(a, server));
  server.faults(Json::array({{{"path", "/v1/changes"}, {"delay", 2}, {"count", 1}}}));
  server.clear_log();
  std::size_t started = a.events("sync-status", Json{{"running", true}});
  auto first = a.app().invoke("sync_now", Json::object());
  ASSERT_TRUE(term::test::wait_until([&] { return server_requests(server, "/v1/changes") == 1; }));
  auto second = a.sync_now();  // answered at once: the run under way covers it
  EXPECT_EQ(*second, Json(nullptr));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(server_requests(server, "/v1/changes"), 1u);
  EXPECT_EQ(a.events("sync-status", Json{{"running", true}}), started + 1);

  server.control("/_test/state", Json{{"epoch", 1}});
  auto rotated = a.sync_now();
  EXPECT_EQ(rotated.error(), "another device replaced the vault key: enter your passphrase to switch to the new one");
  Json ui = a.status().at("ui");
  EXPECT_TRUE(ui.at("rotation_pending").get<bool>());
  EXPECT_EQ(ui.at("last_error"), rotated.error());
  server.control("/_test/state", Json{{"epoch", 0}});
  ASSERT_TRUE(a.sync_now());
  ui = a.status().at("ui");
  EXPECT_FALSE(ui.at("rotation_pending").get<bool>());
  EXPECT_TRUE(ui.at("last_error").is_null());
}

TEST(SyncApp, SetupWaitsWithoutHoldingTheVault) {
  FakeServer server;
  Device a;
  server.faults(Json::array({{{"path", "/v1/bootstrap"}, {"delay", 8}}}));
  auto setup = a.app().invoke("sync_setup_first",
                              Json{{"server", server.base()}, {"setupToken", "test-setup-token"}, {"deviceName", "A"}});
  ASSERT_TRUE(term::test::wait_until([&] { return server_requests(server, "/v1/bootstrap") == 1; }, 20s));
  // The server is still holding the registration; commands on the main thread that use the vault
  // answer meanwhile.
  auto t0 = std::chrono::steady_clock::now();
  auto status = a.app().invoke_wait("sync_status", Json::object());
  auto listed = a.app().invoke_wait("layout_list", Json::object());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status && listed);
  EXPECT_FALSE(status->at("configured").get<bool>());
  EXPECT_EQ(setup.wait_for(0s), std::future_status::timeout) << "the setup should still be waiting";
  EXPECT_LT(took, 4s);
  auto done = setup.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(a.status().at("configured").get<bool>());
}

TEST(SyncApp, SetupNeedsAnOpenVault) {
  FakeServer server;
  Device locked_dev;
  locked_dev.with_vault([](vault::Vault& v) { v.lock(); });
  EXPECT_EQ(setup_first(locked_dev, server).error(), "vault error: the vault is locked");
  EXPECT_EQ(locked_dev.app().invoke_wait("sync_status", Json::object()).error(), "vault error: the vault is locked");
  EXPECT_TRUE(server.log().empty());  // nothing was sent
}

TEST(SyncApp, BackgroundTasksWithShortTimers) {
  FakeServer server;
  Device a;
  ASSERT_TRUE(setup_first(a, server));

  // After a change: one run 1.5 s later in the product, here a moment later.
  {
    auto loop = sync::spawn_loop(a.app(), a.state_ptr(), {.join_watch = 1h, .interval = 1h, .pause = 50ms});
    std::string id = a.save_layout("Changed");
    EXPECT_TRUE(term::test::wait_until([&] { return server.records().contains(id); }, 20s));
    loop->stop();
  }
  // Without a change: the interval.
  {
    std::string id = "quiet";
    a.put(id, "layout", Json{{"name", "Quiet"}, {"layout", LAYOUT}});
    a.drain_sync();
    auto loop = sync::spawn_loop(a.app(), a.state_ptr(), {.join_watch = 1h, .interval = 300ms, .pause = 10ms});
    EXPECT_TRUE(term::test::wait_until([&] { return server.records().contains(id); }, 20s));
    loop->stop();
  }
  // The join watch: an event when the waiting list changes, none while it stays.
  {
    auto loop = sync::spawn_loop(a.app(), a.state_ptr(), {.join_watch = 100ms, .interval = 1h, .pause = 10ms});
    Json pending{{"pending", true}};
    server.control("/_test/pending", Json{{"request_id", "r1"}, {"name", "New laptop"}, {"sign_pk", "a"}, {"seal_pk", "b"}});
    EXPECT_TRUE(term::test::wait_until([&] { return a.events("sync-status", pending) == 1; }, 20s));
    EXPECT_EQ(a.status().at("ui").at("pending_joins"), Json::array({"New laptop"}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(a.events("sync-status", pending), 1u);
    server.control("/_test/pending/clear");
    EXPECT_TRUE(term::test::wait_until([&] { return a.events("sync-status", pending) == 2; }, 20s));
    EXPECT_EQ(a.status().at("ui").at("pending_joins"), Json::array());
    loop->stop();
  }
  // A locked vault: the tasks do nothing.
  {
    a.with_vault([](vault::Vault& v) { v.lock(); });
    server.clear_log();
    auto loop = sync::spawn_loop(a.app(), a.state_ptr(), {.join_watch = 50ms, .interval = 50ms, .pause = 10ms});
    std::this_thread::sleep_for(600ms);
    loop->stop();
    EXPECT_TRUE(server.log().empty());
  }
}

TEST(SyncApp, DefaultName) {
  zd::testing::TempDir dir;
  auto file = dir.path() / "machine-info";
  auto host = [](std::optional<std::string> h) { return [h] { return h; }; };
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n", "anna-x1", "Anna's Laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='Büro PC'\n", "h", "Büro PC"},
      {"PRETTY_HOSTNAME=plain\\ name\n", "h", "plain name"},
      {"PRETTY_HOSTNAME=\"   \"\n", "anna-x1", "anna-x1"},
      {std::nullopt, " box \n", "box"},
      {std::nullopt, "  ", "This computer"},
      {std::nullopt, std::nullopt, "This computer"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.content) std::ofstream(file) << *c.content;
    EXPECT_EQ(sync::sync_default_name_from(file, host(c.host)), c.want);
  }
  // The command answers this computer's name as the system gives it: the pretty name of
  // /etc/machine-info when there is one, else the host name.
  std::optional<std::string> pretty;
  std::ifstream info("/etc/machine-info");
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("PRETTY_HOSTNAME=")) pretty = line.substr(16);
  char host_name[256] = {};
  ASSERT_EQ(gethostname(host_name, sizeof host_name - 1), 0);
  auto r = RecordsApp(RecordsApp::Start::NoVault).app().invoke_wait("sync_default_name", Json::object());
  ASSERT_TRUE(r);
  if (pretty) {
    GTEST_SKIP() << "this machine names itself in /etc/machine-info; the cases above cover that";
  }
  std::string want = host_name;
  if (want.find_first_not_of(" \t\n") == std::string::npos) want = "This computer";
  EXPECT_EQ(r->get<std::string>(), want);
}

// A run still under way when this device is disconnected and set up on another server stores
// nothing: the new server's identity and progress stay as the new set-up made them.
TEST(SyncApp, ARunAcrossANewSetUpStoresNothing) {
  FakeServer one, two;
  Device a;
  ASSERT_TRUE(setup_first(a, one));
  one.faults(Json::array({{{"path", "/v1/changes"}, {"hold", true}, {"count", 1}}}));
  one.clear_log();
  auto run = a.app().invoke("sync_now", Json::object());
  ASSERT_TRUE(term::test::wait_until([&] { return server_requests(one, "/v1/changes") == 1; }, 20s));
  ASSERT_TRUE(a.app().invoke_wait("sync_disconnect", Json::object()));
  auto set = setup_first(a, two);  // its own first run is covered by the one under way
  ASSERT_TRUE(set) << set.error();
  sync_client::SyncState fresh = a.identity().state;
  ASSERT_EQ(fresh.server, two.base());

  one.control("/_test/release");
  auto ran = run.get();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "sync was set up again while the sync ran, so the sync was dropped");
  sync_client::SyncState after = a.identity().state;
  EXPECT_EQ(after.server, two.base());
  EXPECT_EQ(after.device_id, fresh.device_id);
  EXPECT_EQ(after.account_id, fresh.account_id);
  EXPECT_EQ(a.status().at("server"), two.base());
  a.save_layout("After");
  ASSERT_TRUE(a.sync_now());
  EXPECT_TRUE(two.records().size() >= 1);  // what the device holds reached the new server
}

// The vault locks while the first-device registration waits on the server. The server now counts
// those keys as the account's first device, so they are kept: the set-up after the next unlock
// stores them without registering again, and the device syncs with them.
TEST(SyncApp, ALockDuringSetupKeepsTheRegistration) {
  FakeServer server;
  Device a;
  server.faults(Json::array({{{"path", "/v1/bootstrap"}, {"hold", true}, {"count", 1}}}));
  auto setup = a.app().invoke("sync_setup_first",
                              Json{{"server", server.base()}, {"setupToken", "test-setup-token"}, {"deviceName", "A"}});
  ASSERT_TRUE(term::test::wait_until([&] { return server_requests(server, "/v1/bootstrap") == 1; }, 20s));
  a.with_vault([](vault::Vault& v) { v.lock(); });
  server.control("/_test/release");
  auto locked = setup.get();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "unlock the vault first");

  auto unlocked = a.with_vault([](vault::Vault& v) { return v.unlock("test passphrase"); });
  ASSERT_TRUE(unlocked);
  server.clear_log();
  auto again = setup_first(a, server);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(server_requests(server, "/v1/bootstrap"), 0u);
  EXPECT_TRUE(a.status().at("configured").get<bool>());
  std::string id = a.save_layout("After");
  ASSERT_TRUE(a.sync_now());
  EXPECT_TRUE(server.records().contains(id));
}

// Quitting stops the background tasks on the main thread. A run of theirs that waits on a server
// answering in 20 s is cancelled: stopping returns at once, and the run stores nothing.
TEST(SyncApp, StoppingTheTasksCancelsTheirRun) {
  FakeServer server;
  Device a;
  ASSERT_TRUE(setup_first(a, server));
  sync_client::SyncState before = a.identity().state;
  a.save_layout("Unsent");
  server.faults(Json::array({{{"path", "/v1/changes"}, {"delay", 20}, {"count", 1}}}));
  server.clear_log();
  auto loop = sync::spawn_loop(a.app(), a.state_ptr(), {.join_watch = 1h, .interval = 1h, .pause = 10ms});
  ASSERT_TRUE(term::test::wait_until([&] { return server_requests(server, "/v1/changes") == 1; }, 20s));
  auto t0 = std::chrono::steady_clock::now();
  loop->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  sync_client::SyncState after = a.identity().state;
  EXPECT_EQ(after.last_sync, before.last_sync);
  EXPECT_EQ(after.synced, before.synced);
  EXPECT_TRUE(server_requests(server, "/v1/records/") == 0);
  EXPECT_FALSE(a.status().at("ui").at("running").get<bool>());
}

// A key derivation holds the vault (a passphrase check takes the better part of a second with the
// real costs): the status that the open panel asks for every 3 s on the main thread answers at once,
// from what it read last, and reads the vault again once it is free.
TEST(SyncApp, StatusDoesNotWaitWhileTheVaultIsHeld) {
  FakeServer server;
  Device a;
  ASSERT_TRUE(setup_first(a, server));
  Json first = a.status();
  std::promise<void> holding;
  std::thread holder([&] {
    a.state().vault.with([&](std::shared_ptr<vault::Vault>&) {
      holding.set_value();
      std::this_thread::sleep_for(2s);
    });
  });
  holding.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  Json during = a.status();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  holder.join();
  EXPECT_EQ(during, first);

  ASSERT_TRUE(a.app().invoke_wait("sync_disconnect", Json::object()));
  EXPECT_FALSE(a.status().at("configured").get<bool>());
}
