// The tray icon against a private session bus on a private X display: with a status area (a fake
// StatusNotifierWatcher of the test's own) the item registers and carries its label, title, status
// and menu; without one, or without a bus, making it costs one line on standard error and never
// waits.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "shell/gtk/gtk_app.h"
#include "gtk_display.h"

using namespace zd;
using namespace std::chrono_literals;

namespace {

constexpr const char* WATCHER_XML =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

// A dbus-daemon of the test's own, named in DBUS_SESSION_BUS_ADDRESS while it lives.
class Bus {
 public:
  Bus() {
    gchar* out = nullptr;
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"),   const_cast<gchar*>("--session"),
                     const_cast<gchar*>("--fork"),        const_cast<gchar*>("--print-address=1"),
                     const_cast<gchar*>("--print-pid=1"), nullptr};
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, nullptr,
                      nullptr))
      throw std::runtime_error("dbus-daemon did not start");
    std::string text(out ? out : "");
    g_free(out);
    auto nl = text.find('\n');
    address = text.substr(0, nl);
    pid = std::stoi(text.substr(nl + 1));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~Bus() {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    kill(pid, SIGTERM);
  }
  std::string address;
  int pid = 0;
};

// Owns the watcher's name on the bus and remembers who registered which item.
struct Watcher {
  explicit Watcher(const std::string& address) {
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
          auto* w = static_cast<Watcher*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            w->sender = sender;
            w->item = item;
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer) -> GVariant* {
          std::string p = prop;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  ~Watcher() { g_object_unref(conn); }

  // A property of the registered item.
  GVariant* item_property(const char* name) {
    std::string path = item.starts_with('/') ? item : "/StatusNotifierItem";
    GVariant* r =
        g_dbus_connection_call_sync(conn, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string item_text(const char* name) {
    GVariant* v = item_property(name);
    if (!v) return "<none>";
    std::string s =
        g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(v, nullptr)
            : g_variant_print(v, FALSE);
    g_variant_unref(v);
    return s;
  }
  // The labels and enabled flags of the item's menu, in order.
  std::vector<std::pair<std::string, bool>> menu() {
    std::string path = item_text("Menu");
    GVariant* r =
        g_dbus_connection_call_sync(conn, sender.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::vector<std::pair<std::string, bool>> out;
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = "";
      const gchar* type = "";
      gboolean enabled = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "enabled", "b", &enabled);
      out.emplace_back(std::string(type) == "separator" ? "-" : label, enabled);
      for (GVariant* v : {props, child, boxed}) g_variant_unref(v);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  GDBusConnection* conn = nullptr;
  std::string sender, item;
};

// The item lives on this thread's main context: questions to it go from another thread while this
// one keeps serving.
template <class F>
auto asked(F fn) {
  auto answer = std::async(std::launch::async, std::move(fn));
  while (answer.wait_for(0ms) != std::future_status::ready) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2'000);
  }
  return answer.get();
}

bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    g_usleep(10'000);
  }
  return pred();
}

shell::TrayIcon icon(std::string title) {
  shell::TrayIcon t;
  t.id = "remote-access";
  t.title = std::move(title);
  t.tooltip = "Zavik Deck: remote access is on";
  shell::MenuItem status{"status", "Remote access is on", "", {}, false, false};
  shell::MenuItem sep;
  sep.separator = true;
  shell::MenuItem quit{"quit", "Quit Zavik Deck (stops remote access)", "", {}, false, true};
  t.menu = {status, sep, quit};
  return t;
}

class Tray : public zd::testing::GtkDisplaySuite {
 protected:
  shell::AppConfig config() {
    shell::AppConfig cfg;
    cfg.product_name = "Zavik Deck";
    cfg.identifier = "io.zavikworks.zavikterm.test";
    return cfg;
  }
  // Standard error of whatever runs in `fn`.
  std::string stderr_of(const std::function<void()>& fn) {
    fflush(stderr);
    int saved = dup(2);
    char path[] = "/tmp/zd-tray-err-XXXXXX";
    int fd = mkstemp(path);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    lseek(fd, 0, SEEK_SET);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    close(fd);
    unlink(path);
    return out;
  }
};

TEST_F(Tray, WithAStatusAreaTheItemRegistersWithItsLabelTitleAndMenu) {
  Bus bus;
  Watcher watcher(bus.address);
  shell::gtk::GtkApp app(config(), {}, {});
  std::string err = stderr_of([&] {
    app.tray_create(icon(""), [](shell::App&, std::string_view) {});
    ASSERT_TRUE(spin_until([&] { return !watcher.sender.empty(); })) << "the item never registered";
    EXPECT_TRUE(spin_until([&] { return asked([&] { return watcher.item_text("Status"); }) == "Active"; }));
    app.tray_update(icon("● Remote"));
    EXPECT_TRUE(
        spin_until([&] { return asked([&] { return watcher.item_text("XAyatanaLabel"); }) == "● Remote"; }));
    EXPECT_EQ(asked([&] { return watcher.item_text("Title"); }), "Zavik Deck: remote access is on");
    EXPECT_EQ(
        asked([&] { return watcher.menu(); }),
        (std::vector<std::pair<std::string, bool>>{
            {"Remote access is on", false}, {"-", true}, {"Quit Zavik Deck (stops remote access)", true}}));
    app.tray_set_visible("remote-access", false);
    EXPECT_TRUE(spin_until([&] { return asked([&] { return watcher.item_text("Status"); }) == "Passive"; }));
  });
  EXPECT_EQ(err.find("tray:"), std::string::npos) << err;
}

TEST_F(Tray, WithoutAStatusAreaOrABusOneLineAndNoWait) {
  struct Case {
    const char* name;
    bool bus;
    const char* line;
  } cases[] = {
      {"a bus without a status area", true,
       "tray: the desktop has no status area (nobody owns org.kde.StatusNotifierWatcher), so no tray icon\n"},
      {"no session bus", false,
       "tray: no session bus (DBUS_SESSION_BUS_ADDRESS is not set), so no tray icon\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bus> bus;
    if (c.bus) bus.emplace();
    shell::gtk::GtkApp app(config(), {}, {});
    std::string err = stderr_of([&] {
      auto start = std::chrono::steady_clock::now();
      app.tray_create(icon(""), [](shell::App&, std::string_view) {});
      app.tray_update(icon("● Remote"));
      app.tray_set_visible("remote-access", false);
      // Under half the 2 s the tray gives the bus to say whether a status area exists: not waited
      // for, while three calls on a starved machine may take a few hundred ms.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
      spin_until([] { return false; }, 1s);
    });
    EXPECT_EQ(err, c.line);
    EXPECT_TRUE(app.tray_exists("remote-access"));
  }
}

}  // namespace
