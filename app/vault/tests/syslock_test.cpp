// The screen-lock watcher against a private D-Bus daemon standing in for both buses.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/vault/syslock.h"
#include "shell/headless/headless.h"

using namespace zd;

TEST(ScreenLockNotice, LockSignalsMapToTheirPayloads) {
  struct Case {
    const char* interface;
    const char* signal;
    bool active;
    std::optional<std::string> notice;
  } cases[] = {
      {"org.freedesktop.ScreenSaver", "ActiveChanged", true, "screen"},
      {"org.gnome.ScreenSaver", "ActiveChanged", true, "screen"},
      {"org.freedesktop.ScreenSaver", "ActiveChanged", false, std::nullopt},  // unlocking is no notice
      {"org.freedesktop.login1.Manager", "PrepareForSleep", true, "sleep"},
      {"org.freedesktop.login1.Manager", "PrepareForSleep", false, std::nullopt},  // waking up
      {"org.example.Other", "ActiveChanged", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_lock_notice(c.interface, c.signal, c.active), c.notice) << c.interface;
}

namespace {
// A private bus daemon, killed at the end of the test.
struct PrivateBus {
  std::string address;
  pid_t pid = 0;
  PrivateBus() {
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512];
    if (p && std::fgets(line, sizeof line, p)) address = std::string(line, std::strcspn(line, "\n"));
    if (p && std::fgets(line, sizeof line, p)) pid = std::atoi(line);
    if (p) pclose(p);
  }
  ~PrivateBus() {
    if (pid > 0) kill(pid, SIGTERM);
  }
};
}  // namespace

TEST(WatchScreenLock, SignalsOnTheBusReachEveryWindow) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
  {
    shell::AppConfig cfg;
    shell::headless::HeadlessApp app(cfg, {});
    GDBusConnection* sender = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(sender, nullptr);
    // The sleep signal counts only from logind's name, so the test's connection takes it.
    GVariant* owned = g_dbus_connection_call_sync(sender, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);
    watch_screen_lock(app);
    auto pump_until = [&](auto done) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
      return done();
    };
    auto emit = [&](const char* path, const char* iface, const char* signal, bool active) {
      g_dbus_connection_emit_signal(sender, nullptr, path, iface, signal, g_variant_new("(b)", active), nullptr);
      g_dbus_connection_flush_sync(sender, nullptr, nullptr);
    };
    // Subscriptions are made once each bus connection is up; signals sent before may be missed,
    // so keep sending the first one until it arrives.
    ASSERT_TRUE(pump_until([&] {
      emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
      g_main_context_iteration(nullptr, FALSE);
      return !app.events().empty();
    }));
    auto drain = [&] {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    };
    drain();  // the repeats of the first signal that were still on their way
    std::size_t seen = app.events().size();
    emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", false);
    // The system bus is a connection of its own; it may come up later than the session bus.
    ASSERT_TRUE(pump_until([&] {
      emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
      g_main_context_iteration(nullptr, FALSE);
      return app.events().size() > seen;
    }));
    drain();
    auto events = app.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, "system-lock");
      EXPECT_EQ(events[i].target, "");  // every window
      // The unlock (false) made no event; after it only sleep notices came.
      EXPECT_EQ(events[i].payload, i < seen ? "screen" : "sleep") << i;
    }
    g_object_unref(sender);
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
