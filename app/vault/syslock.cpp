#include "app/vault/syslock.h"

#include <gio/gio.h>

namespace zd {

namespace {
struct Watch {
  GBusType bus;
  const char* sender;  // nullptr: any sender
  const char* interface;
  const char* signal;
};
// Each screen saver announces itself on the session bus (freedesktop and GNOME names); logind
// announces sleep on the system bus.
constexpr Watch WATCHES[] = {
    {G_BUS_TYPE_SESSION, nullptr, "org.freedesktop.ScreenSaver", "ActiveChanged"},
    {G_BUS_TYPE_SESSION, nullptr, "org.gnome.ScreenSaver", "ActiveChanged"},
    {G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep"},
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
               GVariant* params, gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(params, "(b)", &active);
  if (auto notice = screen_lock_notice(interface, signal, active))
    static_cast<shell::App*>(data)->emit("system-lock", Json(*notice));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<std::pair<shell::App*, GBusType>*>(data);
  GDBusConnection* conn = g_bus_get_finish(result, nullptr);
  if (conn) {
    // A bus that goes away must not take the application with it.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    for (const auto& w : WATCHES) {
      if (w.bus != req->second) continue;
      g_dbus_connection_signal_subscribe(conn, w.sender, w.interface, w.signal, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, req->first, nullptr);
    }
    // The subscriptions keep the connection for the life of the process.
  }
  delete req;
}
}  // namespace

std::optional<std::string> screen_lock_notice(std::string_view interface, std::string_view signal, bool active) {
  if (!active) return std::nullopt;
  if (signal == "ActiveChanged" && (interface == "org.freedesktop.ScreenSaver" || interface == "org.gnome.ScreenSaver"))
    return "screen";
  if (signal == "PrepareForSleep" && interface == "org.freedesktop.login1.Manager") return "sleep";
  return std::nullopt;
}

void watch_screen_lock(shell::App& app) {
  for (GBusType bus : {G_BUS_TYPE_SESSION, G_BUS_TYPE_SYSTEM})
    g_bus_get(bus, nullptr, on_bus, new std::pair<shell::App*, GBusType>(&app, bus));
}

}  // namespace zd
